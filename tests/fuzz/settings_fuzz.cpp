// libFuzzer target over the settings file: normalising what it holds and
// loading it through the store. Normalising gives a complete map whatever it
// is handed; the store always loads, falling back to the defaults, and every
// key it then reads is a normalised value.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "common/clock.h"
#include "foundation/config.h"
#include "foundation/settings.h"
#include "fuzz/fuzz_support.h"
#include "support/fake_secret_store.h"

using namespace morvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static VirtualClock clock(VirtualClock::Options{.auto_advance = false, .start_epoch = fuzz::kNow});
  const std::string text = fuzz::text_of(data, size);

  try {
    const Json raw = parse_outside_json(text);
    const Json normal = normalize_settings_dict(raw);
    for (const auto& [key, value] : defaults().items())
      if (!normal.contains(key)) __builtin_trap();
  } catch (const Json::parse_error&) {
  } catch (const Json::out_of_range&) {  // a number too large for a double; the store falls back
  } catch (const JsonTooDeep&) {
  }

  const std::string dir = fuzz::scratch_dir() + "/settings";
  std::filesystem::create_directories(dir);
  std::filesystem::remove(dir + "/settings.json.bak");
  fuzz::write_file(dir + "/settings.json", text);
  test::FakeSecretStore secrets;
  Settings store(dir, secrets, clock);
  for (const auto& [key, value] : defaults().items())
    if (store.get(key) != normalize_key_value(key, store.get(key))) __builtin_trap();
  return 0;
}
