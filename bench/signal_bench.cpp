// The per-signal hot path: signature check and validation steps, the
// de-duplicator, and the tick rounding every order price passes through.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "common/clock.h"
#include "common/logging.h"
#include "common/time_util.h"
#include "foundation/logging_setup.h"
#include "foundation/secret_store_api.h"
#include "foundation/settings.h"
#include "signals/signal_deduplicator.h"
#include "signals/signal_validator.h"
#include "execution/tick_rounder.h"

namespace {

using morvane::Json;

// The settings every validation bench runs with.
Json bench_setting_values() {
  return {{"max_signal_age_sec", 120},
          {"selected_strategies", Json::array({"alpha", "beta"})},
          {"max_daily_trades", 100},
          {"kill_switch", false},
          {"max_open_positions", 30},
          {"symbol_whitelist", Json::array({"SPXW", "SPX"})}};
}

class BenchSettings final : public morvane::SettingsReader {
 public:
  BenchSettings() {
    const Json values = bench_setting_values();
    for (auto it = values.begin(); it != values.end(); ++it) _values.emplace(it.key(), it.value());
  }
  Json get(const std::string& key, const Json& fallback) const override {
    auto it = _values.find(key);
    return it == _values.end() ? fallback : it->second;
  }

 private:
  std::map<std::string, Json> _values;
};

constexpr double kNow = 1'797'303'600.0;  // 2026-12-15 03:00:00 UTC
const std::string kKey = "bench-signal-key-0123456789abcdef";

Json signed_signal() {
  Json s = {{"signal_id", "sig-0001-abcdef-0123456789"},
            {"strategy_id", "alpha"},
            {"symbol", "SPXW"},
            {"instrument_type", "OPT"},
            {"strike", 5850.0},
            {"right", "C"},
            {"expiry", "20261214"},
            {"entry_price", 2.35},
            {"sequence_no", 42},
            {"max_age_sec", 120},
            {"created_at_utc", "2026-12-15T02:59:55.123456+00:00"},
            {"valid_until_utc", "2026-12-15T03:05:00+00:00"},
            {"_received_at_local", kNow - 4.5}};
  s["signature"] = morvane::compute_hmac(s, kKey);
  return s;
}

void validate_in_a_loop(benchmark::State& state, const morvane::SettingsReader& settings, const morvane::Clock& clock) {
  Json signal = signed_signal();
  std::optional<std::string> key = kKey;
  for (auto _ : state) {
    auto r = morvane::validate_signal(signal, settings, clock, true, 3, 12, key);
    if (!r.passed) state.SkipWithError("signal did not pass");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void validate_in_a_loop(benchmark::State& state) {
  BenchSettings settings;
  morvane::VirtualClock clock({.auto_advance = false, .start_epoch = kNow});
  validate_in_a_loop(state, settings, clock);
}

// No handler: the "Validation passed" line is made and goes nowhere.
void BM_ValidateSignal(benchmark::State& state) { validate_in_a_loop(state); }
BENCHMARK(BM_ValidateSignal);

// The same with the program's own log file (and its redaction filter) in a
// folder of its own, the validator's info lines on or off.
void validate_with_log_file(benchmark::State& state, morvane::log::Level validator_level) {
  char templ[] = "/tmp/morvane-bench-log-XXXXXX";
  const std::string dir = mkdtemp(templ);
  morvane::LoggingOptions opt;
  opt.log_dir = dir;
  opt.console = false;
  {
    auto handles = morvane::setup_logging(opt);
    morvane::log::set_level("core.signal_validator", validator_level);
    validate_in_a_loop(state);
    morvane::log::set_level("core.signal_validator", morvane::log::Level::Info);
    morvane::log::remove_all_handlers();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

void BM_ValidateSignalLogFile(benchmark::State& state) { validate_with_log_file(state, morvane::log::Level::Info); }
BENCHMARK(BM_ValidateSignalLogFile);

void BM_ValidateSignalInfoOff(benchmark::State& state) {
  validate_with_log_file(state, morvane::log::Level::Warning);
}
BENCHMARK(BM_ValidateSignalInfoOff);

// The floor under the signature step: HMAC-SHA256 of the same canonical text
// with one reused OpenSSL context.
void BM_HmacFloor(benchmark::State& state) {
  const std::string text = morvane::hmac_signing_text(signed_signal());
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(kKey.data()), kKey.size(), params);
  unsigned char md[EVP_MAX_MD_SIZE];
  for (auto _ : state) {
    size_t len = 0;
    EVP_MAC_init(ctx, nullptr, 0, nullptr);
    EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    EVP_MAC_final(ctx, md, &len, sizeof md);
    benchmark::DoNotOptimize(md);
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HmacFloor);

// The same texts through the one-shot HMAC() call: the digest looked up and a
// fresh context built for every text, as a plain OpenSSL caller does it.
void BM_HmacFloorOneShot(benchmark::State& state) {
  const std::string text = morvane::hmac_signing_text(signed_signal());
  unsigned char md[EVP_MAX_MD_SIZE];
  for (auto _ : state) {
    unsigned len = 0;
    HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()), reinterpret_cast<const unsigned char*>(text.data()),
         text.size(), md, &len);
    benchmark::DoNotOptimize(md);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HmacFloorOneShot);

// A secret store that holds nothing: the settings bench reads no secret.
class NoSecrets final : public morvane::SecretStoreApi {
 public:
  bool store_credential(const std::string&, const std::string&) override { return true; }
  std::optional<std::string> load_credential(const std::string&) override { return std::nullopt; }
  bool delete_credential(const std::string&) override { return false; }
};

// Validation with the program's own settings store behind the reads.
void BM_ValidateSignalSettingsStore(benchmark::State& state) {
  char templ[] = "/tmp/morvane-bench-settings-XXXXXX";
  const std::string dir = mkdtemp(templ);
  {
    NoSecrets secrets;
    morvane::VirtualClock clock({.auto_advance = false, .start_epoch = kNow});
    morvane::Settings settings(dir, secrets, clock);
    settings.set_many(bench_setting_values());
    validate_in_a_loop(state, settings, clock);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_ValidateSignalSettingsStore);

// What the result record alone costs a passing signal: sixteen OK checks
// with their names, made and dropped, and nothing checked.
void BM_ValidationRecordOnly(benchmark::State& state) {
  static const char* const names[] = {
      "hmac_signature",         "duplicate_check_delegated", "sequence_check_delegated", "signal_freshness",
      "valid_until",            "strategy_check",            "ib_connection",            "contract_check_delegated",
      "market_hours_delegated", "price_drift_delegated",     "spread_check_delegated",   "daily_limit",
      "kill_switch",            "max_positions",             "symbol_whitelist",         "sanity_check"};
  for (auto _ : state) {
    morvane::ValidationResult r;
    r.checks.reserve(17);
    for (int step = 0; step < 16; ++step) r.ok(step + 1, names[step]);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidationRecordOnly);

void BM_ValidateSignalBadSignature(benchmark::State& state) {
  BenchSettings settings;
  morvane::VirtualClock clock({.auto_advance = false, .start_epoch = kNow});
  Json signal = signed_signal();
  signal["signature"] = std::string(64, 'a');
  std::optional<std::string> key = kKey;
  for (auto _ : state) benchmark::DoNotOptimize(morvane::validate_signal(signal, settings, clock, true, 3, 12, key));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateSignalBadSignature);

void BM_ComputeHmac(benchmark::State& state) {
  Json signal = signed_signal();
  for (auto _ : state) benchmark::DoNotOptimize(morvane::compute_hmac(signal, kKey));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ComputeHmac);

// New York wall time of an instant, as the sanity step's date and the order
// paths ask for it.
void BM_InMarketZone(benchmark::State& state) {
  double t = kNow;
  for (auto _ : state) {
    benchmark::DoNotOptimize(morvane::timeutil::in_market_zone(t));
    t += 1.0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InMarketZone);

void BM_DeduplicatorNewIds(benchmark::State& state) {
  morvane::VirtualClock clock({.auto_advance = false, .start_epoch = kNow});
  morvane::SignalDeduplicator dedup(clock);
  long n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(dedup.is_duplicate("sig-" + std::to_string(n++)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeduplicatorNewIds);

void BM_RoundToTick(benchmark::State& state) {
  const double prices[] = {0.07, 1.05, 1.98, 2.975, 3.22, 4.45, 10.05, 27.31};
  const char* directions[] = {"up", "down", "nearest"};
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(morvane::round_to_tick(prices[i % 8], directions[i % 3]));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundToTick);

void BM_RoundOnGrid(benchmark::State& state) {
  // On-grid prices log nothing: the common case for exits built from grid fills.
  const double prices[] = {0.05, 1.05, 2.95, 3.00, 4.20, 10.10};
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(morvane::round_tp_price(prices[i++ % 6]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundOnGrid);

void BM_GetTickSize(benchmark::State& state) {
  double p = 2.5;
  for (auto _ : state) {
    benchmark::DoNotOptimize(morvane::get_tick_size(p));
    p = p < 4.0 ? p + 0.01 : 2.5;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetTickSize);

}  // namespace
