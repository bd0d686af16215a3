// Writes the seed corpus of one fuzz target, from the same fixtures the tests
// use: the service's frames, a signed signal, settings files, credentials
// files written by the store itself, prices of the rounding table, texts the
// masking tests use and trade databases whole and damaged.
//   fuzz_seeds TARGET DIR
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/text_format.h"
#include "foundation/config.h"
#include "foundation/endpoint.h"
#include "foundation/secret_store.h"
#include "fuzz/fuzz_support.h"
#include "signals/signal_validator.h"
#include "signals/ws_frames.h"
#include "storage/local_db.h"
#include "support/fake_secret_backends.h"
#include "support/fake_settings.h"
#include "support/trade_rows.h"

using namespace morvane;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes exactly as stored. A file that cannot be opened gives an empty
// string, not an error.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The signal tests' service signal, signed with their key.
Json signed_signal() {
  // The times sit around fuzz::kNow: created 5 seconds before it, inside the max_age_sec of 120,
  // and valid for 5 minutes after. If kNow moves, they must move too or the signal is no longer
  // fresh.
  Json s{{"signal_id", "sig-0001-abcdef"}, {"strategy_id", "alpha"}, {"symbol", "SPXW"},
         {"instrument_type", "OPT"},       {"strike", 5850.0},        {"right", "C"},
         {"expiry", "20261214"},           {"entry_price", 2.35},     {"sequence_no", 42},
         {"max_age_sec", 120},             {"created_at_utc", "2026-12-15T02:59:55Z"},
         {"valid_until_utc", "2026-12-15T03:05:00+00:00"}};
  // Computed while the signal has no signature field. The variants built from this signal are not
  // signed again, so fields they add or change travel with this signature.
  s["signature"] = compute_hmac(s, fuzz::kKey);
  return s;
}

std::vector<std::string> frames() {
  const Json signal = signed_signal();
  Json nested = signal;
  // A payload within the payload, whose signal_id differs from the outer one, so it matters how
  // far the reader unwraps.
  nested["payload"] = Json{{"signal_id", "BBB"}, {"symbol", "SPX"}};
  Json flat = signal;
  flat["type"] = "signal";
  flat["topic"] = "t";
  // Besides well-formed frames there is text that is not JSON, an array in place of an object, and
  // a strike of 70 nested arrays, 72 levels deep with the two objects around it.
  return {R"({"type": "welcome", "selected_strategies": null})",
          R"({"type": "heartbeat", "ts": 1})",
          R"({"type": "force_disconnect", "message": "bye"})",
          R"({"type": "update_required", "min_version": "2.0.0"})",
          R"({"type": "strategies_updated", "selected_strategies": ["a", "b"]})",
          R"({"type": "error", "message": "boom"})",
          R"({"type": "server_shutdown"})",
          "not json at all",
          "[1, 2]",
          ws_json_dumps(Json{{"type", "signal"}, {"payload", signal}}),
          ws_json_dumps(Json{{"type", "signal"}, {"payload", nested}}),
          ws_json_dumps(flat),
          R"({"type": "signal", "payload": {"signal_id": "D", "strike": )" + std::string(70, '[') +
              std::string(70, ']') + "}}"};
}

std::vector<std::string> signals() {
  const Json s = signed_signal();
  Json manual = s;
  manual["strategy_id"] = "manual";
  manual["quantity"] = 2;
  manual["manual_trade"] = true;
  Json texts = s;
  texts["strike"] = " 5850 ";
  texts["entry_price"] = "2.35";
  texts["right"] = "put";
  Json odd = s;
  odd["list"] = Json::array({1, nullptr, "x", Json{{"b", 1.5}, {"a", nullptr}}});
  // The same instant as the original 02:59:55Z, written with a five-hour offset.
  odd["created_at_utc"] = "2026-12-15T07:59:55+05:00";
  // "{}" is an object and goes on to be signed by signal_validation_fuzz; "null" parses too but
  // takes that target's early branch for non-objects.
  return {s.dump(), manual.dump(), texts.dump(), odd.dump(), "{}", "null"};
}

std::vector<std::string> settings_files() {
  // From complete to unusable: all defaults, partial maps, values of other types, JSON that is no
  // object, text that does not parse, and a number too large for a double, which settings_fuzz
  // catches as out_of_range.
  return {defaults().dump(2),
          R"({"tp_value": 7, "half_day_holidays": "20261224", "app_version": "0.9"})",
          R"({"sound_volume": 250, "theme": "light", "hmac_key": "k"})",
          R"({"selected_strategies": "a, b", "strategy_settings": {"a": {"tp_value": "12"}}})",
          "[1, 2, 3]",
          "{broken",
          R"({"tp_value": 39999999e999998})",
          "null"};
}

// Files the store writes itself: protected records, and plain Base64 ones
// when protection fails.
std::vector<std::string> credentials_files(const std::string& scratch) {
  std::vector<std::string> out;
  for (bool protect : {true, false}) {
    const std::string dir = scratch + (protect ? "/protected" : "/plain");
    auto keyring = std::make_shared<test::FakeKeyring>();
    // With the keyring down, the values end up in the file that is read back below.
    keyring->down = true;
    auto protector = std::make_shared<test::FakeBlobProtector>();
    protector->fail_protect = !protect;
    SecretStore store(keyring, protector, dir);
    store.store_credential("device_token", "tok-1");
    store.store_credential("hmac_key", "k\xC3\xA9y-1");
    const std::string file = read_all(store.primary_path());
    // Each file is stored three times, behind a lead byte of 0, 1 and 2, so the two passes give
    // six seeds.
    for (char which : {'\0', '\1', '\2'}) out.push_back(std::string(1, which) + file);
  }
  // Two files written by hand: a value outside the Base64 alphabet and a number beyond a double's
  // range. The lead byte is built with a count because a "\0" literal would convert to an empty
  // string.
  out.push_back(std::string(1, '\0') + R"({"device_token": {"encoding": "base64", "value": "!!"}})");
  out.push_back(std::string(1, '\0') + R"({"hmac_key": 7e999999})");
  return out;
}

std::vector<std::string> texts() {
  // Taken from the endpoint, as text_helpers_fuzz does, so the seeds hold the very host that
  // target looks for after redaction.
  const std::string h = endpoint::_extract_host();
  return {"see https://" + h + "/ws/v1 now",
          "WSS://" + text::to_upper(h) + "/ws/v1",
          "GET /ws Authorization: Bearer abc.def-123 ok",
          R"(msg {"device_token": "abc", "HMAC_KEY":"k1", "Secret" : "s", "other": "v"})",
          "url /ws/v1?device_id=d&key=abc&x=1 HTTP",
          "account DU1234567 and U12 and U98765",
          "2026-12-15T02:59:55Z",
          "2026-12-15T03:05:00+00:00",
          " 12 ",
          "1e3",
          "-.5",
          "1_000",
          "inf",
          "caf\xC3\xA9 a\xC0\xAF b\xED\xA0\x80",
          R"({"a": [1, 2.5, true, null, "x"]})"};
}

std::vector<std::string> prices() {
  const double table[] = {3.22, 1.98, 1.05, 3.00, 4.20, 0.15, 3.25, 4.45, 3.05, 1.025, 0.075, 0.01,
                          0.07, 2.98, 2.975, 3.04, 10.05, 1234.56, 1638.60, 5904.90, 19999.99};
  std::vector<std::string> out;
  std::uint32_t cents = 163860;
  for (double p : table) {
    for (char dir : {'\0', '\1', '\2'}) {
      // Layout: bytes 0-7 the price as a double, byte 8 the direction, bytes 9-12 the cents, then
      // the price as text. memcpy uses the machine's own byte order.
      std::string seed(13, '\0');
      std::memcpy(seed.data(), &p, sizeof p);
      seed[8] = dir;
      std::memcpy(seed.data() + 9, &cents, sizeof cents);
      std::ostringstream text;
      // The stream's default of six significant digits makes the text differ from the double at
      // times: 19999.99 becomes "20000".
      text << p;
      out.push_back(seed + text.str());
    }
    cents += 590490;
  }
  return out;
}

// Works on a connection of its own, outside LocalDB. sqlite3_exec stops at the first failing
// statement, and the caller is not told.
void raw_sql(const std::string& path, const std::string& sql) {
  sqlite3* c = nullptr;
  sqlite3_open(path.c_str(), &c);
  sqlite3_exec(c, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(c);
}

// A database of small pages with a few trades, then the same file damaged in
// the ways the storage tests damage it.
std::vector<std::string> databases(const std::string& scratch) {
  fs::create_directories(scratch);
  const std::string path = scratch + "/local.db";
  // SQLite fixes the page size when the file is first written, so a table is created and dropped
  // to settle it at 512 before LocalDB opens the file.
  raw_sql(path, "PRAGMA page_size=512; CREATE TABLE seed_pages(x); DROP TABLE seed_pages");
  {
    // The inner scope closes the database before the journal mode is changed, which needs the file
    // to itself.
    test::FakeSettings settings;
    VirtualClock clock(VirtualClock::Options{.auto_advance = false, .start_epoch = fuzz::kNow});
    LocalDB db(path, settings, clock);
    for (int i = 0; i < 3; ++i) test::insert_trade_row(db, {{"signal_id", "sig-" + std::to_string(i)}});
    db.create_trade("sig-c", test::signal_record("sig-c"));
    db.wal_checkpoint();
  }
  // Leaving WAL mode puts everything in the one file, so reading local.db alone gives the whole
  // database.
  raw_sql(path, "PRAGMA journal_mode=DELETE");
  const std::string whole = read_all(path);
  std::string page = whole;
  // Overwrites 512 bytes from the middle. With 10 pages that is exactly page 6; with 11 it starts
  // at byte 2816 and spoils halves of two pages.
  for (std::size_t i = page.size() / 2; i < page.size() / 2 + 512 && i < page.size(); ++i) page[i] = '\xA5';
  // The NULL row goes in first, since NOT NULL would refuse it; the stored schema is then
  // rewritten so that the row breaks it. The table name is also invalid UTF-8.
  raw_sql(path,
          "CREATE TABLE \"bad\xff\xfe\"(x); INSERT INTO \"bad\xff\xfe\" VALUES (NULL); PRAGMA writable_schema=ON; "
          "UPDATE sqlite_schema SET sql='CREATE TABLE \"bad\xff\xfe\"(x NOT NULL)' WHERE name='bad\xff\xfe'");
  // The file is read again here for the schema damage, while whole and page were copied before it.
  // The last two are the bare 100-byte SQLite header and bytes that are no database.
  return {whole, page, read_all(path), whole.substr(0, 100), std::string(2048, 'A')};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string target = argv[1];
  const std::string dir = argv[2];
  const std::string scratch = fuzz::scratch_dir();
  std::vector<std::string> seeds;
  if (target == "link_frame_fuzz") seeds = frames();
  else if (target == "signal_validation_fuzz") seeds = signals();
  else if (target == "settings_fuzz") seeds = settings_files();
  else if (target == "credentials_fuzz") seeds = credentials_files(scratch);
  else if (target == "text_helpers_fuzz") seeds = texts();
  else if (target == "tick_rounding_fuzz") seeds = prices();
  else if (target == "damaged_db_fuzz") seeds = databases(scratch + "/db");
  else return 2;
  fs::create_directories(dir);
  // Names follow list order, so a seed inserted midway renumbers those after it. Older files with
  // higher numbers stay in the folder.
  for (std::size_t i = 0; i < seeds.size(); ++i) fuzz::write_file(dir + "/seed-" + std::to_string(i), seeds[i]);
  return 0;
}
