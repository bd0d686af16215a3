// libFuzzer target over the credentials file reader: a damaged credentials.dat
// (and its backup) gives each secret or nothing, never a failure, whatever
// the bytes. The first byte picks which of the two files the rest fills.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "foundation/secret_store.h"
#include "fuzz/fuzz_support.h"
#include "support/fake_secret_backends.h"

using namespace morvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string dir = fuzz::scratch_dir() + "/credentials";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  const std::string body = fuzz::text_of(data + 1, size - 1);
  const int which = data[0] % 3;  // primary, backup, both
  if (which != 1) fuzz::write_file(dir + "/" + CRED_FILENAME, body);
  if (which != 0) fuzz::write_file(dir + "/" + CRED_BACKUP_FILENAME, body);

  auto keyring = std::make_shared<test::FakeKeyring>();
  keyring->down = true;  // every secret comes from the file
  SecretStore store(keyring, std::make_shared<test::FakeBlobProtector>(), dir);
  for (const char* key : {"device_token", "hmac_key", "remote_api_token"}) {
    auto value = store.load_credential(key);
    if (value && value->empty()) __builtin_trap();
  }
  return 0;
}
