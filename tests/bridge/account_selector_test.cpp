/*
 * Runs the account and connection choice against a real settings store in a temporary folder and
 * checks it through return values, stored settings and captured log lines. Candidates are first
 * normalized, so every count of "one" or "several" is taken on the cleaned list. One candidate is
 * taken outright, several need a saved value that matches, and none yields no choice and no
 * question to the user. A selector picks up the saved values when it is built, so the tests write
 * a setting before constructing the selector that should see it.
 */
#include "bridge/account_selector.h"

#include <gtest/gtest.h>

#include "foundation/settings.h"
#include "support/fake_secret_store.h"
#include "support/test_env.h"

namespace morvane {
namespace {

class AccountSelectorTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the secret store must stay declared above the
  // settings that receive it here.
  AccountSelectorTest() : settings(test::make_temp_dir("selector"), secrets, system_clock()) {}
  test::FakeSecretStore secrets;
  Settings settings;
  test::LogCapture logs;
};

TEST_F(AccountSelectorTest, NormalForms) {
  // Trimming comes before the duplicate check, so " DU2 " and "DU2" merge; blanks drop out and the
  // result is sorted.
  EXPECT_EQ(AccountSelector::normalize_accounts({" DU2 ", "DU1", "DU2", "", "  "}),
            (std::vector<std::string>{"DU1", "DU2"}));
  // Eight rows become four. The two spellings of 7497 merge, "4001" is read as a number, and port
  // 0, port "x" and the row without a mode are dropped. Port 4002 stays twice because the mode is
  // part of a row's identity.
  auto conns = AccountSelector::normalize_connections(Json::parse(R"([
      [7497, " TWS ", "Paper"], [4002, "gateway", "paper"], [7497, "tws", "paper"],
      ["4001", "gateway", "live"], [0, "gateway", "paper"], ["x", "tws", "live"], [4002, "gateway"],
      [4002, "gateway", "live"]])"));
  std::vector<IbConnection> expected{
      {4001, "gateway", "live"}, {4002, "gateway", "live"}, {4002, "gateway", "paper"}, {7497, "tws", "paper"}};
  EXPECT_EQ(conns, expected);
  // Input that is not a list gives an empty result instead of an exception.
  EXPECT_TRUE(AccountSelector::normalize_connections(Json("nope")).empty());
}

TEST_F(AccountSelectorTest, ChoosingTheAccount) {
  struct Case {
    std::vector<std::string> accounts;
    std::string saved;
    std::string chosen;
    bool needs;
  };
  // A saved account counts only if it is on offer: "DU9" chooses nothing and asks. With no
  // accounts at all nothing is chosen either, but there is nothing to ask about.
  const std::vector<Case> cases{
      {{"DU1", "DU2"}, "DU2", "DU2", false},
      {{"DU1", "DU2"}, " DU2 ", "DU2", false},
      {{"DU1", "DU2"}, "DU9", "", true},
      {{"DU1", "DU2"}, "", "", true},
      {{}, "DU1", "", false},
  };
  for (const auto& c : cases) {
    settings.set("ib_selected_account", c.saved);
    AccountSelector selector(settings);
    EXPECT_EQ(selector.select_account(c.accounts), c.chosen) << c.saved;
    // A failed choice also clears what the selector held: the saved "DU9" reads back as empty.
    EXPECT_EQ(selector.selected_account(), c.chosen);
    EXPECT_EQ(selector.needs_account_selection(c.accounts), c.needs) << c.saved;
  }
  EXPECT_TRUE(logs.contains("Using saved account selection: DU2"));
  EXPECT_TRUE(logs.contains("Multiple accounts found: ['DU1', 'DU2']. Selection needed."));
  EXPECT_TRUE(logs.contains("No IB accounts detected"));
}

TEST_F(AccountSelectorTest, OneAccountIsChosenAndRemembered) {
  settings.set("ib_selected_account", "DU9");
  AccountSelector selector(settings);
  EXPECT_EQ(selector.selected_account(), "DU9");
  // Both spellings clean up to one account, so it is taken as the only one and overwrites the
  // stale "DU9" in the settings.
  EXPECT_EQ(selector.select_account({"DU5 ", "DU5"}), "DU5");
  EXPECT_FALSE(selector.needs_account_selection({"DU5 ", "DU5"}));
  EXPECT_EQ(settings.get("ib_selected_account"), "DU5");
  EXPECT_TRUE(logs.contains("Single account detected: DU5"));
}

TEST_F(AccountSelectorTest, ChoosingTheConnection) {
  auto two = Json::parse(R"([[7497, "tws", "paper"], [4002, "gateway", "paper"]])");
  settings.set("ib_port", 7497);
  AccountSelector saved(settings);
  EXPECT_EQ(saved.selected_port(), 7497);
  auto chosen = saved.select_connection(two);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, (IbConnection{7497, "tws", "paper"}));
  EXPECT_FALSE(saved.needs_connection_selection(two));
  EXPECT_TRUE(logs.contains("Using saved connection: port 7497"));

  settings.set("ib_port", 4001);
  AccountSelector unsaved(settings);
  // The saved port 4001 matches neither candidate, so the selector drops it and reports port 0.
  EXPECT_FALSE(unsaved.select_connection(two).has_value());
  EXPECT_EQ(unsaved.selected_port(), 0);
  EXPECT_TRUE(unsaved.needs_connection_selection(two));
  // The logged list is the normalized one: 4002 comes first although the input began with 7497.
  EXPECT_TRUE(logs.contains(
      "Multiple IB connections found: [(4002, 'gateway', 'paper'), (7497, 'tws', 'paper')]. Selection needed."));

  auto one = unsaved.select_connection(Json::parse(R"([[4002, "Gateway", "PAPER"]])"));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, (IbConnection{4002, "gateway", "paper"}));
  EXPECT_EQ(unsaved.selected_port(), 4002);
  EXPECT_FALSE(unsaved.select_connection(Json::array()).has_value());
  EXPECT_FALSE(unsaved.needs_connection_selection(Json::array()));
  EXPECT_TRUE(logs.contains("No IB connections detected"));
}

TEST_F(AccountSelectorTest, SavingASelection) {
  settings.set("ib_port", 4002);
  AccountSelector selector(settings);
  // An absent argument leaves its half alone; with both absent nothing is logged as saved.
  selector.save_selection(std::nullopt, std::nullopt);
  EXPECT_FALSE(logs.contains("Saved IB selection"));
  selector.save_selection(std::string(" U777 "), std::nullopt);
  EXPECT_EQ(settings.get("ib_selected_account"), "U777");
  EXPECT_TRUE(logs.contains("Saved IB selection: account=U777, port=4002"));
  // The port may arrive as text, but it is stored and reported as the number 7496.
  selector.save_selection(std::nullopt, Json("7496"));
  EXPECT_EQ(settings.get("ib_port"), 7496);
  EXPECT_EQ(selector.selected_port(), 7496);
  EXPECT_TRUE(logs.contains("Saved IB selection: account=U777, port=7496"));
  // An unreadable port becomes 0 without holding back the account given in the same call.
  selector.save_selection(std::string("DU1"), Json("junk"));
  EXPECT_EQ(selector.selected_port(), 0);
  EXPECT_EQ(settings.get("ib_selected_account"), "DU1");
}

TEST(AccountSelectorDisplay, Texts) {
  EXPECT_EQ(AccountSelector::get_account_display(" DU123 "), "DU123 (Paper)");
  EXPECT_EQ(AccountSelector::get_account_display("U123"), "U123 (Live)");
  EXPECT_EQ(AccountSelector::get_account_display("F123"), "F123");
  EXPECT_EQ(AccountSelector::get_account_display("  "), "Unknown Account");
  EXPECT_EQ(AccountSelector::get_connection_display(4002, "gateway", "paper"), "IB Gateway (Paper) — port 4002");
  EXPECT_EQ(AccountSelector::get_connection_display("7496", "TWS", "live"), "TWS (Live) — port 7496");
  // An unknown platform is upper-cased, the mode gets a capital on each word, and a port that is
  // no number shows as 0.
  EXPECT_EQ(AccountSelector::get_connection_display("x", "other", "paper trading"),
            "OTHER (Paper Trading) — port 0");
  EXPECT_EQ(AccountSelector::get_connection_display(4001, "", ""), "Unknown (Unknown) — port 4001");
}

}  // namespace
}  // namespace morvane
