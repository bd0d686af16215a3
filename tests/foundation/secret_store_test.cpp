/*
 * Checks a store that puts a secret into the keyring first and, if that fails, into a protected
 * record of a JSON file that has a backup copy. Loading follows the same order, and a damaged
 * primary file is rebuilt from the backup. A successful store in one place removes the secret from
 * the other, so a stale copy cannot answer later. The fixture's tests use a fake keyring whose
 * flags make single steps fail, and files in a temporary folder; the last tests use the real
 * backends.
 */
#include "foundation/secret_store.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "common/atomic_file.h"
#include "common/paths.h"
#include "foundation/settings.h"
#include "support/fake_secret_backends.h"
#include "support/scoped_env.h"
#include "support/file_mode.h"
#include "support/test_env.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using platform::AesGcmProtector;
using platform::UserBinding;
using test::FakeKeyring;

// The user and machine that records are bound to; tests change parts of it to stand for someone
// else.
const UserBinding ME{1000, "trader", "0123456789abcdef0123456789abcdef"};

// EVP_EncodeBlock writes four characters for every three bytes begun and then a NUL, hence the
// extra byte. Four input bytes need 4 * ((4 + 2) / 3) + 1 = 9; the call returns 8, and the resize
// cuts the NUL off.
std::string b64(const std::string& s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool read_json_file_has(const std::string& path, const std::string& key) {
  std::string text;
  if (!read_file(path, text)) return false;
  // With exceptions off, bad JSON gives a discarded value, which is no object, so the answer is
  // false and nothing is thrown.
  Json j = Json::parse(text, nullptr, false);
  return j.is_object() && j.contains(key);
}

class SecretStoreTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared: the paths build on root, and the store
  // needs the keyring, protector and folder, so the order must stay.
  std::string root = test::make_temp_dir("secrets");
  std::string folder = root + "/Morvane";
  std::string key_path = root + "/keys/secret.key";
  std::shared_ptr<FakeKeyring> keyring = std::make_shared<FakeKeyring>();
  std::shared_ptr<AesGcmProtector> protector = std::make_shared<AesGcmProtector>(key_path, ME);
  SecretStore store{keyring, protector, folder};

  std::string primary() const { return store.primary_path(); }
  std::string backup() const { return store.backup_path(); }

  // A missing file reads as JSON null, so comparing it with an expected object fails cleanly. Bad
  // JSON throws and fails the test.
  static Json read_json(const std::string& path) {
    std::string text;
    if (!read_file(path, text)) return nullptr;
    return Json::parse(text);
  }
  void write_text(const std::string& path, const std::string& text) {
    fs::create_directories(folder);
    std::ofstream(path, std::ios::binary) << text;
  }
  void write_json(const std::string& path, const Json& j) { write_text(path, j.dump(2)); }
  // With the same records in both files, the result does not depend on which one the store reads.
  void write_both(const Json& j) {
    write_json(primary(), j);
    write_json(backup(), j);
  }
  // A protected record of this user and machine, as the store writes it.
  Json protected_record(const std::string& value) {
    auto sealed = protector->protect(value, "Morvane");
    // The label is "dpapi" although the AES-GCM protector made the blob; the store uses this one
    // label for protected records.
    return Json{{"encoding", "dpapi"}, {"value", b64(sealed.data)}};
  }
};

TEST_F(SecretStoreTest, StoreThroughTheKeyringRemovesTheKeyFromBothFiles) {
  write_json(primary(), Json{{"hmac_key", protected_record("old")}, {"extra", {1, 2}}});
  write_json(backup(), Json{{"hmac_key", protected_record("older")}, {"extra", {1, 2}}, {"only_bak", true}});

  // Blanks around key and value are trimmed, so the entry is found under "hmac_key" and holds
  // "new-key".
  ASSERT_TRUE(store.store_credential(" hmac_key ", "  new-key  "));
  EXPECT_EQ(keyring->get("hmac_key"), "new-key");
  Json expected = {{"extra", {1, 2}}};
  EXPECT_EQ(read_json(primary()), expected);
  // The backup becomes a copy of the rewritten primary, so "only_bak", which the primary never
  // had, is gone.
  EXPECT_EQ(read_json(backup()), expected);
  EXPECT_EQ(store.get_backend_name(), BACKEND_KEYRING);
  EXPECT_EQ(store.load_credential("hmac_key"), "new-key");

  // Nothing in the files: the keyring store writes no file at all.
  fs::remove(primary());
  fs::remove(backup());
  ASSERT_TRUE(store.store_credential("device_token", "tok"));
  // With no record to remove there is no reason to write, so a working keyring leaves the folder
  // without credential files.
  EXPECT_FALSE(fs::exists(primary()));
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(SecretStoreTest, KeyringDownStoresAProtectedRecordAndRemovesTheKeyringEntry) {
  keyring->put("hmac_key", "stale-from-keyring");
  // The fake now refuses writes but still allows removal, which is what the store needs to clear
  // the old entry.
  keyring->fail_store = true;
  write_json(primary(), Json{{"zzz_unknown", {{"keep", "me"}}}, {"device_token", protected_record("tok")}});

  ASSERT_TRUE(store.store_credential("hmac_key", "k\xC3\xA9y-1"));
  // Loading asks the keyring first, so an entry left there would hide the newer value in the file.
  EXPECT_FALSE(keyring->get("hmac_key"));
  EXPECT_EQ(store.get_backend_name(), BACKEND_PROTECTED_FILE);

  Json written = read_json(primary());
  ASSERT_TRUE(written.is_object());
  // Unknown keys carried along in their place; the new record appended.
  std::vector<std::string> keys;
  for (auto& [k, v] : written.items()) keys.push_back(k);
  // In sorted order zzz_unknown would come last. Finding it first shows that rewriting keeps the
  // order of the file.
  EXPECT_EQ(keys, (std::vector<std::string>{"zzz_unknown", "device_token", "hmac_key"}));
  EXPECT_EQ(written["zzz_unknown"], (Json{{"keep", "me"}}));
  EXPECT_EQ(written["hmac_key"]["encoding"], "dpapi");
  // A record has two fields, the encoding label and the value.
  EXPECT_EQ(written["hmac_key"].size(), 2u);
  EXPECT_EQ(read_json(backup()), written);

  std::string text;
  ASSERT_TRUE(read_file(primary(), text));
  EXPECT_EQ(text, written.dump(2));  // 2-space indent, no trailing text
  // The secret must not stand in the file as plain text.
  EXPECT_EQ(text.find("k\xC3\xA9y-1"), std::string::npos);
  EXPECT_EQ(test::file_mode(primary()), 0600u);
  EXPECT_EQ(test::file_mode(backup()), 0600u);

  EXPECT_EQ(store.load_credential("hmac_key"), "k\xC3\xA9y-1");
  EXPECT_EQ(store.load_credential("device_token"), "tok");

  // The next store with the keyring back moves it out of the file.
  keyring->fail_store = false;
  // The same value is stored again, so it is the place that changes here and not the secret.
  ASSERT_TRUE(store.store_credential("hmac_key", "k\xC3\xA9y-1"));
  EXPECT_FALSE(read_json(primary()).contains("hmac_key"));
  EXPECT_FALSE(read_json(backup()).contains("hmac_key"));
  EXPECT_EQ(keyring->get("hmac_key"), "k\xC3\xA9y-1");
}

TEST_F(SecretStoreTest, LoadPrefersTheKeyringAndFallsBackToTheFileSilently) {
  write_both(Json{{"hmac_key", protected_record("from-file")}});
  keyring->put("hmac_key", "from-keyring");
  EXPECT_EQ(store.load_credential("hmac_key"), "from-keyring");
  EXPECT_EQ(store.get_backend_name(), BACKEND_KEYRING);

  keyring->put("hmac_key", "   ");  // blank in the keyring counts as absent
  EXPECT_EQ(store.load_credential("hmac_key"), "from-file");
  EXPECT_EQ(store.get_backend_name(), BACKEND_PROTECTED_FILE);

  test::LogCapture logs;
  // An unreachable keyring is a normal state when loading, so neither the fallback nor a key found
  // nowhere leaves a log record.
  keyring->down = true;
  EXPECT_EQ(store.load_credential("hmac_key"), "from-file");
  EXPECT_EQ(store.load_credential("device_token"), std::nullopt);
  EXPECT_TRUE(logs.handler().records().empty());
}

TEST_F(SecretStoreTest, FileRecordForms) {
  // A null backend means that the record is unusable and the load must leave the backend name
  // unset.
  struct Case {
    const char* name;
    Json record;
    std::optional<std::string> expected;
    const char* backend;
  };
  // A bare string is read as Base64, and an object by its label, compared without regard to case
  // or outer blanks. The decoded text is trimmed and must be non-blank UTF-8: "  legacy-token \n"
  // gives "legacy-token", while three blanks give nothing.
  const Case cases[] = {
      {"bare base64 string", b64("  legacy-token \n"), "legacy-token", BACKEND_BASE64_FILE},
      {"base64 object, label in capitals with blanks", Json{{"encoding", "  BASE64 "}, {"value", b64("v1")}}, "v1",
       BACKEND_BASE64_FILE},
      {"protected, label in mixed case", Json{{"encoding", "DPAPI"}, {"value", protected_record("p1")["value"]}}, "p1",
       BACKEND_PROTECTED_FILE},
      {"unknown encoding", Json{{"encoding", "rot13"}, {"value", b64("x")}}, std::nullopt, nullptr},
      {"no encoding", Json{{"value", b64("x")}}, std::nullopt, nullptr},
      {"empty value", Json{{"encoding", "base64"}, {"value", ""}}, std::nullopt, nullptr},
      {"value not text", Json{{"encoding", "base64"}, {"value", 5}}, std::nullopt, nullptr},
      {"missing value", Json{{"encoding", "dpapi"}}, std::nullopt, nullptr},
      {"not Base64", "@@not base64@@", std::nullopt, nullptr},
      {"Base64 of blanks", b64("   "), std::nullopt, nullptr},
      {"Base64 of bytes that are not UTF-8", b64("\xFF\xFE"), std::nullopt, nullptr},
      {"protected value not Base64", Json{{"encoding", "dpapi"}, {"value", "!!"}}, std::nullopt, nullptr},
      {"protected value not a blob", Json{{"encoding", "dpapi"}, {"value", b64("plain")}}, std::nullopt, nullptr},
      {"a number", 42, std::nullopt, nullptr},
      {"null", nullptr, std::nullopt, nullptr},
      {"a list", Json::array({b64("x")}), std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    // A new store for each case, since the backend name is remembered and a hit in one case would
    // show in the next.
    SecretStore fresh{keyring, protector, folder};
    write_both(Json{{"hmac_key", c.record}});
    EXPECT_EQ(fresh.load_credential("hmac_key"), c.expected) << c.name;
    if (c.backend)
      EXPECT_EQ(fresh.get_backend_name(), c.backend) << c.name;
    else
      EXPECT_EQ(fresh.get_backend_name(), std::nullopt) << c.name;
  }
}

TEST_F(SecretStoreTest, BlobOfAnotherUserOrMachineGivesNothingWithADebugLine) {
  keyring->down = true;
  ASSERT_TRUE(store.store_credential("hmac_key", "mine"));

  // The first binding differs in the machine, the second in user ID and name; both share the key
  // file with the writer. So it is the binding, not a missing key, that makes the load fail.
  const UserBinding others[] = {{ME.uid, ME.user_name, "another-machine"}, {4242, "intruder", ME.machine_id}};
  for (const auto& other : others) {
    SecretStore foreign{keyring, std::make_shared<AesGcmProtector>(key_path, other), folder};
    test::LogCapture logs;
    EXPECT_EQ(foreign.load_credential("hmac_key"), std::nullopt);
    auto records = logs.handler().records();
    // One Debug line and nothing louder: a record that cannot be opened counts as absent.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Debug);
    EXPECT_TRUE(records[0].message.starts_with("DPAPI load failed for 'hmac_key': ")) << records[0].message;
  }
  // The data folder copied to an account without the key file.
  SecretStore copied{keyring, std::make_shared<AesGcmProtector>(root + "/fresh-account/secret.key", ME), folder};
  test::LogCapture logs;
  EXPECT_EQ(copied.load_credential("hmac_key"), std::nullopt);
  auto records = logs.handler().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Debug);
  // Loading must not create a key, since a new one could not open the old record anyway.
  EXPECT_FALSE(fs::exists(root + "/fresh-account/secret.key"));
}

TEST_F(SecretStoreTest, FailedStoreKeepsTheOldValueWhereItWas) {
  // Old value in the keyring; the keyring now refuses writes and the file cannot be written.
  keyring->put("hmac_key", "old-keyring");
  keyring->fail_store = true;
  fs::create_directories(primary());  // a folder where the file should be: every write fails
  test::LogCapture logs;
  EXPECT_FALSE(store.store_credential("hmac_key", "new"));
  // The keyring entry is cleared only once the file holds the new value. Clearing it first would
  // have lost the secret here.
  EXPECT_EQ(keyring->get("hmac_key"), "old-keyring");
  EXPECT_TRUE(logs.contains("Credential Manager failed for 'hmac_key': keyring refused the write. Trying DPAPI fallback."));
  EXPECT_TRUE(logs.contains("DPAPI fallback failed for 'hmac_key': "));
  EXPECT_TRUE(logs.contains("All credential storage methods failed for 'hmac_key': "));
  // The two failed attempts are logged on the way, and the error that sums them up comes last.
  EXPECT_EQ(logs.handler().records().back().level, log::Level::Error);

  // Old value in the file; the protection itself fails.
  fs::remove(primary());
  auto fake = std::make_shared<test::FakeBlobProtector>();
  // The real protector is replaced by a fake because the protection step itself has to fail on
  // request, after one store that works.
  SecretStore with_fake{keyring, fake, folder};
  keyring->down = true;
  ASSERT_TRUE(with_fake.store_credential("device_token", "old-file"));
  std::string before;
  ASSERT_TRUE(read_file(primary(), before));
  fake->fail_protect = true;
  EXPECT_FALSE(with_fake.store_credential("device_token", "new"));
  std::string after;
  ASSERT_TRUE(read_file(primary(), after));
  // The protection fails before the file is touched, so its bytes are the same and the old value
  // still loads.
  EXPECT_EQ(before, after);
  EXPECT_EQ(with_fake.load_credential("device_token"), "old-file");
}

TEST_F(SecretStoreTest, BackupWriteFailuresLeaveThePrimaryAuthoritative) {
  keyring->down = true;
  fs::create_directories(backup());  // every write of the backup fails
  test::LogCapture logs;
  ASSERT_TRUE(store.store_credential("hmac_key", "h"));
  // A second store shows that a failed backup write does not spoil the next round: both records
  // end up in the primary.
  ASSERT_TRUE(store.store_credential("device_token", "t"));
  EXPECT_TRUE(logs.contains("Credential backup update failed: "));
  EXPECT_EQ(read_json(primary()).size(), 2u);

  // The delete counts as done because the primary, which loading reads first, no longer holds the
  // record.
  EXPECT_TRUE(store.delete_credential("hmac_key"));
  EXPECT_TRUE(logs.contains("Backup rewrite during delete failed: "));
  EXPECT_FALSE(read_json(primary()).contains("hmac_key"));
  EXPECT_EQ(store.load_credential("device_token"), "t");

  // The primary itself cannot be rewritten: the secret is still there, so the
  // delete does not claim it removed anything.
  fs::remove(backup());
  // The record is copied into the backup while the primary can still be read; the next lines put a
  // folder in the primary's place.
  write_json(backup(), Json{{"device_token", read_json(primary())["device_token"]}});
  fs::remove(primary());
  fs::create_directories(primary());
  // Clears the lines logged so far, so the message expected below must come from this delete.
  logs.handler().clear();
  EXPECT_FALSE(store.delete_credential("device_token"));
  EXPECT_TRUE(logs.contains("Credential file cleanup failed for 'device_token': "));
  // The backup keeps its copy when the primary cannot be written, which fits the reported failure.
  EXPECT_TRUE(read_json(backup()).contains("device_token"));
}

TEST_F(SecretStoreTest, BlankValueDeletesAndBlankKeyTouchesNothing) {
  keyring->put("hmac_key", "in-keyring");
  write_both(Json{{"hmac_key", protected_record("in-file")}, {"other", 1}});
  // Storing a blank value is a delete and returns the delete's result: true while something was
  // removed, false below once nothing is left.
  EXPECT_TRUE(store.store_credential("hmac_key", " \t "));
  EXPECT_FALSE(keyring->get("hmac_key"));
  EXPECT_EQ(read_json(primary()), (Json{{"other", 1}}));
  EXPECT_EQ(read_json(backup()), (Json{{"other", 1}}));
  EXPECT_FALSE(store.store_credential("hmac_key", ""));  // nothing left to remove

  int calls = keyring->calls();
  EXPECT_FALSE(store.store_credential("  ", "value"));
  EXPECT_FALSE(store.delete_credential(""));
  EXPECT_EQ(store.load_credential(" "), std::nullopt);
  // An unchanged call count shows that a blank key is turned away before the keyring is asked.
  EXPECT_EQ(keyring->calls(), calls);
  EXPECT_EQ(read_json(primary()), (Json{{"other", 1}}));
}

TEST_F(SecretStoreTest, DeleteReportsWhetherAnythingWasRemoved) {
  test::LogCapture logs;
  EXPECT_FALSE(store.delete_credential("hmac_key"));
  EXPECT_FALSE(logs.contains("Deleted credential"));
  EXPECT_FALSE(fs::exists(primary()));  // nothing held it: nothing written

  keyring->put("hmac_key", "x");
  EXPECT_TRUE(store.delete_credential("hmac_key"));
  EXPECT_TRUE(logs.contains("Deleted credential 'hmac_key'"));

  // The keyring failing is ignored; the file removal still counts.
  keyring->fail_remove = true;
  write_both(Json{{"hmac_key", protected_record("x")}});
  EXPECT_TRUE(store.delete_credential("hmac_key"));
  // Deleting the last record leaves an empty object and not a missing file.
  EXPECT_EQ(read_json(primary()), Json::object());
}

TEST_F(SecretStoreTest, DeletingAKeyOnlyTheBackupHoldsRewritesBothFiles) {
  write_json(primary(), Json{{"device_token", protected_record("t")}});
  write_json(backup(), Json{{"device_token", protected_record("t")}, {"hmac_key", protected_record("stale")}});
  // The backup has to be looked at as well: a primary without the key does not mean that no file
  // holds it, and a later restore would bring the secret back.
  EXPECT_TRUE(store.delete_credential("hmac_key"));
  Json primary_now = read_json(primary());
  EXPECT_EQ(primary_now.size(), 1u);
  EXPECT_TRUE(primary_now.contains("device_token"));
  // The backup is written as a copy of the primary, which also removes the stale record from it.
  EXPECT_EQ(read_json(backup()), primary_now);
  EXPECT_EQ(store.load_credential("device_token"), "t");
}

TEST_F(SecretStoreTest, DeletingWithACorruptPrimaryKeepsTheBackupsOtherRecords) {
  Json backup_records = {{"device_token", protected_record("t")}, {"hmac_key", protected_record("h")}, {"x", "y"}};
  write_json(backup(), backup_records);
  // A file cut off inside a string, valid JSON that is no object, and an empty file.
  const std::string corrupt_forms[] = {"{\"device_token\": {\"encoding\": \"dpapi\", \"value\": \"QUJD", "[1, 2]", ""};
  for (const auto& corrupt : corrupt_forms) {
    write_json(backup(), backup_records);
    write_text(primary(), corrupt);
    test::LogCapture logs;
    EXPECT_TRUE(store.delete_credential("hmac_key")) << corrupt;
    // The backup's records are the base for the rewrite. Starting from the unreadable primary
    // would have dropped device_token and x along with hmac_key.
    Json expected = {{"device_token", backup_records["device_token"]}, {"x", "y"}};
    EXPECT_EQ(read_json(primary()), expected) << corrupt;
    EXPECT_EQ(read_json(backup()), expected) << corrupt;
    EXPECT_TRUE(logs.contains("Credential file unreadable (credentials.dat): ")) << corrupt;
  }
  EXPECT_EQ(store.load_credential("device_token"), "t");
}

TEST_F(SecretStoreTest, UnreadablePrimaryIsRestoredFromTheBackup) {
  struct Case {
    const char* name;
    std::optional<std::string> primary_text;  // nothing: no primary file
    const char* warning;
  };
  // A null warning means none is checked for. 7e999999 is valid JSON syntax but too large for a
  // double, and the parser's own error text would quote it, so the expected message describes the
  // fault without the number.
  const Case cases[] = {
      {"missing primary", std::nullopt, nullptr},
      {"not JSON", "{oops", "Primary credential file unreadable: invalid JSON at byte "},
      {"number out of range", "{\"hmac_key\": 7e999999}",
       "Primary credential file unreadable: invalid JSON (a number out of range)"},
      {"not an object", "\"text\"", "Primary credential file unreadable: Credential file is not a JSON object"},
  };
  for (const auto& c : cases) {
    // Loading restores the primary, so the copy from the previous case has to go before the next
    // damaged text is written.
    fs::remove(primary());
    write_json(backup(), Json{{"hmac_key", protected_record("from-backup")}});
    if (c.primary_text) write_text(primary(), *c.primary_text);
    test::LogCapture logs;
    EXPECT_EQ(store.load_credential("hmac_key"), "from-backup") << c.name;
    // Loading does more than answer from the backup: it also writes the primary again, so the next
    // load finds both files whole.
    EXPECT_EQ(read_json(primary()), read_json(backup())) << c.name;
    EXPECT_TRUE(logs.contains("Credential primary restored from backup")) << c.name;
    if (c.warning) {
      EXPECT_TRUE(logs.contains(c.warning)) << c.name;
    }
    // The file's content never reaches the log.
    EXPECT_FALSE(logs.contains("7e999999")) << c.name;
  }

  // Both unreadable: empty, and the next protected store writes both anew.
  write_text(primary(), "{");
  write_text(backup(), "[]");
  test::LogCapture logs;
  EXPECT_EQ(store.load_credential("hmac_key"), std::nullopt);
  EXPECT_TRUE(logs.contains("Backup credential file unreadable: Credential backup file is not a JSON object"));
  keyring->down = true;
  ASSERT_TRUE(store.store_credential("hmac_key", "fresh"));
  // One record in both files shows that nothing of the damaged contents was carried over.
  EXPECT_EQ(read_json(primary()).size(), 1u);
  EXPECT_EQ(read_json(backup()), read_json(primary()));
}

TEST_F(SecretStoreTest, CleanupRemovesEverySecretAndBothFiles) {
  keyring->put("device_token", "a");
  keyring->put("hmac_key", "b");
  keyring->put("remote_api_token", "c");
  // This entry belongs to another service name and must survive the cleanup.
  keyring->put("unrelated", "stays", "OtherApp");
  write_both(Json{{"device_token", protected_record("a")}, {"someone_elses", "z"}});
  // A temporary file as an interrupted write may leave it; it can hold secrets, so cleanup must
  // find it too.
  write_text(folder + "/.creds_abc123.tmp", "{\"hmac_key\": \"cut off\"");
  write_text(folder + "/settings.json", "{}");
  // A successful load also sets the backend name, so its absence after the cleanup shows that it
  // was reset.
  ASSERT_TRUE(store.load_credential("hmac_key"));

  test::LogCapture logs;
  store.cleanup_all();
  EXPECT_EQ(keyring->size(), 1u);
  EXPECT_EQ(keyring->get("unrelated", "OtherApp"), "stays");
  EXPECT_FALSE(fs::exists(primary()));
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_FALSE(fs::exists(folder + "/.creds_abc123.tmp"));
  // Other files in the folder stay, so cleanup cannot simply remove the whole folder.
  EXPECT_TRUE(fs::exists(folder + "/settings.json"));
  EXPECT_EQ(store.get_backend_name(), std::nullopt);
  EXPECT_TRUE(logs.contains("All credentials cleaned up"));

  // With nothing stored and no folder at all, cleanup still succeeds quietly.
  SecretStore empty{keyring, protector, root + "/never-made"};
  // Cleanup must not create the folder just to find it empty.
  empty.cleanup_all();
  EXPECT_FALSE(fs::exists(root + "/never-made"));
}

TEST_F(SecretStoreTest, NoSecretValueAppearsInAnyLogLine) {
  // A distinctive text, so that finding it in a log line cannot be chance.
  const std::string secret = "S3cr3t-Value-9f8e7d";
  test::LogCapture logs;
  // Every path that logs: keyring store, file store, loads, foreign blob,
  // corrupt files quoting the secret, failed stores, deletes, cleanup.
  store.store_credential("hmac_key", secret);
  store.load_credential("hmac_key");
  keyring->down = true;
  store.store_credential("device_token", secret);
  store.load_credential("device_token");
  SecretStore foreign{keyring, std::make_shared<AesGcmProtector>(key_path, UserBinding{1, "x", "y"}), folder};
  foreign.load_credential("device_token");
  // The secret appears once in Base64 and once bare where a key should start, so an error text
  // quoting the place of the fault would show it.
  write_text(primary(), "{\"hmac_key\": \"" + b64(secret) + "\", " + secret);
  write_text(backup(), "[\"" + secret + "\" " + secret);
  store.load_credential("hmac_key");
  store.delete_credential("hmac_key");
  // Here the bare secret stands where a value should be, and with the backup gone the next store
  // has just this file to read.
  write_text(primary(), "{\"hmac_key\": " + secret + "}");
  fs::remove(backup());
  auto failing = std::make_shared<test::FakeBlobProtector>();
  failing->fail_protect = true;
  SecretStore broken{keyring, failing, folder};
  broken.store_credential("remote_api_token", secret);
  store.cleanup_all();

  // Without any log records the loop below would pass without checking anything.
  ASSERT_FALSE(logs.handler().records().empty());
  for (const auto& line : logs.handler().lines()) {
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_EQ(line.find(b64(secret)), std::string::npos) << line;
    // A message may quote just part of the text, so the start of the secret is searched for by
    // itself.
    EXPECT_EQ(line.find("S3cr3t"), std::string::npos) << line;
  }
}

// Six threads write different keys to the same file. A store reads the whole file, adds its record
// and writes it back, so two that overlap without a lock would lose one of the records.
TEST_F(SecretStoreTest, ConcurrentStoresAndLoadsKeepEveryRecord) {
  keyring->down = true;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([this, t] {
      std::string key = "key_" + std::to_string(t);
      for (int i = 0; i < 10; ++i) {
        store.store_credential(key, "v" + std::to_string(i));
        // Loads the neighbour's key while that thread is storing it; thread 5 wraps round to key
        // 0. The value is not checked, since it may not be there yet.
        store.load_credential("key_" + std::to_string((t + 1) % 6));
      }
    });
  }
  for (auto& th : threads) th.join();
  Json records = read_json(primary());
  EXPECT_EQ(records.size(), 6u);
  // Each key has one writer, which stores v0 to v9 in order, so v9 must be the last value.
  for (int t = 0; t < 6; ++t) EXPECT_EQ(store.load_credential("key_" + std::to_string(t)), "v9");
}

TEST(SecretStoreRealBackends, WithoutASessionBusSecretsGoToTheProtectedFileAtOnce) {
  // Taking the bus address away makes the real keyring fail for the whole test, even on a desktop
  // that has one.
  test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  std::string root = test::make_temp_dir("real");
  SecretStore store{std::make_shared<platform::LibsecretKeyring>(),
                    std::make_shared<AesGcmProtector>(root + "/keys/secret.key", ME), root + "/Morvane"};
  test::LogCapture logs;
  ASSERT_TRUE(store.store_credential("device_token", "tok-123"));
  EXPECT_TRUE(logs.contains("Credential Manager failed for 'device_token': no session bus"));
  // Folder and file must be open to their owner alone, whatever the umask of the test run.
  EXPECT_EQ(test::file_mode(root + "/Morvane"), 0700u);
  EXPECT_EQ(test::file_mode(store.primary_path()), 0600u);
  EXPECT_EQ(store.get_backend_name(), BACKEND_PROTECTED_FILE);
  EXPECT_EQ(store.load_credential("device_token"), "tok-123");
  EXPECT_TRUE(store.delete_credential("device_token"));
  EXPECT_EQ(store.load_credential("device_token"), std::nullopt);
}

TEST(SecretStoreRealBackends, DefaultStoreKeepsItsFilesInTheDataFolder) {
  std::shared_ptr<SecretStore> store = default_secret_store();
  // Repeated calls share one store, so all users of the default store work through the same
  // object.
  EXPECT_EQ(store, default_secret_store());
  EXPECT_EQ(store->primary_path(), (fs::path(app_data_dir()) / "credentials.dat").string());
  EXPECT_EQ(store->backup_path(), (fs::path(app_data_dir()) / "credentials.dat.bak").string());
}

// The real keyring end to end; runs under tests/keyring_session.sh. A loaded
// machine may take seconds to answer a call, so the bound here only stops a
// hang: the program's own bound is not what these cases check.
constexpr std::chrono::milliseconds LIVE_CALL_LIMIT{60'000};

TEST(SecretStoreLive, KeyringHoldsTheSecretAndTheFileDoesNot) {
  // Needs a running keyring service, so an ordinary test run skips it.
  if (!std::getenv("MORVANE_KEYRING_LIVE")) GTEST_SKIP() << "needs the keyring session (tests/keyring_session.sh)";
  std::string root = test::make_temp_dir("live");
  auto keyring = std::make_shared<platform::LibsecretKeyring>(LIVE_CALL_LIMIT);
  SecretStore store{keyring, std::make_shared<AesGcmProtector>(root + "/keys/secret.key", ME), root + "/Morvane"};

  // A secret left in the file by a keyring outage moves into the keyring on the next store.
  {
    // The bus is hidden just for this block, so the first store goes to the file and the later
    // calls reach the keyring again.
    test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ASSERT_TRUE(store.store_credential("hmac_key", "hk-live"));
  }
  EXPECT_TRUE(read_json_file_has(store.primary_path(), "hmac_key"));
  // The keyring can be reached again but has no such entry, so the load falls through to the file
  // and leaves the record there. Moving it is the next store's work.
  EXPECT_EQ(store.load_credential("hmac_key"), "hk-live");
  EXPECT_EQ(store.get_backend_name(), BACKEND_PROTECTED_FILE);

  ASSERT_TRUE(store.store_credential("hmac_key", "hk-live"));
  EXPECT_EQ(store.get_backend_name(), BACKEND_KEYRING);
  EXPECT_FALSE(read_json_file_has(store.primary_path(), "hmac_key"));
  EXPECT_FALSE(read_json_file_has(store.backup_path(), "hmac_key"));
  // Asks the keyring directly, because a load through the store could also have been answered from
  // the file.
  EXPECT_EQ(keyring->lookup("Morvane", "hmac_key").value, "hk-live");
  EXPECT_EQ(store.load_credential("hmac_key"), "hk-live");

  // Also clears the entry from the live session, so the next live test starts without it.
  store.cleanup_all();
  EXPECT_EQ(keyring->lookup("Morvane", "hmac_key").status, platform::KeyringStatus::not_found);
  EXPECT_EQ(store.load_credential("hmac_key"), std::nullopt);
}

// A secret the settings store read from the file while the keyring was away
// moves into the real keyring at the first save after it is back.
TEST(SecretStoreLive, SettingsSaveMovesAFileSecretIntoTheKeyring) {
  if (!std::getenv("MORVANE_KEYRING_LIVE")) GTEST_SKIP() << "needs the keyring session (tests/keyring_session.sh)";
  std::string root = test::make_temp_dir("live-settings");
  auto keyring = std::make_shared<platform::LibsecretKeyring>(LIVE_CALL_LIMIT);
  SecretStore store{keyring, std::make_shared<AesGcmProtector>(root + "/keys/secret.key", ME), root + "/Morvane"};

  std::unique_ptr<Settings> settings;
  {
    test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ASSERT_TRUE(store.store_credential("device_token", "tok-live"));
    // Built while the bus is hidden, so the settings take the token from the file.
    settings = std::make_unique<Settings>(root + "/data", store);
    EXPECT_EQ(settings->get("device_token"), "tok-live");
    settings->flush();  // keyring still away: the file keeps it
    EXPECT_TRUE(read_json_file_has(store.primary_path(), "device_token"));
  }
  // Confirms the starting point: the save above did not reach the keyring, so the entry found
  // later must come from the next one.
  EXPECT_EQ(keyring->lookup("Morvane", "device_token").status, platform::KeyringStatus::not_found);

  // No setting has changed since the last save, yet this one must still hand the token to the
  // store.
  settings->flush();
  EXPECT_EQ(keyring->lookup("Morvane", "device_token").value, "tok-live");
  EXPECT_FALSE(read_json_file_has(store.primary_path(), "device_token"));
  EXPECT_FALSE(read_json_file_has(store.backup_path(), "device_token"));
  // The settings object works on this store, so it goes first and nothing it does can follow the
  // cleanup.
  settings.reset();
  store.cleanup_all();
}

}  // namespace
}  // namespace morvane
