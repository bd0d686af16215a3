/*
 * Exercises sealing and opening of secrets with AES-GCM, where a key file is combined with a user
 * and machine binding. Most tests share a fixture that points one protector at a key path inside a
 * fresh directory. The first protect call creates the key, and later protectors on the same path
 * reuse it. The tests separate two kinds of refusal: unavailable when there is no key or binding
 * to work with, and failed when a key is present but the blob, key or context is wrong. The last
 * test looks at the default key path and binding of the real machine.
 */
#include "platform/protected_blob.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/atomic_file.h"
#include "support/file_mode.h"
#include "support/test_env.h"

namespace morvane::platform {
namespace {

namespace fs = std::filesystem;

const UserBinding ME{1000, "trader", "0123456789abcdef0123456789abcdef"};

// Members are initialised in the order declared: key_path needs dir, and protector needs key_path,
// so keep this order. Building the protector must not touch the disk, as the first test checks.
class AesGcmProtectorTest : public ::testing::Test {
 protected:
  std::string dir = test::make_temp_dir("blob");
  std::string key_path = dir + "/keys/secret.key";
  AesGcmProtector protector{key_path, ME};
};

TEST_F(AesGcmProtectorTest, RoundTripCreatesOnePrivateKeyFileOnce) {
  EXPECT_FALSE(fs::exists(key_path));
  BlobResult sealed = protector.protect("tok-\xC3\xA9-123", "Morvane");
  ASSERT_EQ(sealed.status, BlobStatus::ok) << sealed.error;
  // The plaintext is 10 bytes: 4 for "tok-", 2 for the UTF-8 accented letter and 4 for "-123". GCM
  // keeps the length, so the rest is one version byte, the nonce and the tag.
  EXPECT_EQ(sealed.data.size(), 1 + AesGcmProtector::NONCE_SIZE + 10 + AesGcmProtector::TAG_SIZE);
  EXPECT_EQ(sealed.data.find("tok-"), std::string::npos);

  ASSERT_TRUE(fs::exists(key_path));
  EXPECT_EQ(fs::file_size(key_path), AesGcmProtector::KEY_SIZE);
  EXPECT_EQ(test::file_mode(key_path), 0600u);
  EXPECT_EQ(test::file_mode(dir + "/keys"), 0700u);
  std::string key_before;
  ASSERT_TRUE(read_file(key_path, key_before));

  // A second protector (another start of the program) uses the same key.
  AesGcmProtector again{key_path, ME};
  BlobResult opened = again.unprotect(sealed.data, "Morvane");
  ASSERT_EQ(opened.status, BlobStatus::ok) << opened.error;
  EXPECT_EQ(opened.data, "tok-\xC3\xA9-123");
  ASSERT_EQ(again.protect("other", "Morvane").status, BlobStatus::ok);
  std::string key_after;
  ASSERT_TRUE(read_file(key_path, key_after));
  EXPECT_EQ(key_before, key_after);
  // Fresh nonce each time.
  EXPECT_NE(protector.protect("same", "Morvane").data, protector.protect("same", "Morvane").data);
  EXPECT_EQ(protector.unprotect(protector.protect("", "Morvane").data, "Morvane").data, "");
}

TEST_F(AesGcmProtectorTest, BlobOpensOnlyForItsUserMachineKeyAndDescription) {
  BlobResult sealed = protector.protect("secret", "Morvane");
  ASSERT_EQ(sealed.status, BlobStatus::ok);

  struct Case {
    const char* name;
    std::string key_path;
    UserBinding binding;
    std::string description;
  };
  std::string other_key = dir + "/other-account/secret.key";
  // Sealing something here creates the second key file. Without it the "other key file" case would
  // meet a missing key and report unavailable instead of failed.
  ASSERT_EQ(AesGcmProtector(other_key, ME).protect("x", "Morvane").status, BlobStatus::ok);
  // Each case changes exactly one input, so a failure names the part that is not bound to the
  // blob.
  const Case cases[] = {
      {"other machine", key_path, {ME.uid, ME.user_name, "ffffffffffffffffffffffffffffffff"}, "Morvane"},
      {"other uid", key_path, {1001, ME.user_name, ME.machine_id}, "Morvane"},
      {"other user name", key_path, {ME.uid, "someone", ME.machine_id}, "Morvane"},
      {"other key file", other_key, ME, "Morvane"},
      {"other description", key_path, ME, "Other"},
  };
  for (const auto& c : cases) {
    AesGcmProtector foreign{c.key_path, c.binding};
    BlobResult opened = foreign.unprotect(sealed.data, c.description);
    EXPECT_EQ(opened.status, BlobStatus::failed) << c.name;
    EXPECT_TRUE(opened.data.empty()) << c.name;
    EXPECT_FALSE(opened.error.empty()) << c.name;
  }

  // Any changed byte fails too: version, nonce, ciphertext, tag, length.
  for (size_t pos : {size_t{0}, size_t{1}, size_t{14}, sealed.data.size() - 1}) {
    std::string bad = sealed.data;
    // Flipping one bit guarantees a different byte whatever the random blob holds there.
    bad[pos] = static_cast<char>(bad[pos] ^ 0x01);
    EXPECT_EQ(protector.unprotect(bad, "Morvane").status, BlobStatus::failed) << pos;
  }
  EXPECT_EQ(protector.unprotect(sealed.data.substr(0, 20), "Morvane").status, BlobStatus::failed);
  EXPECT_EQ(protector.unprotect("", "Morvane").status, BlobStatus::failed);
}

TEST_F(AesGcmProtectorTest, MissingKeyIsUnavailableAndADamagedKeyIsNeverReplaced) {
  // Sealed under a key in another folder, so that the fixture's own key path stays empty.
  BlobResult sealed = AesGcmProtector(dir + "/elsewhere/secret.key", ME).protect("secret", "Morvane");
  ASSERT_EQ(sealed.status, BlobStatus::ok);
  // Opening never creates a key: with none, nothing could ever open.
  EXPECT_EQ(protector.unprotect(sealed.data, "Morvane").status, BlobStatus::unavailable);
  EXPECT_FALSE(fs::exists(key_path));

  fs::create_directories(dir + "/keys");
  // Five bytes are not a valid key length. Overwriting such a file would lose for good whatever
  // could still be recovered from it, so both calls must fail and leave it as it is.
  std::ofstream(key_path) << "short";
  EXPECT_EQ(protector.protect("secret", "Morvane").status, BlobStatus::failed);
  EXPECT_EQ(protector.unprotect(sealed.data, "Morvane").status, BlobStatus::failed);
  std::string content;
  ASSERT_TRUE(read_file(key_path, content));
  EXPECT_EQ(content, "short");

  AesGcmProtector unbound{dir + "/k2/secret.key", std::nullopt};
  EXPECT_EQ(unbound.protect("secret", "Morvane").status, BlobStatus::unavailable);
}

TEST(ProtectedBlobDefaults, KeyFileLivesOutsideTheDataFolderAndBindingIsThisMachine) {
  std::string path = default_key_file_path();
  EXPECT_NE(path.find("morvane-keys/secret.key"), std::string::npos);
  const char* lad = std::getenv("LOCALAPPDATA");
  // Fatal on purpose: the next line would pass a null pointer to find.
  ASSERT_NE(lad, nullptr);
  EXPECT_EQ(path.find(lad), std::string::npos);

  std::string error;
  auto binding = current_user_binding(&error);
  // A binding needs a machine id, so hosts without either file skip the rest; the path checks
  // above have already run.
  if (!fs::exists("/etc/machine-id") && !fs::exists("/var/lib/dbus/machine-id")) GTEST_SKIP() << "no machine id";
  ASSERT_TRUE(binding) << error;
  EXPECT_EQ(binding->uid, static_cast<unsigned long>(geteuid()));
  EXPECT_FALSE(binding->machine_id.empty());
}

}  // namespace
}  // namespace morvane::platform
