/*
 * Builds a plain-text support report and can save it to a file. generate_report runs the sections
 * in a fixed order, each appending its lines to one shared vector that is then joined, redacted
 * and stripped of invalid UTF-8. Apart from the header and the connection states, sections do
 * their reads inside guarded(), so a throwing call becomes an error line and the next section
 * still runs; require() sends a null service down the same path. The small formatters at the top
 * decide how missing values look, and save_report names the file and writes the finished text.
 */
#include "health/diagnostics.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>

#include "common/atomic_file.h"
#include "common/clock.h"
#include "common/logging.h"
#include "common/paths.h"
#include "common/text_format.h"
#include "common/time_util.h"
#include "foundation/endpoint.h"
#include "bridge/ib_bridge.h"
#include "storage/local_db.h"
#include "foundation/settings_api.h"
#include "common/value_read.h"
#include "health/guarded.h"
#include "signals/ws_client.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

// Created on first use, then shared by later calls.
log::Logger& logger() {
  static log::Logger lg = log::get("core.diagnostics");
  return lg;
}

const std::string RULE(60, '=');
constexpr const char* NA = "N/A";

// The first `limit` characters (code points) followed by "..." when longer;
// "N/A" when empty. The host is replaced first: a cut through it would leave a
// part that the report's final redaction no longer recognises.
std::string cut(const std::string& raw, size_t limit) {
  const std::string text = endpoint::redact_text(raw);
  if (text.empty()) return NA;
  // first_chars gives back a leading part of the text, so a smaller byte size is enough to tell
  // that something was cut. With a limit of 80, a 100-letter reason becomes 80 letters plus "...",
  // 83 in all; the dots are not counted in the limit.
  std::string head = text::first_chars(text, limit);
  return head.size() < text.size() ? head + "..." : text;
}

std::string or_na(std::string text) { return text.empty() ? std::string(NA) : text; }

// A record value as the report writes it: text as itself, other values in
// their record text form (True, None, 5.0, ['a']), "N/A" for a missing, null or empty value.
std::string cell(const Json& record, const char* key) {
  // The non-object test comes first, so a record of an unexpected shape prints as N/A instead of
  // throwing in the lookup.
  if (!record.is_object() || !record.contains(key)) return NA;
  const Json& v = record[key];
  if (v.is_null()) return NA;
  return or_na(text::py_str(v));
}

// Unlike cell, gives an empty string for a missing key, so the caller picks the fallback: "?" for
// an ACK status, N/A through cut or short_signal_id.
std::string text_field(const Json& record, const char* key) {
  if (!record.is_object() || !record.contains(key)) return {};
  return value::text_of(record[key]);
}

// Two decimals with thousands separators, or the raw text of a non-number.
std::string grouped_or_raw(const Json& value) {
  if (auto n = value::read_number(value)) return text::grouped(*n, 2);
  return value::text_of(value);
}

// "  ID | SPXW 5800.0C | state=monitoring": the opening of a trade line.
std::string trade_head(const Json& trade, const std::string& id) {
  // Only the first letter of the right is kept, so "CALL" prints as "C" straight after the strike.
  // An empty right adds nothing, as substr(0, 1) is valid on an empty string.
  return "  " + id + " | " + cell(trade, "symbol") + " " + cell(trade, "strike") +
         text_field(trade, "right").substr(0, 1) + " | state=" + cell(trade, "state");
}

// One "Label: value" line per setting, each value in its record text form.
void setting_lines(std::vector<std::string>& out, const SettingsReader& settings,
                   std::initializer_list<std::pair<const char*, const char*>> labels) {
  // Lines are pushed one at a time: if a read throws, the settings before it stay in the report
  // and the rest of this list is skipped.
  for (const auto& [label, key] : labels) out.push_back(label + text::py_str(settings.get(key)));
}

std::string rstrip(std::string text) {
  // Also removes the '\r' that tail_lines leaves on files with CRLF line ends, since it splits on
  // '\n' alone.
  while (!text.empty() && std::string_view(" \t\r\n\v\f").find(text.back()) != std::string_view::npos)
    text.pop_back();
  return text;
}

// Runs one part of the report; a failure becomes `prefix` + its text.
void guarded(std::vector<std::string>& out, const std::string& prefix, const std::function<void()>& part) {
  // Lines the part pushed before it failed are kept, and the error line follows them. Guards can
  // be nested: the innermost one catches, so the outer part carries on.
  if (auto error = health::run_guarded(part)) out.push_back(prefix + *error);
}

void heading(std::vector<std::string>& out, const std::string& name) {
  out.emplace_back();
  out.push_back("--- " + name + " ---");
}

// Turns a null service into an exception, so it must be called inside guarded(). A null database
// then prints as "DB error: trade database not available".
template <class T>
T& require(T* service, const char* what) {
  if (!service) throw std::runtime_error(std::string(what) + " not available");
  return *service;
}

// The newest "*.log" file of the folder by modification time; empty when none.
std::string current_log_file(const std::string& dir) {
  // A missing folder gives the empty result, but an error while walking the folder throws and is
  // left to the guard in _recent_log.
  if (!fs::is_directory(dir)) return {};
  std::string best;
  fs::file_time_type best_time{};
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // The length test must come before compare: for a name under 4 characters, size() - 4 would
    // wrap around and compare would throw. Only names that end in exactly ".log" count, so
    // "app.log.1" is passed over.
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".log") != 0 || !entry.is_regular_file()) continue;
    const auto t = entry.last_write_time();
    // The first match is taken whatever its time, so best_time needs no meaningful start value. On
    // equal times the file met first stays.
    if (best.empty() || t > best_time) {
      best = entry.path().string();
      best_time = t;
    }
  }
  return best;
}

// The last `count` lines of a file, read from its end (log files grow large).
std::vector<std::string> tail_lines(const std::string& path, size_t count) {
  // Binary mode keeps offsets equal to byte positions, which the backward seeks below depend on.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // tellg gives -1 when the stream has failed.
  if (size < 0) throw std::runtime_error("cannot read " + path);
  constexpr std::streamoff CHUNK = 64 * 1024;
  std::string buf;
  std::streamoff pos = size;
  // One line break more than lines wanted: the first piece may be cut. A file
  // of a few giant lines is read no further back than TAIL_LIMIT.
  constexpr std::streamoff TAIL_LIMIT = 4 * 1024 * 1024;
  // Reads backwards in blocks until the buffer holds more than `count` line breaks. For 40 lines
  // it stops once 41 breaks are found, at the file's start, or after 4 MiB, which is 64 blocks.
  while (pos > 0 && size - pos < TAIL_LIMIT &&
         static_cast<size_t>(std::count(buf.begin(), buf.end(), '\n')) <= count) {
    // The last block is shortened to what is left, so pos ends at exactly 0. A 100 KiB file is
    // read as 64 KiB and then 36 KiB.
    const std::streamoff step = std::min(CHUNK, pos);
    pos -= step;
    std::string chunk(static_cast<size_t>(step), '\0');
    // Each block lies before the previous one, while a read moves the position forward, so every
    // pass has to seek again.
    in.seekg(pos);
    // A short read, for example when the file shrank after its size was taken, counts as a
    // failure.
    if (!in.read(chunk.data(), step)) throw std::runtime_error("cannot read " + path);
    // Earlier bytes go in front, so the buffer keeps file order.
    buf.insert(0, chunk);
  }
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < buf.size()) {
    size_t nl = buf.find('\n', start);
    // The last line may lack a line break and then runs to the end of the buffer. When the file
    // does end in one, start equals buf.size() and no empty extra line is added: "a\nb\n" gives
    // "a" and "b".
    if (nl == std::string::npos) nl = buf.size();
    lines.push_back(buf.substr(start, nl - start));
    start = nl + 1;
  }
  // pos above 0 means the start of the file was not reached, so the first piece may be half a
  // line. A lone piece is kept, so one giant line still shows its end.
  if (pos > 0 && lines.size() > 1) lines.erase(lines.begin());
  // Must follow the removal of the cut piece. With 41 breaks and an unfinished last line there are
  // 42 pieces: one is dropped above, one here, and 40 remain.
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
  return lines;
}

std::string utc_stamp(double now, bool file_form) {
  const std::string iso = timeutil::iso_utc(now);  // YYYY-MM-DDTHH:MM:SS.ffffff+00:00
  // The first 26 characters run up to the microseconds, so "+00:00" is replaced by "Z".
  if (!file_form) return iso.substr(0, 26) + "Z";
  std::string out;
  // The first 19 characters end at the seconds: "2024-01-02T03:04:05" becomes "20240102_030405",
  // which has no colons and sorts by time as a file name.
  for (char c : iso.substr(0, 19)) {
    if (c == 'T') out.push_back('_');
    else if (c != '-' && c != ':') out.push_back(c);
  }
  return out;
}

}  // namespace

std::string Diagnostics::fmt_age_seconds(const Json& seconds) {
  if (!seconds.is_number()) return NA;
  const double s = seconds.get<double>();
  // Must come before the comparisons below: NaN fails each of them and would fall through to the
  // hours form.
  if (!std::isfinite(s) || s < 0) return NA;
  if (s < 60) return text::fixed(s, 1) + "s";
  // Whole units in doubles: an absurd age must not overflow an integer.
  auto whole = [](double v) { return text::fixed(std::floor(v), 0); };
  // Units are floored, not rounded: 61.9 gives "1m 1s".
  if (s < 3600) return whole(s / 60) + "m " + whole(std::fmod(s, 60)) + "s";
  // Hours are the largest unit, so 90000 seconds print as "25h 0m". For 3725, fmod leaves 125
  // seconds, which floor to 2 minutes: "1h 2m".
  return whole(s / 3600) + "h " + whole(std::fmod(s, 3600) / 60) + "m";
}

std::string Diagnostics::short_signal_id(std::string_view signal_id) {
  // Trimming first makes an id of blanks only count as empty.
  const std::string id = text::trim(signal_id);
  return id.empty() ? std::string(NA) : text::id8(id);
}

// ------------------------------------------------------------------ report

Diagnostics::Diagnostics(IBBridge* ib_bridge, LocalDB* local_db, WebSocketClient* ws_client,
                         const SettingsReader& settings)
    : Diagnostics(ib_bridge, local_db, ws_client, settings, Options{}) {}

// _clock is bound from _opt, so _opt must stay declared before _clock in the class. The services,
// the settings and a given clock are held without ownership and must outlive this object.
Diagnostics::Diagnostics(IBBridge* ib_bridge, LocalDB* local_db, WebSocketClient* ws_client,
                         const SettingsReader& settings, Options options)
    : _ib(ib_bridge),
      _db(local_db),
      _ws(ws_client),
      _settings(settings),
      _opt(std::move(options)),
      _clock(_opt.clock ? *_opt.clock : system_clock()) {}

std::string Diagnostics::generate_report() const {
  Lines out;
  // Only a failure outside every section's own guard (memory) lands here.
  guarded(out, "Report error: ", [&] {
    // The header has no guard of its own: a throw here or from the clock skips all sections,
    // leaving the error line and the closing lines.
    _header(out, _clock.now());
    _system(out);
    _application(out);
    _connections(out);
    _websocket_health(out);
    _trade_settings(out);
    _account_overview(out);
    _database(out);
    _recent_trades(out);
    _open_trades(out);
    _recent_log(out);
  });
  // Outside the guard, so the closing lines follow even when the sections broke off early.
  out.emplace_back();
  out.push_back(RULE);
  out.push_back("END OF REPORT");

  std::string report;
  for (size_t i = 0; i < out.size(); ++i) {
    // Breaks go between lines only; the report does not end with one.
    if (i) report.push_back('\n');
    report += out[i];
  }
  // Error lines and failure reasons can carry the service host too.
  try {
    report = endpoint::redact_text(report);
  } catch (...) {
    MLOG_WARNING(logger(), "Diagnostics report redaction failed: {}", log::current_exception_text());
  }
  return text::drop_invalid_utf8(report);
}

void Diagnostics::_header(Lines& out, double now) const {
  out.push_back(RULE);
  out.push_back(text::to_upper(APP_NAME) + " DIAGNOSTIC REPORT");
  out.push_back("Generated: " + utc_stamp(now, false));
  out.push_back(RULE);
}

void Diagnostics::_system(Lines& out) const {
  heading(out, "SYSTEM");
  guarded(out, "System error: ", [&] {
    struct utsname u {};
    const bool have_uname = ::uname(&u) == 0;
    // A failed uname still writes its lines, with N/A in place of the values.
    out.push_back("OS: " + (have_uname ? std::string(u.sysname) + " " + u.release + " " + u.version : std::string(NA)));
    out.push_back(std::string("Qt Runtime: ") + qVersion());
    out.push_back("Machine: " + (have_uname ? or_na(u.machine) : std::string(NA)));
    char host[256] = {};
    // The buffer starts zeroed and its last byte is withheld from the call, so the name is
    // terminated even if it was cut to fit.
    const bool have_host = ::gethostname(host, sizeof(host) - 1) == 0;
    out.push_back("Hostname: " + (have_host ? or_na(host) : std::string(NA)));
  });
}

void Diagnostics::_application(Lines& out) const {
  heading(out, "APPLICATION");
  // The keys are read anew for each report, so the lines show the settings as they are at that
  // moment.
  guarded(out, "Settings error: ", [&] {
    setting_lines(out, _settings,
                  {{"Version: ", "app_version"},
                   {"Trading Mode: ", "trading_mode"},
                   {"IB Mode: ", "ib_mode"},
                   {"Kill Switch: ", "kill_switch"},
                   {"Setup Complete: ", "setup_complete"},
                   {"Configured IB Port: ", "ib_port"},
                   {"Configured IB Client ID: ", "ib_client_id"}});
  });
}

void Diagnostics::_connections(Lines& out) const {
  heading(out, "CONNECTIONS");
  // Has its own catch instead of guarded(), so both lines keep the form "label: state". A null
  // service also reads as Disconnected, through the && in the callers.
  auto state = [](const std::function<bool()>& read) {
    try {
      return read() ? "Connected" : "Disconnected";
    } catch (...) {
      // A link whose state cannot be read is reported as down.
      return "Disconnected";
    }
  };
  out.push_back(std::string("WebSocket: ") + state([this] { return _ws && _ws->is_connected(); }));
  out.push_back(std::string("IB Gateway: ") + state([this] { return _ib && _ib->connected(); }));
}

void Diagnostics::_websocket_health(Lines& out) const {
  heading(out, "WEBSOCKET HEALTH");
  Json d = Json::object();
  // On failure d stays an empty object, so the error line is followed by "WS Diagnostics: Not
  // available".
  guarded(out, "WS Diagnostics Error: ", [&] { d = require(_ws, "WebSocket client").get_diagnostics(); });
  if (d.is_object() && !d.empty()) {
    out.push_back("WS Running: " + cell(d, "running"));
    out.push_back("WS Connected: " + cell(d, "connected"));
    out.push_back("WS Phase: " + cell(d, "phase"));
    out.push_back("WS Fatal Error: " + cell(d, "fatal_error"));
    out.push_back("WS Fatal Reason: " + cell(d, "fatal_reason"));
    const std::pair<const char*, const char*> ages[] = {
        {"WS Last Connect Attempt Age: ", "last_connect_attempt_age"},
        {"WS Last Connected Age: ", "last_connected_age"},
        {"WS Last Welcome Age: ", "last_welcome_age"},
        {"WS Last RX Age: ", "last_rx_age"},
        {"WS Last Heartbeat Age: ", "last_heartbeat_age"},
        {"WS Last Disconnect Age: ", "last_disconnect_age"},
    };
    // A key that is missing yields null here, which fmt_age_seconds prints as N/A.
    for (const auto& [label, key] : ages) out.push_back(label + fmt_age_seconds(d.value(key, Json())));
    out.push_back("WS Last Disconnect Reason: " + cell(d, "last_disconnect_reason"));
    out.push_back("WS Last Signal ID: " + short_signal_id(text_field(d, "last_signal_id")));
    out.push_back("WS Last Signal Age: " + fmt_age_seconds(d.value("last_signal_age", Json())));
    out.push_back("WS Pending ACK Count: " + cell(d, "pending_ack_count"));
    out.push_back("WS Connection Generation: " + cell(d, "conn_generation"));
  } else {
    out.push_back("WS Diagnostics: Not available");
  }

  // Guarded separately from the block above, so the snapshot is tried even when get_diagnostics
  // failed.
  guarded(out, "Pending ACK Snapshot Error: ", [&] {
    const std::vector<Json> acks = require(_ws, "WebSocket client").snapshot_pending_acks();
    // This count and the preview come from one snapshot and agree with each other. "WS Pending ACK
    // Count" comes from an earlier call and can differ if ACKs moved in between.
    out.push_back("Pending ACKs (snapshot): " + std::to_string(acks.size()));
    // Leaves only the lambda; the broker lines are still written.
    if (acks.empty()) return;
    out.push_back("Pending ACK Preview:");
    for (size_t i = 0; i < acks.size() && i < ACK_PREVIEW_LINES; ++i) {
      const std::string status = text_field(acks[i], "status");
      out.push_back("  " + short_signal_id(text_field(acks[i], "signal_id")) +
                    " | status=" + (status.empty() ? "?" : status) +
                    " | reason=" + cut(text_field(acks[i], "reason"), 80));
    }
  });

  // The broker lines have no heading of their own and appear under WEBSOCKET HEALTH.
  _broker_state(out);
}

void Diagnostics::_broker_state(Lines& out) const {
  guarded(out, "IB State Error: ", [&] {
    // Writes nothing when there is no live link: the CONNECTIONS section already shows that as
    // Disconnected.
    if (!_ib || !_ib->connected()) return;
    out.push_back("IB Port: " + std::to_string(_ib->port()));
    out.push_back("IB Platform: " + or_na(_ib->platform()));
    out.push_back("IB Mode (detected): " + or_na(_ib->mode()));
    const auto account = _ib->get_account_type();
    out.push_back("IB Account: " + (account ? redact_account(*account) : std::string(NA)));
    try {
      out.push_back(std::string("IB Stale: ") + std::string(text::py_bool(_ib->is_stale())));
    } catch (...) {
      // The line is left out when the bridge cannot answer.
    }
    // An inner guard, so a failed mode check gets its own prefix instead of "IB State Error".
    guarded(out, "Mode Check Error: ", [&] {
      const Json m = _ib->check_mode_match();
      out.push_back("Mode Match: " + cell(m, "match"));
      out.push_back("Mode Detail: app=" + cell(m, "app_mode") + " | ib=" + cell(m, "ib_mode") +
                    " | port=" + cell(m, "port_mode"));
    });
  });
}

void Diagnostics::_trade_settings(Lines& out) const {
  heading(out, "TRADE SETTINGS");
  guarded(out, "Settings error: ", [&] {
    const SettingsReader& s = _settings;
    setting_lines(out, s,
                  {{"Quantity: ", "default_quantity"},
                   {"TP Enabled: ", "tp_enabled"},
                   {"TP Mode: ", "tp_mode"},
                   {"TP Value: ", "tp_value"},
                   {"SL Enabled: ", "sl_enabled"},
                   {"SL Mode: ", "sl_mode"},
                   {"SL Value: ", "sl_value"},
                   {"Premarket TP Enabled (master): ", "premarket_settings_enabled"}});
    // Joins three settings on one line with no space between value and mode: True, 20 and "x"
    // would print as "Premarket TP: True 20x".
    auto v = [&s](const char* key) { return text::py_str(s.get(key)); };
    out.push_back("Premarket TP: " + v("premarket_tp_enabled") + " " + v("premarket_tp_value") +
                  v("premarket_tp_mode"));
    setting_lines(out, s,
                  {{"Premarket Dynamic TP: ", "premarket_dynamic_tp_enabled"},
                   {"Max Daily Trades: ", "max_daily_trades"},
                   {"Max Open Positions: ", "max_open_positions"},
                   {"Max Signal Age Sec: ", "max_signal_age_sec"},
                   {"Max Price Drift %: ", "max_price_drift_pct"},
                   {"Max Spread: ", "max_spread"}});
  });
}

void Diagnostics::_account_overview(Lines& out) const {
  heading(out, "ACCOUNT OVERVIEW");
  guarded(out, "Account summary error: ", [&] {
    // A bridge that returns no summary gives a heading without lines, while a null bridge gives an
    // error line.
    const Json summary = require(_ib, "IB bridge").get_account_summary().value_or(Json::object());
    for (const char* tag : {"AvailableFunds", "NetLiquidation", "BuyingPower", "UnrealizedPnL", "RealizedPnL"}) {
      // Tags the summary lacks are skipped, not shown as N/A, so the number of lines varies.
      if (!summary.is_object() || !summary.contains(tag)) continue;
      const Json& value = summary[tag];
      if (auto n = value::read_number(value))
        out.push_back(std::string(tag) + ": " + text::money(*n));
      else
        out.push_back(std::string(tag) + ": " + value::text_of(value));
    }
  });
}

void Diagnostics::_database(Lines& out) const {
  heading(out, "DATABASE");
  guarded(out, "DB error: ", [&] {
    LocalDB& db = require(_db, "trade database");
    // Both reads happen before the first line is pushed, so if either throws the section holds
    // only the error line.
    const Json stats = db.get_stats();
    const int open = db.count_open_positions();
    out.push_back("Today's signals: " + cell(stats, "today_signals"));
    out.push_back("Today's trades: " + cell(stats, "today_trades"));
    out.push_back("Open positions: " + std::to_string(open));
    out.push_back("Today's P&L: $" + grouped_or_raw(stats.value("today_pnl", Json())));
  });
}

void Diagnostics::_recent_trades(Lines& out) const {
  heading(out, "RECENT TRADES (last " + std::to_string(RECENT_TRADE_LINES) + ")");
  guarded(out, "  Error: ", [&] {
    const LocalDB::Rows trades = require(_db, "trade database").get_recent_trades(RECENT_TRADE_LINES);
    if (trades.empty()) {
      out.push_back("  No recent trades");
      return;
    }
    // The limit is checked again here, so the section keeps its size even if the query returns
    // more rows than asked for.
    for (size_t i = 0; i < trades.size() && i < RECENT_TRADE_LINES; ++i) {
      const Json& t = trades[i];
      out.push_back(trade_head(t, text::id8(text_field(t, "signal_id"))) + " | fill=$" + cell(t, "fill_price") +
                    " x" + cell(t, "fill_qty") + " | reject_reason=" + cut(text_field(t, "reject_reason"), 80));
    }
  });
}

void Diagnostics::_open_trades(Lines& out) const {
  heading(out, "OPEN TRADES SNAPSHOT");
  guarded(out, "  Open trades error: ", [&] {
    const LocalDB::Rows trades = require(_db, "trade database").get_open_trades();
    if (trades.empty()) {
      out.push_back("  No open trades");
      return;
    }
    // Shows the first 10 rows in the order the database returns them; with 13 open trades the
    // closing line reads "... and 3 more".
    for (size_t i = 0; i < trades.size() && i < OPEN_TRADE_LINES; ++i) {
      const Json& t = trades[i];
      out.push_back(trade_head(t, short_signal_id(text_field(t, "signal_id"))) + " | tp=" + cell(t, "tp_price") +
                    " | sl=" + cell(t, "sl_price") + " | note=" + cut(text_field(t, "reject_reason"), 60));
    }
    if (trades.size() > OPEN_TRADE_LINES)
      out.push_back("  ... and " + std::to_string(trades.size() - OPEN_TRADE_LINES) + " more");
  });
}

void Diagnostics::_recent_log(Lines& out) const {
  heading(out, "RECENT LOG (last " + std::to_string(LOG_TAIL_LINES) + " lines)");
  guarded(out, "  Log read error: ", [&] {
    // A folder given in the options wins over the default one.
    const std::string file = current_log_file(_opt.log_dir.empty() ? log_dir() : _opt.log_dir);
    if (file.empty()) {
      out.push_back("  No log file found");
      return;
    }
    // Read before the file name is pushed, so a failed read leaves only the error line.
    const std::vector<std::string> lines = tail_lines(file, LOG_TAIL_LINES);
    out.push_back("Log File: " + file);
    // Invalid bytes must go before masking: a stray byte inside a key word would hide it from the
    // scanners, and dropping it later would put the word back together beside its unmasked value.
    for (const auto& line : lines) out.push_back("  " + rstrip(redact_line(text::drop_invalid_utf8(line))));
  });
}

// ------------------------------------------------------------------ save

std::string Diagnostics::save_report(const std::string& directory, std::string* error) const {
  // Shared exit for failures: logs the reason, hands it to the caller if a pointer was given, and
  // returns the empty path that signals failure. On success `error` is left untouched.
  auto fail = [&](const std::string& why) {
    MLOG_ERROR(logger(), "Diagnostic report could not be saved: {}", why);
    if (error) *error = why;
    return std::string();
  };
  const std::string dir = directory.empty() ? diagnostics_dir() : directory;
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Only ec decides here: create_directories also returns false for a folder that already exists,
  // and that is no error.
  if (ec) return fail("cannot create " + dir + ": " + ec.message());
  // The name has a resolution of one second, so two saves within the same second get the same
  // path. generate_report reads the clock again, so the header time can be slightly later than the
  // name.
  const std::string path = (fs::path(dir) / ("diagnostic_" + utc_stamp(_clock.now(), true) + ".txt")).string();
  std::string why;
  if (!atomic_write(path, generate_report(), {}, &why)) return fail(why);
  MLOG_INFO(logger(), "Diagnostic report saved: {}", path);
  return path;
}

}  // namespace morvane
