// The whole engine from a signal frame to its acknowledgement and closed row,
// over one simulated exchange and a real database file, the invariants
// checked on every clock step and after each step of a scenario.
#include <gtest/gtest.h>

#include "engine/engine_world.h"
#include "positions/position_tracker.h"
#include "storage/local_db.h"

namespace morvane::test {
namespace {

class EngineScenario : public ::testing::Test {
 protected:
  // No broken invariant so far.
  void step_ok(const std::string& what) {
    auto v = w->violations();
    EXPECT_TRUE(v.empty()) << what << ":\n" << join(v);
  }
  // The end state matches the broker, after a recovery and a few polls.
  void final_ok() {
    w->settle();
    step_ok("end of scenario");
    auto v = w->final_violations();
    EXPECT_TRUE(v.empty()) << "final:\n" << join(v);
  }
  static std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& t : v) s += "  " + t + "\n";
    return s;
  }
  double field(const std::string& id, const char* key) {
    auto r = w->trade(id);
    if (!r || !r->contains(key) || (*r)[key].is_null()) return 0.0;
    const Json& v = (*r)[key];
    return v.is_number() ? v.get<double>() : std::stod(v.get<std::string>());
  }
  // Opens a filled position with both exits working.
  broker::Contract open(const std::string& id, double strike = 5850, int qty = 1) {
    auto c = w->spxw(strike);
    w->quote(c, 1.90, 1.95);
    w->send_signal(id, {{"strike", strike}, {"quantity", qty}});
    EXPECT_TRUE(w->wait_state(id, "monitoring")) << w->state_of(id);
    EXPECT_TRUE(w->wait_for([&] { return field(id, "tp_order_id") > 0 && field(id, "sl_order_id") > 0; }));
    step_ok("opened " + id);
    return c;
  }

  std::unique_ptr<EngineWorld> w = std::make_unique<EngineWorld>();
};

TEST_F(EngineScenario, TakeProfitHitClosesTheRowAndAcknowledges) {
  auto c = open("tp-hit-1");
  ASSERT_TRUE(w->wait_ack("tp-hit-1"));
  auto ack = w->ack_of("tp-hit-1");
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["status"], "executed") << ack->dump();
  const double tp = field("tp-hit-1", "tp_price");
  ASSERT_GT(tp, 0);
  w->quote(c, tp + 0.10, tp + 0.20);
  ASSERT_TRUE(w->wait_state("tp-hit-1", "closed"));
  EXPECT_EQ(w->trade("tp-hit-1")->value("exit_reason", ""), "tp_hit");
  EXPECT_DOUBLE_EQ(w->exchange().position(c), 0.0);
  final_ok();
}

}  // namespace
}  // namespace morvane::test
