// The per-signal hot path: signature check and validation steps, the
// de-duplicator, and the tick rounding every order price passes through.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "broker/real_rate_clock.h"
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

// A varied set of signals as the service sends them: ids, strategies,
// symbols, strikes, rights, prices, expiries, ages and lifetimes all differ,
// so no step sees the same text twice in a row. Each is signed and fresh for
// a run of a minute or more on a clock that starts at kNow.
std::vector<Json> varied_signals() {
  static const char* const expiries[] = {"20261214", "20261215", "20261216", "20261218"};
  std::vector<Json> out;
  for (int i = 0; i < 256; ++i) {
    char id[48];
    std::snprintf(id, sizeof id, "sig-%04d-%06x-%010d", i, (0x9e3779u * static_cast<unsigned>(i + 1)) & 0xffffffu, 7919 * i);
    const double created = kNow - 1.0 - (i * 37 % 30) - (i * 104729 % 1000000) / 1e6;
    Json s = {{"signal_id", id},
              {"strategy_id", i % 3 ? "alpha" : "beta"},
              {"symbol", i % 4 ? "SPXW" : "SPX"},
              {"instrument_type", "OPT"},
              {"strike", 5600.0 + 5.0 * (i * 13 % 120)},
              {"right", i % 2 ? "P" : "C"},
              {"expiry", expiries[i % 4]},
              {"entry_price", 0.05 * (10 + i * 7 % 190)},
              {"sequence_no", 1000 + i},
              {"max_age_sec", 90 + i % 31},
              {"created_at_utc", morvane::timeutil::iso_utc(created)},
              {"valid_until_utc", morvane::timeutil::iso_utc(kNow + 300.0 + i % 300)},
              {"_received_at_local", created + 0.002}};
    s["signature"] = morvane::compute_hmac(s, kKey);
    out.push_back(std::move(s));
  }
  return out;
}

// The varied signals in turn, on a clock that moves at the host's own rate.
void validate_in_a_loop(benchmark::State& state, const morvane::SettingsReader& settings, const morvane::Clock& clock) {
  const std::vector<Json> signals = varied_signals();
  std::optional<std::string> key = kKey;
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = morvane::validate_signal(signals[i++ % signals.size()], settings, clock, true, 3, 12, key);
    if (!r.passed) {
      state.SkipWithError(("signal did not pass: " + r.reject_reason.value_or("")).c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void validate_in_a_loop(benchmark::State& state) {
  BenchSettings settings;
  morvane::broker::RealRateClock clock(kNow);
  validate_in_a_loop(state, settings, clock);
}

// The program's own log file (and its redaction filter) in a folder of its
// own while `run` runs, the validator's info lines at `validator_level`.
template <class Run>
void with_log_file(morvane::log::Level validator_level, Run run) {
  char templ[] = "/tmp/morvane-bench-log-XXXXXX";
  const std::string dir = mkdtemp(templ);
  morvane::LoggingOptions opt;
  opt.log_dir = dir;
  opt.console = false;
  {
    auto handles = morvane::setup_logging(opt);
    morvane::log::set_level("core.signal_validator", validator_level);
    run();
    morvane::log::set_level("core.signal_validator", morvane::log::Level::Info);
    morvane::log::remove_all_handlers();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// /0: no handler, the "Validation passed" line is made and goes nowhere.
// /1: the same signals with the log file written. Run side by side, the two
// show what the log file costs a signal.
void BM_ValidateSignal(benchmark::State& state) {
  if (state.range(0) == 0)
    validate_in_a_loop(state);
  else
    with_log_file(morvane::log::Level::Info, [&] { validate_in_a_loop(state); });
}
BENCHMARK(BM_ValidateSignal)->ArgName("log_file")->Arg(0)->Arg(1);

// One INFO line of the validator's size alone, the way the validator writes
// it: /0 with no handler (made and dropped), /1 into the log file. The
// difference is what the file costs a line, without the validation around it.
void BM_LogLine(benchmark::State& state) {
  auto run = [&] {
    static morvane::log::Logger lg = morvane::log::get("core.bench_line");
    std::size_t n = 0;
    for (auto _ : state) {
      MLOG_INFO(lg, "Validation passed: {}/16 checks OK, {} warnings", 16, n % 3);
      ++n;
    }
    state.SetItemsProcessed(state.iterations());
  };
  if (state.range(0) == 0)
    run();
  else
    with_log_file(morvane::log::Level::Info, run);
}
BENCHMARK(BM_LogLine)->ArgName("log_file")->Arg(0)->Arg(1);

// The log file open but the validator's info lines off.
void BM_ValidateSignalInfoOff(benchmark::State& state) {
  with_log_file(morvane::log::Level::Warning, [&] { validate_in_a_loop(state); });
}
BENCHMARK(BM_ValidateSignalInfoOff);

// The signing texts of the varied signals, made once.
std::vector<std::string> varied_signing_texts() {
  std::vector<std::string> texts;
  for (const Json& s : varied_signals()) texts.push_back(morvane::hmac_signing_text(s));
  return texts;
}

// The floor under the signature step: HMAC-SHA256 of the varied signals'
// canonical texts with one reused OpenSSL context.
void BM_HmacFloor(benchmark::State& state) {
  const std::vector<std::string> texts = varied_signing_texts();
  std::size_t i = 0;
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(kKey.data()), kKey.size(), params);
  unsigned char md[EVP_MAX_MD_SIZE];
  for (auto _ : state) {
    size_t len = 0;
    const std::string& text = texts[i++ % texts.size()];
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
  const std::vector<std::string> texts = varied_signing_texts();
  std::size_t i = 0;
  unsigned char md[EVP_MAX_MD_SIZE];
  for (auto _ : state) {
    unsigned len = 0;
    const std::string& text = texts[i++ % texts.size()];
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
    morvane::broker::RealRateClock clock(kNow);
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
