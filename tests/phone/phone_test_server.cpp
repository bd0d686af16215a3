// The real phone server on loopback for the browser tests, over a seeded
// mobile cache, a trade database in a private folder and no broker: it
// prints "PORT <n>" and "TOKEN <t>", then reads commands from stdin:
//   rotate   a new token replaces the old one; prints "TOKEN <t>"
//   bulk N   N positions in the cache (a large snapshot); prints "OK"
//   quit     stops the server and ends
// The cache holds markup in the fields the phone shows as text, so a page
// that ever used server text as markup would run it.
#include <QCoreApplication>
#include <QSocketNotifier>
#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>

#include "mobile/mobile_cache.h"
#include "mobile/remote_api.h"
#include "storage/local_db.h"
#include "support/fake_settings.h"
#include "support/http_client.h"
#include "support/test_env.h"

using namespace morvane;

namespace {

// Two payloads that leave different marks: the img sets window.__pwned to 1 through its error
// handler, the script sets it to 2. Both are needed because a script inserted through innerHTML
// does not run, while the handler of a broken image does.
const char* HOSTILE = "<img src=x onerror=\"window.__pwned=1\"><script>window.__pwned=2</script>";

void seed_cache(mobile::MobileCache& cache) {
  const std::string hostile = HOSTILE;
  // The figures agree with each other. For the first position, (2.60 - 2.35) * 2 contracts * 100
  // gives the 50.0 of unreal_pnl, 0.25 / 2.35 gives 10.64 percent, and the mark is the middle of
  // bid 2.55 and ask 2.65. Change them together.
  Json positions = Json::array();
  positions.push_back(Json{{"signal_id", "sig-open-1"}, {"strategy_id", "alpha " + hostile}, {"symbol", "SPXW"},
                           {"strike", 5800.0}, {"right", "C"}, {"expiry", "20260310"}, {"qty", 2}, {"fill_price", 2.35},
                           {"mark_price", 2.6}, {"unreal_pnl", 50.0}, {"unreal_pnl_pct", 10.64}, {"tp_price", 3.0},
                           {"sl_price", 1.5}, {"tp_missing", false}, {"sl_missing", false},
                           {"protection_status", "Protected"}, {"state", "monitoring"}, {"age_sec", 600},
                           {"md_bid", 2.55}, {"md_ask", 2.65}, {"md_delta", 0.45}, {"md_iv", 0.18}});
  // An entry order still waiting for its fill: prices and results are null, and the tp_missing,
  // sl_missing and md_ keys are left out, so a reader of the snapshot meets both null and absent
  // values.
  positions.push_back(Json{{"signal_id", "sig-pending-2"}, {"strategy_id", "beta"}, {"symbol", "SPXW"},
                           {"strike", 5750.0}, {"right", "P"}, {"expiry", "20260310"}, {"qty", 1}, {"fill_price", nullptr},
                           {"mark_price", nullptr}, {"unreal_pnl", nullptr}, {"unreal_pnl_pct", nullptr},
                           {"tp_price", nullptr}, {"sl_price", nullptr}, {"protection_status", "Protected"},
                           {"state", "waiting_fill"}, {"age_sec", 12}});
  Json closed = Json::array();
  // Here (1.60 - 1.10) * 1 * 100 gives 50.0, and 0.50 / 1.10 gives 45.45 percent.
  closed.push_back(Json{{"signal_id", "sig-closed-3"}, {"strategy_id", "gamma"}, {"symbol", "SPXW"}, {"strike", 5790.0},
                        {"right", "C"}, {"expiry", "20260310"}, {"fill_qty", 1}, {"fill_price", 1.1},
                        {"exit_price", 1.6}, {"exit_reason", "tp_hit " + hostile}, {"realized_pnl", 50.0},
                        {"realized_pnl_pct", 45.45}, {"closed_at", "2026-03-10T15:01:02+00:00"}});
  Json orders = Json::array();
  // Matches the first position: it sells the same 2 contracts at that position's tp_price of 3.0.
  orders.push_back(Json{{"orderId", 4711}, {"symbol", "SPXW"}, {"action", "SELL"}, {"totalQuantity", 2},
                        {"orderType", "LMT"}, {"lmtPrice", 3.0}, {"auxPrice", nullptr}, {"status", "Submitted"},
                        {"strike", 5800.0}, {"right", "C"}});
  // The slots go by place: account figures, open positions, closed positions, day counters,
  // orders. The session result of 30.0 is 50.0 unrealized plus -20.0 realized.
  cache.update_all(
      {mobile::share(Json{{"net_liquidation", 25000.5}, {"available_funds", 12000.25}, {"buying_power", 48000.0},
                          {"unrealized_pnl", 50.0}, {"realized_pnl", -20.0}, {"session_pnl", 30.0},
                          {"session_pct", 0.12}, {"spx_price", 5801.25}}),
       mobile::share(positions), mobile::share(closed),
       mobile::share(Json{{"today_signals", 4}, {"today_trades", 3}, {"today_rejected", 1}, {"today_pnl", 30.0},
                          {"today_closed_count", 1}}),
       mobile::share(orders)});
  cache.update("last_rejection",
               Json{{"error_code", 201}, {"reason", "Order rejected " + hostile}, {"timestamp", 1.7e9}});
}

}  // namespace

int main(int argc, char** argv) {
  test::prepare_test_process();
  QCoreApplication app(argc, argv);
  const std::string root = test::make_temp_dir("phone-browser");
  test::FakeSettings settings{{"trading_mode", "paper"}, {"app_version", "test"}};
  LocalDB db(root + "/trades.db", settings);
  mobile::MobileCache cache;
  seed_cache(cache);

  mobile::RemoteApi api;
  mobile::ServerServices s;
  // The server gets addresses of locals of main. They are declared before api, so they are
  // destroyed after it; keep that order.
  s.settings = &settings;
  s.local_db = &db;
  s.cache = &cache;
  const int port = test::free_port();
  if (!api.start_server(s, "127.0.0.1", port)) {
    std::fprintf(stderr, "the phone server did not start\n");
    return 1;
  }
  // A successful start does not yet mean that the port is open. This polls every 10 ms, 3000 times
  // or about 30 s at most, and gives up early once the server is no longer running.
  for (int i = 0; i < 3000 && api.listening_port() == 0 && api.is_running(); ++i) ::usleep(10'000);
  if (api.listening_port() == 0) {
    std::fprintf(stderr, "the phone server could not listen on %d\n", port);
    return 1;
  }
  // Printed only once the server listens, so the reader can connect at once. The flush matters
  // because stdout into a pipe is buffered in full.
  std::printf("PORT %d\nTOKEN %s\n", port, mobile::_ensure_remote_token(settings).c_str());
  std::fflush(stdout);

  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    std::string line;
    // End of input counts as quit, so the server also ends when the process that drives it goes
    // away.
    if (!std::getline(std::cin, line) || line == "quit") {
      // A descriptor at end of file stays readable, so an enabled notifier would keep firing.
      input.setEnabled(false);
      QCoreApplication::quit();
      return;
    }
    if (line.rfind("bulk ", 0) == 0) {
      Json positions = Json::array();
      // Skips the five characters of the prefix: "bulk 500" gives 500, hence sig-0 to sig-499 with
      // strikes 5800 to 6299.
      const int n = std::stoi(line.substr(5));
      for (int i = 0; i < n; ++i)
        positions.push_back(Json{{"signal_id", "sig-" + std::to_string(i)}, {"strategy_id", "alpha"},
                                 {"symbol", "SPXW"}, {"strike", 5800.0 + i}, {"right", "C"}, {"expiry", "20260310"},
                                 {"qty", 2}, {"fill_price", 2.35}, {"mark_price", 2.6}, {"unreal_pnl", 50.0},
                                 {"state", "monitoring"}, {"md_bid", 2.55}, {"md_ask", 2.65}, {"md_delta", 0.45}});
      // Only the second slot, the open positions, carries data here.
      cache.update_all({nullptr, mobile::share(std::move(positions)), nullptr, nullptr, nullptr});
      std::printf("OK\n");
      std::fflush(stdout);
    }
    if (line == "rotate") {
      std::printf("TOKEN %s\n", mobile::regenerate_token(settings).c_str());
      std::fflush(stdout);
    }
  });
  const int rc = QCoreApplication::exec();
  // Comes after the event loop has ended and before the cleanup, while the settings, database and
  // cache still exist.
  api.stop_server();
  test::remove_test_root();
  return rc;
}
