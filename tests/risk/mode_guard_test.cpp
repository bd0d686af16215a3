// The paper/live guard over the bridge and the simulated gateway: each test of
// the ordered table with its exact message, the log lines, the app mode.
#include "risk/mode_guard.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/bridge_fixture.h"
#include "support/fake_settings.h"

namespace morvane {
namespace {

class ModeGuardTest : public test::BridgeTest {
 protected:
  // A fresh bridge on `port` logged in to `account` ("" = no managed account).
  IBBridge& bridge_on(int port, const std::string& account) {
    // The fixture owns one bridge at a time, so this destroys the one returned by the last call; a
    // guard built on that reference must not be used again.
    bridge.reset();
    probe->set_accounts(account.empty() ? std::vector<std::string>{} : std::vector<std::string>{account});
    sc.exchange.set_port(port, broker::PortMode::accept);
    connected_bridge(port);
    return *bridge;
  }
};

// Each row gets a new bridge and guard, and both entry points must agree: where check() fails,
// assert_safe_or_raise() throws a runtime_error with the same text.
TEST_F(ModeGuardTest, OrderedTestsAgainstTheConnectedBroker) {
  struct Case {
    std::string app_mode;
    int port;
    std::string account;
    bool ok;
    std::string message;
  };
  // The rows pin the order: known port, port against app mode, account present, account against
  // app mode, then the mode the bridge reports. "live" on 4001 with "DU111" gets past the port and
  // fails on the account; "XPAPER4" gets past the account too and fails on the bridge's mode.
  const std::vector<Case> cases{
      {"paper", 4002, "DU111", true, "Mode check passed: PAPER mode"},
      {"paper", 7497, "DU111", true, "Mode check passed: PAPER mode"},
      {"live", 4001, "U222", true, "Mode check passed: LIVE mode"},
      {"Live", 7496, "U222", true, "Mode check passed: LIVE mode"},
      {"paper", 5555, "DU111", false,
       "UNKNOWN IB PORT: Connected to port 5555, which is not a recognized IB Gateway/TWS paper/live port."},
      {"live", 7497, "U222", false, "MISMATCH: App is set to LIVE mode but connected to PAPER port 7497."},
      // The port decides before the account is looked at.
      {"paper", 4001, "U222", false, "MISMATCH: App is set to PAPER mode but connected to LIVE port 4001."},
      {"paper", 4002, "", false, "IB account type is unavailable"},
      {"live", 4001, "DU111", false, "MISMATCH: App is set to LIVE mode but IB account 'DU111' is a paper account."},
      {"paper", 4002, "U222", false,
       "MISMATCH: App is set to PAPER mode but IB account 'U222' appears to be a live account."},
      {"paper", 4002, "X333", false,
       "UNKNOWN ACCOUNT TYPE: Could not determine whether IB account 'X333' is paper or live."},
      // A paper account by name that the bridge cannot classify.
      {"paper", 4002, "XPAPER4", false, "UNKNOWN IB MODE: IB bridge reported 'unknown'."},
  };
  for (const auto& c : cases) {
    settings->set("trading_mode", c.app_mode);
    ModeGuard guard(&bridge_on(c.port, c.account), *settings);
    auto r = guard.check();
    EXPECT_EQ(r.ok, c.ok) << c.app_mode << " " << c.port << " " << c.account;
    EXPECT_EQ(r.message, c.message);
    if (c.ok) {
      EXPECT_NO_THROW(guard.assert_safe_or_raise());
    } else {
      try {
        guard.assert_safe_or_raise();
        // Reached only when nothing was thrown; without it a guard that stopped throwing would
        // pass unnoticed.
        ADD_FAILURE() << "no error for " << c.message;
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
  EXPECT_TRUE(logs.contains("MODE GUARD PASS: PAPER MODE | app_mode=paper port=4002 account_type=DU111 ib_mode=paper"));
  // The row set "Live", and the log has app_mode=live: the mode is lower-cased before it is used.
  EXPECT_TRUE(logs.contains(
      "MODE GUARD PASS: LIVE TRADING MODE ACTIVE | app_mode=live port=7496 account_type=U222 ib_mode=live"));
  // With no account the bridge's mode is unknown as well, yet the message names the account,
  // because that test comes first.
  EXPECT_TRUE(logs.contains("MODE GUARD FAIL: IB account type is unavailable | app_mode=paper port=4002 "
                            "port_mode=paper account_type=N/A ib_mode=unknown connected=True"));
  EXPECT_TRUE(logs.contains("MODE GUARD FAIL: UNKNOWN IB PORT: Connected to port 5555, which is not a recognized IB "
                            "Gateway/TWS paper/live port. | app_mode=paper port=5555 port_mode=unknown "
                            "account_type=DU111 ib_mode=paper connected=True"));
}

TEST_F(ModeGuardTest, DisconnectedFailsWhateverTheSettingsSay) {
  // Live agrees with port 4001 used below, so only the missing link can explain these failures.
  settings->set("trading_mode", "live");
  ModeGuard guard(&make_bridge(), *settings);
  EXPECT_EQ(guard.check().message, "IB Gateway not connected");
  EXPECT_TRUE(logs.contains("MODE GUARD FAIL: IB Gateway not connected | app_mode=live port=0 port_mode=unknown "
                            "account_type=N/A ib_mode=unknown connected=False"));
  // A lost link clears the account, whatever port it was on.
  connected_bridge(4001);
  bridge->disconnect();
  EXPECT_EQ(ModeGuard(bridge.get(), *settings).check().message, "IB Gateway not connected");
  // A null bridge counts as disconnected, so a guard can be built and checked without one.
  EXPECT_EQ(ModeGuard(nullptr, *settings).check().message, "IB Gateway not connected");
}

TEST(ModeGuardSnapshot, BridgeModeAgainstTheAppMode) {
  // evaluate() needs no bridge or settings, only these values. Port 4002 and account DU1 both
  // agree with paper, so the bridge's "live" alone causes the mismatch.
  ModeSnapshot s{"paper", true, 4002, "DU1", "live", true, false, "paper"};
  EXPECT_EQ(ModeGuard::evaluate(s).message, "MISMATCH: App is set to PAPER mode but IB bridge detected LIVE mode.");
  // An empty bridge mode leaves the decision to the port and the account.
  s.ib_mode = "";
  EXPECT_EQ(ModeGuard::evaluate(s).message, "Mode check passed: PAPER mode");
  // A non-empty mode that is neither paper nor live is refused, unlike the empty one above, which
  // is passed over.
  s.ib_mode = "demo";
  EXPECT_EQ(ModeGuard::evaluate(s).message, "UNKNOWN IB MODE: IB bridge reported 'demo'.");
  EXPECT_EQ(ModeGuard::port_mode(7497), "paper");
  EXPECT_EQ(ModeGuard::port_mode(4001), "live");
  EXPECT_EQ(ModeGuard::port_mode(0), "unknown");
}

TEST(ModeGuardAppMode, SettingsAloneDecide) {
  test::LogCapture logs;
  struct Case {
    Json trading_mode;
    Json ib_mode;
    std::string expected;
  };
  // trading_mode is trimmed, lower-cased and wins unless empty; then comes ib_mode, then paper.
  // "demo" beside ib_mode "live" still gives paper, so an unknown value does not fall through to
  // ib_mode.
  const std::vector<Case> cases{
      {" LIVE ", "paper", "live"}, {"", "live", "live"},   {nullptr, "Live", "live"},
      {nullptr, nullptr, "paper"}, {"demo", "live", "paper"}, {"paper", "live", "paper"},
  };
  for (const auto& c : cases) {
    test::FakeSettings s;
    // A null leaves the key unset while "" is stored, so the table covers both an absent and an
    // empty setting.
    if (!c.trading_mode.is_null()) s.set("trading_mode", c.trading_mode);
    if (!c.ib_mode.is_null()) s.set("ib_mode", c.ib_mode);
    ModeGuard guard(nullptr, s);
    EXPECT_EQ(guard.app_mode(), c.expected) << c.trading_mode.dump();
    EXPECT_EQ(guard.is_live(), c.expected == "live");
    EXPECT_EQ(guard.is_paper(), c.expected == "paper");
  }
  EXPECT_TRUE(logs.contains("Unknown app trading mode 'demo', defaulting to paper safety"));
}

}  // namespace
}  // namespace morvane
