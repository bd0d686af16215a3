/*
 * Exercises the settings store from loading to saving, with files in a temporary folder and fake
 * or in-memory secret homes. A change lands in memory and arms a save that falls due one second
 * after the last change, while a flush or a kill-switch change writes at once. A save puts the
 * secrets in the secret store and the rest in the primary file, then copies that to the backup,
 * which loading falls back on. Tests drive time by hand, so they wait for the saver thread to park
 * before moving the clock and for the backup write before checking results. The last tests cover
 * per-strategy lookups, the pre-market session and use from several threads.
 */
#include "foundation/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "common/atomic_file.h"
#include "foundation/secret_store.h"
#include "support/fake_secret_backends.h"
#include "support/fake_secret_store.h"
#include "support/test_env.h"
#include "support/wait_until.h"

namespace morvane {
namespace {

using test::FakeSecretStore;
using test::LogCapture;

// The result of the read is not passed on; callers judge by the text they get.
std::string slurp(const std::string& path) {
  std::string text;
  read_file(path, text);
  return text;
}

// Binary mode keeps the bytes exactly as given. The temporary stream closes at the end of the
// statement, so the file is complete when this returns.
void put_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A store on a fresh folder with a manual clock; every file write is counted
// once it has finished (the file is in place), and the write of one path can
// be made to fail.
class SettingsStoreTest : public ::testing::Test {
 protected:
  // The options come from a static function because the clock is built before the constructor body
  // runs.
  SettingsStoreTest() : clock(manual()) {}

  static VirtualClock::Options manual() {
    VirtualClock::Options o;
    o.auto_advance = false;
    return o;
  }

  // Builds a store on the fixture's folder, clock and secrets, so calling it again acts as a
  // restart over the files left behind. The store points into the fixture and must not outlive it.
  std::unique_ptr<Settings> make() {
    Settings::Options o;
    o.data_dir = dir;
    o.clock = &clock;
    // Stands in for the store's file writer. It can run on the saver thread as well as on the
    // test's own, hence the lock around the list.
    o.write_file = [this](const std::string& path, std::string_view text, std::string* error) {
      bool ok = false;
      if (path == fail_path) {
        if (error) *error = "disk full";
      } else {
        AtomicWriteOptions a;
        a.temp_prefix = ".settings_";
        ok = atomic_write(path, text, a, error);
      }
      // Recording comes after the write, so a test that sees the count rise can read the file
      // straight away. A refused write is recorded as well, so a count alone does not prove
      // success.
      std::lock_guard<std::mutex> g(m);
      writes.push_back(path);
      return ok;
    };
    return std::make_unique<Settings>(o, secrets);
  }

  // Takes the lock because the saver may be adding an entry while a test polls.
  size_t write_count(const std::string& path) {
    std::lock_guard<std::mutex> g(m);
    return static_cast<size_t>(std::count(writes.begin(), writes.end(), path));
  }

  std::string primary() const { return dir + "/settings.json"; }
  std::string backup() const { return dir + "/settings.json.bak"; }
  // Parsing throws on damaged text, so a bad file fails the test here and not in a later
  // comparison.
  Json read_primary() const { return Json::parse(slurp(primary())); }

  std::string dir = test::make_temp_dir("settings");
  VirtualClock clock;
  FakeSecretStore secrets;
  std::mutex m;
  std::vector<std::string> writes;
  // Empty means that no write is refused.
  std::string fail_path;
};

TEST_F(SettingsStoreTest, GetOfDefaultKeyIgnoresFallbackOtherKeysUseIt) {
  auto s = make();
  // The stored default of 30 wins over the caller's 3. The fallback counts only for keys outside
  // the defaults, and without one the result is null.
  EXPECT_EQ(s->get("max_open_positions", 3), 30);
  EXPECT_EQ(s->get("tp_value", "x").dump(), "5.0");
  EXPECT_EQ(s->get("remote_api_port", 8095), 8095);
  EXPECT_TRUE(s->get("never_stored").is_null());
  s->set("remote_api_port", "9000");
  EXPECT_EQ(s->get("remote_api_port", 8095), "9000");  // stored unchanged
  // Known keys are converted on the way in: the text "3.9" is cut to the whole number 3, whereas
  // an unknown key such as the port above keeps its text.
  s->set("default_quantity", "3.9");
  EXPECT_EQ(s->get("default_quantity").dump(), "3");
  EXPECT_FALSE(s->is_setup_complete());
  // The flag accepts more than a boolean; the text "yes" counts as complete.
  s->set("setup_complete", "yes");
  EXPECT_TRUE(s->is_setup_complete());
  // Nothing is written on load when neither file exists.
  EXPECT_FALSE(std::filesystem::exists(primary()));
}

TEST_F(SettingsStoreTest, BurstOfWritesGivesOneSaveOneSecondAfterTheLast) {
  auto s = make();
  // Ten writes 0.05 s apart span less than the delay, and each one pushes the deadline back, so
  // none of them is saved on its own.
  for (int i = 0; i < 10; ++i) {
    s->set("tp_value", i);
    clock.advance(0.05);
  }
  EXPECT_TRUE(s->save_pending());
  clock.advance(0.9);  // 0.95 s after the last write
  // The saver has looked at the new time and still waits.
  ASSERT_TRUE(test::wait_until([&] { return clock.settled_waiters() == 1 || write_count(primary()) > 0; }));
  EXPECT_EQ(write_count(primary()), 0u);
  // Now 1.05 s after the last write, just past the deadline.
  clock.advance(0.1);
  // The backup is written after the primary, so waiting for it means both are finished before the
  // counts are checked.
  ASSERT_TRUE(test::wait_until([&] { return write_count(backup()) == 1; }));
  EXPECT_EQ(write_count(primary()), 1u);
  EXPECT_FALSE(s->save_pending());
  // Only the last of the ten values reaches the disk.
  EXPECT_EQ(read_primary()["tp_value"].dump(), "9.0");
  EXPECT_EQ(slurp(backup()), slurp(primary()));
  // Nothing armed: the saver idles off the clock, so no time can bring a second save.
  ASSERT_TRUE(test::wait_until([&] { return clock.waiters() == 0; }));
  clock.advance(5);
  EXPECT_FALSE(s->save_pending());
  EXPECT_EQ(clock.waiters(), 0);
  EXPECT_EQ(write_count(primary()), 1u);
}

TEST_F(SettingsStoreTest, KillSwitchIsOnDiskWhenTheCallReturns) {
  auto s = make();
  s->set("theme", "light");  // armed, not yet due
  // This save writes the whole map, so it carries the waiting theme change with it and clears the
  // armed save.
  s->set("kill_switch", true);
  EXPECT_EQ(read_primary()["kill_switch"], true);
  EXPECT_EQ(read_primary()["theme"], "light");
  EXPECT_FALSE(s->save_pending());
  // A batch that contains the kill switch is written at once too, and the source text is trimmed.
  ASSERT_TRUE(s->set_many(Json{{"kill_switch", false}, {"kill_switch_source", " user "}}));
  EXPECT_EQ(read_primary()["kill_switch"], false);
  EXPECT_EQ(read_primary()["kill_switch_source"], "user");
  s->reset("kill_switch");
  // One write each for the set, the batch and the reset; the theme change never caused its own.
  EXPECT_EQ(write_count(primary()), 3u);
}

TEST_F(SettingsStoreTest, FileLayout) {
  auto s = make();
  // Covers an unknown key with nested data, non-ASCII text, two secrets and a key that must not be
  // kept at all.
  s->set("zz_custom", Json{{"city", "Z\u00fcrich"}});
  s->set("theme", "\u0644\u064a\u0644");
  s->set("hmac_key", "secret-key");
  s->set("remote_api_token", "phone-token");
  s->set("server_url", "wss://elsewhere");
  s->flush();
  std::string text = slurp(primary());
  // Searching backwards from position 0 can match only at the start, so this checks the prefix.
  // Defaults come first in their own order, with two-space indentation.
  EXPECT_EQ(text.rfind("{\n  \"selected_strategies\": [],\n  \"default_quantity\": 1,\n  \"tp_enabled\": true,\n"
                       "  \"tp_mode\": \"%\",\n  \"tp_value\": 5.0,\n",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("  \"symbol_whitelist\": [\n    \"SPXW\",\n    \"SPX\"\n  ],\n"), std::string::npos);
  EXPECT_NE(text.find("\"max_spread\": 0.3,"), std::string::npos);
  EXPECT_NE(text.find("\"theme\": \"\u0644\u064a\u0644\""), std::string::npos);
  EXPECT_NE(text.find("\"font_scale\": 1.0,"), std::string::npos);
  // Unknown keys follow the last default, and non-ASCII letters are written as they are, not
  // escaped.
  EXPECT_NE(text.find("  \"feature_tp_sl_editor\": false,\n  \"zz_custom\": {\n    \"city\": \"Z\u00fcrich\"\n  }\n}"),
            std::string::npos)
      << text;
  // Neither the names nor the values of secrets may appear in the file, so both are searched for.
  for (const char* hidden : {"device_token", "hmac_key", "remote_api_token", "secret-key", "phone-token", "server_url"})
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
  EXPECT_EQ(slurp(backup()), text);
  EXPECT_EQ(secrets.value("hmac_key"), "secret-key");
  EXPECT_EQ(secrets.value("remote_api_token"), "phone-token");
  // The in-memory map keeps the secrets and drops the hidden key at the save.
  EXPECT_EQ(s->get("hmac_key"), "secret-key");
  EXPECT_TRUE(s->get("server_url").is_null());
  // No temporary file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir))
    EXPECT_EQ(e.path().filename().string().rfind(".settings_", 0), std::string::npos);
}

TEST(SettingsFiles, PathsAndAtomicJsonWrite) {
  // The test process's LOCALAPPDATA is its private folder.
  EXPECT_EQ(settings_file(), std::string(std::getenv("LOCALAPPDATA")) + "/Morvane/settings.json");
  EXPECT_EQ(settings_bak_file(), settings_file() + ".bak");

  // The parent folders do not exist yet; the writer has to create them.
  std::string dir = test::make_temp_dir("json-write") + "/missing/folder";
  std::string error;
  ASSERT_TRUE(write_json_atomic(dir + "/x.json", Json{{"a", 1.0}, {"b", "\u00e9"}}, &error)) << error;
  EXPECT_EQ(slurp(dir + "/x.json"), "{\n  \"a\": 1.0,\n  \"b\": \"\u00e9\"\n}");
  // Exactly one entry shows that the temporary file was renamed into place and not left beside the
  // target.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
  // No folder can be created under /proc, which gives a failure that does not depend on file
  // permissions.
  EXPECT_FALSE(write_json_atomic("/proc/no-such/x.json", Json::object(), &error));
  EXPECT_FALSE(error.empty());
}

TEST_F(SettingsStoreTest, PrimaryNotAnObjectLoadsTheBackupAndRewritesThePrimary) {
  // Valid JSON of the wrong kind has to count as corrupt, just like text that does not parse.
  put_file(primary(), "[1, 2, 3]");
  put_file(backup(), R"({"tp_value": 7, "half_day_holidays": "20261224", "app_version": "0.9"})");
  LogCapture logs;
  auto s = make();
  EXPECT_EQ(s->get("tp_value").dump(), "7.0");
  EXPECT_EQ(s->get("half_day_holidays"), "20261224");
  EXPECT_TRUE(logs.contains("Failed to load settings from " + primary() + ": Settings file must contain a JSON object"));
  EXPECT_TRUE(logs.contains("Primary settings corrupt — trying backup..."));
  EXPECT_TRUE(logs.contains("Settings recovered from backup file: " + backup()));
  Json restored = read_primary();
  EXPECT_EQ(restored["tp_value"].dump(), "7.0");
  // The version is the program's own and replaces the 0.9 found in the backup.
  EXPECT_EQ(restored["app_version"], "1.0.1");
  // Two default keys, device_token and hmac_key, are kept out of the file, and half_day_holidays
  // is the one key added to the defaults.
  EXPECT_EQ(restored.size(), defaults().size() - 2 + 1);
  // The primary was already rewritten during the load, so there is nothing left to save later.
  EXPECT_FALSE(s->save_pending());
}

// The blocks share one folder, so each starts from the files the one before left, apart from those
// it overwrites. Keep their order.
TEST_F(SettingsStoreTest, LoadCases) {
  {  // primary missing, backup present: the primary is recreated
    // Volume is held to at most 100, and the recreated primary has the corrected number, not the
    // 250 that was read.
    put_file(backup(), R"({"sound_volume": 250})");
    auto s = make();
    EXPECT_EQ(s->get("sound_volume"), 100);
    EXPECT_EQ(read_primary()["sound_volume"], 100);
  }
  {  // a good primary wins over the backup
    put_file(primary(), R"({"sound_volume": 40})");
    LogCapture logs;
    auto s = make();
    EXPECT_EQ(s->get("sound_volume"), 40);
    EXPECT_TRUE(logs.contains("Settings loaded"));
  }
  {  // both unreadable: the defaults, nothing written until the first save
    put_file(primary(), "{broken");
    put_file(backup(), "");
    LogCapture logs;
    // Forgets the writes of the earlier blocks, so that the zero below speaks for this load alone.
    writes.clear();
    auto s = make();
    EXPECT_EQ(s->get("sound_volume"), 95);
    EXPECT_TRUE(logs.contains("Failed to load settings from " + backup() + ": "));
    EXPECT_EQ(write_count(primary()), 0u);
    s->flush();
    EXPECT_EQ(read_primary()["sound_volume"], 95);
    EXPECT_EQ(Json::parse(slurp(backup()))["sound_volume"], 95);
  }
  {  // a primary nested past the limit is refused like any damaged file
    // 30000 levels against a limit of 64. The refusal leads to the backup, as with other damage.
    put_file(primary(), R"({"theme": )" + std::string(30000, '[') + std::string(30000, ']') + "}");
    put_file(backup(), R"({"theme": "light"})");
    LogCapture logs;
    auto s = make();
    EXPECT_EQ(s->get("theme"), "light");
    EXPECT_TRUE(logs.contains("Failed to load settings from " + primary() + ": JSON nested deeper than 64 levels"));
  }
  {  // restoring the primary can fail; loading goes on
    put_file(primary(), "null");
    put_file(backup(), R"({"theme": "light"})");
    // Refuses only the rewrite of the primary; the value recovered from the backup must still be
    // in memory.
    fail_path = primary();
    LogCapture logs;
    auto s = make();
    EXPECT_EQ(s->get("theme"), "light");
    EXPECT_TRUE(logs.contains("Failed to restore primary settings file from backup: disk full"));
  }
}

TEST_F(SettingsStoreTest, SecretsComeFromTheSecretStoreNeverFromTheFile) {
  // Three cases in one load: hmac_key is in both places and the secret store wins, device_token is
  // only in the file and is ignored, and remote_api_token is only in the file and is taken over.
  secrets.put("hmac_key", "store-key");
  put_file(primary(), R"({"hmac_key": "file-key", "device_token": "file-token", "remote_api_token": "old-phone",
                          "theme": "light"})");
  auto s = make();
  EXPECT_EQ(s->get("hmac_key"), "store-key");
  EXPECT_EQ(s->get("device_token"), "");
  EXPECT_EQ(s->get("remote_api_token"), "old-phone");  // moved over from the file
  EXPECT_EQ(s->get("theme"), "light");
  // The secrets found on disk are written away by a save armed at load.
  EXPECT_TRUE(s->save_pending());
  // The saver reads the deadline before it parks: move time only once it waits.
  ASSERT_TRUE(test::wait_until([&] { return clock.waiters() == 1; }));
  clock.advance(1.0);
  // The saver thread does the writing, so the test waits for the backup, the last file of a save.
  ASSERT_TRUE(test::wait_until([&] { return write_count(backup()) == 1; }));
  for (const auto& path : {primary(), backup()}) {
    std::string text = slurp(path);
    EXPECT_EQ(text.find("file-key"), std::string::npos);
    EXPECT_EQ(text.find("old-phone"), std::string::npos);
    EXPECT_EQ(text.find("hmac_key"), std::string::npos);
  }
  EXPECT_EQ(secrets.value("remote_api_token"), "old-phone");
  EXPECT_EQ(secrets.value("hmac_key"), "store-key");
  // The ignored file token must not slip into the secret store through the save.
  EXPECT_EQ(secrets.value("device_token"), std::nullopt);
}

TEST_F(SettingsStoreTest, SecretInTheBackupOnlyAlsoArmsASave) {
  // The primary is clean here, so the load must look into the backup as well, even though it takes
  // no settings from it.
  put_file(primary(), R"({"theme": "light"})");
  put_file(backup(), R"({"theme": "light", "device_token": "stale"})");
  auto s = make();
  EXPECT_EQ(s->get("device_token"), "");
  EXPECT_TRUE(s->save_pending());
  s->flush();
  EXPECT_EQ(slurp(backup()).find("stale"), std::string::npos);
}

TEST_F(SettingsStoreTest, SavesWriteTheSecretsThatChanged) {
  auto s = make();
  // Surrounding blanks are removed, in memory as well as in the secret store.
  s->set("device_token", "  tok  ");
  s->flush();
  EXPECT_EQ(secrets.value("device_token"), "tok");
  EXPECT_EQ(s->get("device_token"), "tok");
  secrets.clear_calls();
  // An empty secret means that it is gone, so the save deletes the entry and stores no empty text.
  s->set("device_token", "");
  s->flush();
  EXPECT_EQ(secrets.value("device_token"), std::nullopt);
  // The fake notes its calls as action and key, which shows what a save touched and what it left
  // alone.
  auto calls = secrets.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "delete:device_token"), calls.end());
  // Secrets that did not change are left alone.
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "delete:remote_api_token"), calls.end());

  // A refusing or failing secret store is logged; the file is still written.
  s->set("hmac_key", "k1");
  // The change to hmac_key is still unsaved, so the next flush has to try it and fail.
  secrets.fail_store = true;
  LogCapture logs;
  s->set("theme", "light");
  s->flush();
  EXPECT_TRUE(logs.contains("Failed to save secure credentials: "));
  EXPECT_EQ(read_primary()["theme"], "light");
  // The failure message may name the problem but must never show the secret.
  for (const auto& line : logs.handler().lines()) EXPECT_EQ(line.find("k1"), std::string::npos);

  // A delete that raises falls back to storing an empty value.
  secrets.fail_store = false;
  // With deletes failing, the reset must reach the secret store another way, and the key must read
  // as absent afterwards.
  secrets.throw_on_delete = true;
  secrets.clear_calls();
  s->reset("hmac_key");
  calls = secrets.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "store:hmac_key"), calls.end());
  EXPECT_EQ(secrets.value("hmac_key"), std::nullopt);
}

TEST_F(SettingsStoreTest, SecretUnreadableAtLoadSurvivesTheNextSave) {
  secrets.put("device_token", "tok");
  secrets.throw_on_load = true;
  auto s = make();
  // Only the load fails. From here the secret store works again, while memory holds no value for
  // the token.
  secrets.throw_on_load = false;
  secrets.clear_calls();
  s->set("theme", "light");
  s->flush();
  // If the save took the missing value for an emptied secret, it would delete a good token. It
  // must make no call at all for that key.
  EXPECT_EQ(secrets.value("device_token"), "tok");
  for (const auto& call : secrets.calls()) EXPECT_EQ(call.find("device_token"), std::string::npos) << call;
  // An explicit reset still removes it.
  s->reset("device_token");
  EXPECT_EQ(secrets.value("device_token"), std::nullopt);
}

TEST_F(SettingsStoreTest, SecretStoreFailingAtLoad) {
  put_file(primary(), R"({"theme": "light"})");
  // A locked keyring costs only the secrets, which read as empty; the settings from the file still
  // load.
  secrets.throw_on_load = true;
  LogCapture logs;
  auto s = make();
  EXPECT_TRUE(logs.contains("Failed to load secure credentials: keyring locked"));
  EXPECT_EQ(s->get("theme"), "light");
  EXPECT_EQ(s->get("hmac_key"), "");
}

TEST_F(SettingsStoreTest, FailedWritesKeepThePreviousFiles) {
  auto s = make();
  s->set("theme", "light");
  s->flush();
  // Kept to show that a failed primary write leaves the backup alone. Copying newer data there
  // would lose the last good state.
  std::string before = slurp(backup());

  fail_path = primary();
  LogCapture logs;
  s->set("theme", "dark");
  s->flush();
  EXPECT_TRUE(logs.contains("Failed to save settings: disk full"));
  EXPECT_EQ(slurp(backup()), before);  // the backup mirrors the last good primary
  EXPECT_EQ(read_primary()["theme"], "light");
  // The failed save does not roll back memory, so a later save can still write the value.
  EXPECT_EQ(s->get("theme"), "dark");

  fail_path = backup();
  // No new change is needed: the flush retries the dark theme and gets it into the primary, while
  // the backup stays behind.
  s->flush();
  EXPECT_TRUE(logs.contains("Failed to update settings backup: disk full"));
  EXPECT_EQ(read_primary()["theme"], "dark");

  fail_path.clear();
  // Once both files can be written, another flush brings them back in step.
  s->flush();
  EXPECT_EQ(slurp(backup()), slurp(primary()));
}

TEST_F(SettingsStoreTest, RealAtomicWriteFailureLeavesFileIntact) {
  Settings::Options o;
  o.data_dir = dir;
  o.clock = &clock;
  // Atomic because the writer may run on the saver thread, and declared before the store because
  // the writer refers to it.
  std::atomic<bool> fail{false};
  o.write_file = [&](const std::string& path, std::string_view text, std::string* error) {
    AtomicWriteOptions a;
    a.temp_prefix = ".settings_";
    if (fail)
      a.write_fn = [](int, const void*, size_t n) -> ssize_t {
        if (n > 10) return 10;  // a partial write, then the device fails
        errno = EIO;
        return -1;
      };
    return atomic_write(path, text, a, error);
  };
  Settings s(o, secrets);
  s.set("theme", "light");
  s.flush();
  std::string before = slurp(primary());
  fail = true;
  s.set("theme", "dark");
  s.flush();
  // The new text went to a temporary file, so the failure never reached the primary.
  EXPECT_EQ(slurp(primary()), before);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  // Just the primary and the backup: the half-written temporary file has been removed.
  EXPECT_EQ(entries, 2u);
}

TEST_F(SettingsStoreTest, ResetAndSetMany) {
  auto s = make();
  std::string error;
  // Anything but an object is refused as a whole, with no save armed.
  EXPECT_FALSE(s->set_many(Json::array({1}), &error));
  EXPECT_EQ(error, "updates must be a dict");
  EXPECT_FALSE(s->save_pending());

  ASSERT_TRUE(s->set_many(Json{{"tp_value", "9"}, {"remote_api_enabled", true}, {"device_token", "t"}}));
  EXPECT_EQ(s->get("tp_value").dump(), "9.0");
  EXPECT_TRUE(s->save_pending());
  s->flush();
  EXPECT_EQ(secrets.value("device_token"), "t");

  s->reset("tp_value");
  EXPECT_EQ(s->get("tp_value").dump(), "5.0");
  // A key without a default is removed by a reset, so the caller's fallback applies again; a
  // default key goes back to its default, as tp_value did above.
  s->reset("remote_api_enabled");
  EXPECT_EQ(s->get("remote_api_enabled", "absent"), "absent");
  s->reset("device_token");
  EXPECT_EQ(secrets.value("device_token"), std::nullopt);  // removed at once
  EXPECT_EQ(s->get("device_token"), "");

  // Sets up one key without a default, the kill switch and two secrets, to see what a full reset
  // does to each.
  s->set_many(Json{{"mobile_skip_tailscale", true}, {"kill_switch", true}, {"hmac_key", "h"}, {"remote_api_token", "r"}});
  s->flush();
  secrets.clear_calls();
  // Without a key, everything is reset. The secrets are deleted before the call returns, while the
  // files wait for the delayed save.
  s->reset();
  EXPECT_EQ(s->get("mobile_skip_tailscale", "absent"), "absent");
  EXPECT_EQ(s->get("kill_switch"), false);
  EXPECT_EQ(secrets.value("hmac_key"), std::nullopt);
  EXPECT_EQ(secrets.value("remote_api_token"), std::nullopt);
  EXPECT_TRUE(s->save_pending());
  s->flush();
  EXPECT_FALSE(read_primary().contains("mobile_skip_tailscale"));
}

// The store over the real secret store with in-memory backends: where a
// secret lives after each save.
class SettingsSecretHomesTest : public ::testing::Test {
 protected:
  // Uses the short constructor, so these tests bring about saves with an explicit flush.
  std::unique_ptr<Settings> make() { return std::make_unique<Settings>(dir, store); }
  // Looks in both credential files, since a secret left in either is still on disk.
  bool in_files(const std::string& key) const {
    for (const auto& path : {store.primary_path(), store.backup_path()}) {
      // Parsing without exceptions turns missing or damaged text into a value that is no object,
      // which counts as not holding the key.
      Json records = Json::parse(slurp(path), nullptr, false);
      if (records.is_object() && records.contains(key)) return true;
    }
    return false;
  }

  // Order matters: the secret store is built from the folder, the keyring and the protector
  // declared before it. Tests keep both pointers to switch failures on and off.
  std::string dir = test::make_temp_dir("homes");
  std::shared_ptr<test::FakeKeyring> keyring = std::make_shared<test::FakeKeyring>();
  std::shared_ptr<test::FakeBlobProtector> protector = std::make_shared<test::FakeBlobProtector>();
  SecretStore store{keyring, protector, dir + "/Morvane"};
};

TEST_F(SettingsSecretHomesTest, FileSecretMovesIntoTheKeyringAtTheNextSave) {
  // The secret has to move whether the load read it with the keyring down or with the keyring up
  // but empty.
  for (bool down_at_load : {true, false}) {
    SCOPED_TRACE(down_at_load ? "keyring down at load" : "keyring back before load");
    // With the keyring down, storing falls back to the files, which is the starting point of both
    // rounds.
    keyring->down = true;
    ASSERT_TRUE(store.store_credential("device_token", "tok-1"));
    keyring->down = down_at_load;
    auto s = make();
    keyring->down = false;
    EXPECT_EQ(s->get("device_token"), "tok-1");
    EXPECT_TRUE(in_files("device_token"));  // loading moves nothing
    EXPECT_EQ(keyring->get("device_token"), std::nullopt);

    s->flush();
    EXPECT_EQ(keyring->get("device_token"), "tok-1");
    EXPECT_FALSE(in_files("device_token"));
    // An unchanged call count proves that the second flush neither reads nor writes the keyring.
    int calls = keyring->calls();
    s->flush();  // now in place: later saves leave it alone
    EXPECT_EQ(keyring->calls(), calls);
    // Removes the credential, so that the next round does not find it in the keyring.
    store.cleanup_all();
  }
}

TEST_F(SettingsSecretHomesTest, WhileTheKeyringIsDownTheFileKeepsTheSecret) {
  keyring->down = true;
  ASSERT_TRUE(store.store_credential("hmac_key", "hk-1"));
  auto s = make();
  // Nothing can move yet, and the save must not remove the only copy.
  s->flush();
  EXPECT_TRUE(in_files("hmac_key"));
  s->set("device_token", "tok-new");  // a new secret while the keyring is down goes to the file too
  s->flush();
  EXPECT_TRUE(in_files("device_token"));

  // Neither home takes it: the records already in the file stay.
  protector->fail_protect = true;
  s->flush();
  protector->fail_protect = false;
  EXPECT_EQ(store.load_credential("hmac_key"), "hk-1");
  EXPECT_EQ(store.load_credential("device_token"), "tok-new");

  // Back up: the next save moves both.
  keyring->down = false;
  s->flush();
  EXPECT_EQ(keyring->get("hmac_key"), "hk-1");
  EXPECT_EQ(keyring->get("device_token"), "tok-new");
  EXPECT_FALSE(in_files("hmac_key"));
  EXPECT_FALSE(in_files("device_token"));
}

TEST_F(SettingsSecretHomesTest, FileRecordThatCannotBeOpenedIsNotTouched) {
  keyring->down = true;
  // Shares the keyring and the folder but seals with another identity, so the fixture's store sees
  // the record and cannot open it.
  SecretStore other_user{keyring, std::make_shared<test::FakeBlobProtector>("someone-else"), dir + "/Morvane"};
  ASSERT_TRUE(other_user.store_credential("device_token", "theirs"));
  keyring->down = false;
  auto s = make();
  EXPECT_EQ(s->get("device_token"), "");
  s->flush();
  EXPECT_TRUE(in_files("device_token"));
  // The unreadable value was loaded as empty, and the save must neither write that to the keyring
  // nor delete the record.
  EXPECT_EQ(keyring->size(), 0u);
}

// Has one strategy with both switches on and one with its switch off but values filled in, over a
// global pre-market set. A test can thus tell which layer a value came from by its number.
class StrategyLookupTest : public SettingsStoreTest {
 protected:
  void SetUp() override {
    s = make();
    s->set("strategy_settings",
           Json{{"alpha", {{"use_custom", true}, {"tp_value", 40}, {"sl_value", 50}, {"premarket_use_custom", true},
                           {"premarket_tp_value", 12}}},
                {"beta", {{"use_custom", false}, {"tp_value", 40}, {"premarket_tp_value", 12}}}});
    s->set("premarket_tp_value", 8);
    s->set("premarket_settings_enabled", true);
  }
  // Declared in the derived class, so it is destroyed before the clock and secrets in the base
  // that it uses.
  std::unique_ptr<Settings> s;
};

TEST_F(StrategyLookupTest, StrategyOverrides) {
  EXPECT_EQ(get_strategy_setting(*s, "alpha", "tp_value").dump(), "40.0");
  // Blanks around the strategy name do not matter.
  EXPECT_EQ(get_strategy_setting(*s, " alpha ", "tp_value").dump(), "40.0");
  EXPECT_EQ(get_strategy_setting(*s, "alpha", "tp_mode"), "%");  // the record's own field
  // The 40 in this record is ignored because its switch is off, so the global 5.0 applies, as for
  // an unknown or empty name.
  EXPECT_EQ(get_strategy_setting(*s, "beta", "tp_value").dump(), "5.0");
  EXPECT_EQ(get_strategy_setting(*s, "unknown", "tp_value").dump(), "5.0");
  EXPECT_EQ(get_strategy_setting(*s, "", "tp_value").dump(), "5.0");
  s->set("default_quantity", 4);
  // Keys that the record does not hold come from the global settings, and the caller's fallback is
  // passed on as well.
  EXPECT_EQ(get_strategy_setting(*s, "alpha", "default_quantity"), 4);
  EXPECT_EQ(get_strategy_setting(*s, "alpha", "half_day_holidays", "none"), "none");
}

TEST_F(StrategyLookupTest, PremarketResolution) {
  EXPECT_EQ(get_premarket_strategy_setting(*s, "alpha", "tp_value").dump(), "12.0");
  // The record has 12, but without its pre-market switch the global pre-market value of 8 is used.
  EXPECT_EQ(get_premarket_strategy_setting(*s, "beta", "tp_value").dump(), "8.0");
  EXPECT_EQ(get_premarket_strategy_setting(*s, "", "tp_value").dump(), "8.0");
  // Stop-loss keys resolve as the regular override.
  EXPECT_EQ(get_premarket_strategy_setting(*s, "alpha", "sl_value").dump(), "50.0");
  // The strategy's switch is off, so this ends at the global default.
  EXPECT_EQ(get_premarket_strategy_setting(*s, "beta", "sl_value").dump(), "100.0");
}

TEST_F(StrategyLookupTest, PremarketSessionByEasternTimeOfDay) {
  timeutil::ZonedTime t;
  // Pre-market runs from midnight up to but not including 09:30, with no earlier start.
  t.hour = 9, t.minute = 29, t.second = 59;
  EXPECT_TRUE(is_premarket_now(t));
  t.minute = 30, t.second = 0;
  EXPECT_FALSE(is_premarket_now(t));
  t.hour = 0, t.minute = 0;
  EXPECT_TRUE(is_premarket_now(t));
  t.hour = 23, t.minute = 59;
  EXPECT_FALSE(is_premarket_now(t));

  // The host runs far from New York (TZ=Pacific/Kiritimati); Eastern time decides.
  VirtualClock at;
  // The weekday plays no part: a Sunday morning counts as pre-market.
  at.set_now(*timeutil::from_zone(2026, 12, 13, 9, 29, 59, timeutil::kMarketZone));  // a Sunday
  EXPECT_TRUE(is_premarket_now(at));
  EXPECT_TRUE(premarket_session_active(*s, at));
  at.set_now(*timeutil::from_zone(2026, 12, 13, 9, 30, 0, timeutil::kMarketZone));
  EXPECT_FALSE(is_premarket_now(at));
  at.set_now(*timeutil::from_zone(2026, 7, 1, 8, 0, 0, timeutil::kMarketZone));  // daylight time
  EXPECT_TRUE(is_premarket_now(at));
  // The time of day still says pre-market at 08:00; the switch alone turns the session off.
  s->set("premarket_settings_enabled", false);
  EXPECT_FALSE(premarket_session_active(*s, at));
}

// Runs reads, writes, batches, flushes and lookups side by side on one store while its saver is
// active, and checks that the values stay well formed.
TEST(SettingsConcurrency, GetAndSetFromManyThreads) {
  FakeSecretStore secrets;
  VirtualClock clock;  // auto mode: delayed saves fall due almost at once
  Settings s(test::make_temp_dir("settings-mt"), secrets, clock);
  std::vector<std::thread> threads;
  // The threads only count mismatches; the single check comes after they have finished.
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        s.set("tp_value", i);
        // Each thread has a key of its own, so its final value is certain. The shared tp_value can
        // come from whichever thread wrote last, so only its type is checked.
        s.set("raw_" + std::to_string(t), i);
        if (!s.get("tp_value").is_number_float()) ++bad;
        if (s.get("max_open_positions", 3) != 30) ++bad;
        // Brings a changing secret into the mix, so saves also go to the secret store while other
        // threads write.
        if (i % 50 == 0) s.set_many(Json{{"theme", "light"}, {"device_token", std::to_string(i)}});
        if (i % 100 == 0) s.flush();
        (void)s.save_pending();
        (void)get_strategy_setting(s, "x", "sl_value");
      }
    });
  }
  // The threads use the store and the counter by reference, so they must end before the final
  // flush and before either is destroyed.
  for (auto& th : threads) th.join();
  s.flush();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(s.get("raw_3"), 299);
}

}  // namespace
}  // namespace morvane
