/*
 * Builds a plain-text diagnostic report about the application and can save it to a file.
 * generate_report runs the sections in a fixed order, and each appends lines to one shared list
 * with data from the settings, the broker bridge, the WebSocket client, the trade database or the
 * newest log file. Sections run their reads under guards that turn an exception into a report
 * line, so a missing or failing service does not stop the sections after it. Log lines are masked
 * one by one, and the joined report is redacted once more and reduced to well-formed UTF-8.
 * save_report generates a fresh report and writes it under a name made from the time.
 */
#include "core/diagnostics.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <stdexcept>

#include "common/atomic_file.h"
#include "common/clock.h"
#include "common/logging.h"
#include "common/paths.h"
#include "common/text_format.h"
#include "common/time_util.h"
#include "core/endpoint.h"
#include "core/ib_bridge.h"
#include "core/local_db.h"
#include "core/settings.h"
#include "core/value_read.h"
#include "core/ws_client.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

// Created on first use, so it does not depend on the order in which static objects are
// initialized.
log::Logger& logger() {
  static log::Logger lg = log::get("core.diagnostics");
  return lg;
}

const std::string RULE(60, '=');
constexpr const char* NA = "N/A";

// Drops every byte that is not part of a well-formed UTF-8 sequence.
std::string valid_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const auto b = static_cast<unsigned char>(in[i]);
    size_t len = 0;
    unsigned cp = 0;
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Two-byte forms start at C2 because C0 and C1 could only begin overlong ones. Lead bytes past
    // F4 would lie beyond U+10FFFF. Any other byte leaves len at 0 and is dropped.
    if (b >= 0xC2 && b <= 0xDF) len = 2, cp = b & 0x1F;
    else if (b >= 0xE0 && b <= 0xEF) len = 3, cp = b & 0x0F;
    else if (b >= 0xF0 && b <= 0xF4) len = 4, cp = b & 0x07;
    // A sequence cut off by the end of the input fails here, before the loop could read past it.
    bool ok = len > 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(in[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if (ok && ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
               (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      // Moves on by a single byte, so a good character right after a bad one survives: E2 41 loses
      // E2 and keeps "A".
      ++i;
    }
  }
  return out;
}

// The first `limit` characters (code points) followed by "..." when longer;
// "N/A" when empty. The host is replaced first: a cut through it would leave a
// part that the report's final redaction no longer recognises.
std::string cut(const std::string& raw, size_t limit) {
  const std::string text = endpoint::redact_text(raw);
  if (text.empty()) return NA;
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes are not counted, so the cut below falls on the first byte of a character
    // and does not split one.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Reached when one more character starts after the limit. With limit 3, "abcd" becomes
    // "abc..." while "abc" is returned whole.
    if (chars == limit) return text.substr(0, i) + "...";
    ++chars;
  }
  return text;
}

std::string or_na(std::string text) { return text.empty() ? std::string(NA) : text; }

// A record value as the report writes it: text as itself, other values in
// their Python form, "N/A" for a missing, null or empty value.
std::string cell(const Json& record, const char* key) {
  // The presence test has to come first, since operator[] on a constant JSON object must not be
  // given a missing key.
  if (!record.is_object() || !record.contains(key)) return NA;
  const Json& v = record[key];
  if (v.is_null()) return NA;
  return or_na(text::py_str(v));
}

// Unlike cell, this returns an empty string for a missing or null value, so that callers can
// shorten the text or choose their own placeholder.
std::string text_field(const Json& record, const char* key) {
  if (!record.is_object() || !record.contains(key)) return {};
  return value::text_of(record[key]);
}

// Two decimals with thousands separators, or the raw text of a non-number.
std::string grouped_or_raw(const Json& value) {
  // Numeric text counts as a number too, so "1234.5" is grouped like 1234.5. Null has no number
  // and ends up as empty text.
  if (auto n = value::read_number(value)) return text::grouped(*n, 2);
  return value::text_of(value);
}

// "CALL" gives "C". A missing value gives an empty string, because substr(0, 1) is valid on empty
// text.
std::string right_letter(const Json& trade) {
  std::string right = text_field(trade, "right");
  return right.substr(0, 1);
}

std::string rstrip(std::string text) {
  // Also removes the carriage return that stays on a line when a file with CRLF endings is split
  // at the line feed.
  while (!text.empty() && std::string_view(" \t\r\n\v\f").find(text.back()) != std::string_view::npos)
    text.pop_back();
  return text;
}

// Rethrows to recover the exception's type. The pointer must not be null, which holds for the
// callers here because they pass current_exception() from inside a catch block.
std::string error_text(std::exception_ptr eptr) {
  try {
    std::rethrow_exception(eptr);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Runs one part of the report; a failure becomes `prefix` + its text.
void guarded(std::vector<std::string>& out, const std::string& prefix, const std::function<void()>& part) {
  // Lines the part added before it failed stay in the report, and the error line follows them.
  try {
    part();
  } catch (...) {
    out.push_back(prefix + error_text(std::current_exception()));
  }
}

void heading(std::vector<std::string>& out, const std::string& name) {
  out.emplace_back();
  out.push_back("--- " + name + " ---");
}

// Turns a null service into an exception, so it belongs inside guarded. A null database then
// appears in its section as "DB error: trade database not available".
template <class T>
T& require(T* service, const char* what) {
  if (!service) throw std::runtime_error(std::string(what) + " not available");
  return *service;
}

// The newest "*.log" file of the folder by modification time; empty when none.
std::string current_log_file(const std::string& dir) {
  if (!fs::is_directory(dir)) return {};
  std::string best;
  fs::file_time_type best_time{};
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // The name must end in ".log", so one like "app.log.1" is passed over, as are folders with a
    // matching name.
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".log") != 0 || !entry.is_regular_file()) continue;
    const auto t = entry.last_write_time();
    // With equal times the file met first is kept, and directory iteration promises no particular
    // order.
    if (best.empty() || t > best_time) {
      best = entry.path().string();
      best_time = t;
    }
  }
  return best;
}

// The last `count` lines of a file, read from its end (log files grow large).
std::vector<std::string> tail_lines(const std::string& path, size_t count) {
  // Reads chunks backward from the end until enough line breaks are in the buffer, then splits it
  // and trims the surplus from the front. A file that cannot be opened or read raises an exception
  // for the calling section's guard.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) throw std::runtime_error("cannot read " + path);
  constexpr std::streamoff CHUNK = 64 * 1024;
  std::string buf;
  std::streamoff pos = size;
  // One line break more than lines wanted: the first piece may be cut.
  while (pos > 0 && static_cast<size_t>(std::count(buf.begin(), buf.end(), '\n')) <= count) {
    // The chunk nearest the start of the file may be shorter. A 100 KB file is read as its last 64
    // KB and then the remaining 36 KB.
    const std::streamoff step = std::min(CHUNK, pos);
    pos -= step;
    std::string chunk(static_cast<size_t>(step), '\0');
    in.seekg(pos);
    if (!in.read(chunk.data(), step)) throw std::runtime_error("cannot read " + path);
    // Earlier bytes go in front, which keeps the buffer in file order.
    buf.insert(0, chunk);
  }
  std::vector<std::string> lines;
  size_t start = 0;
  // A final line break adds no empty line: "a\nb\n" gives "a" and "b".
  while (start < buf.size()) {
    size_t nl = buf.find('\n', start);
    if (nl == std::string::npos) nl = buf.size();
    lines.push_back(buf.substr(start, nl - start));
    start = nl + 1;
  }
  // If the start of the file was not reached, the first piece may be half a line. For two wanted
  // lines the buffer then holds at least three breaks, so dropping that piece still leaves two
  // whole lines.
  if (pos > 0 && !lines.empty()) lines.erase(lines.begin());
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
  return lines;
}

std::string utc_stamp(double now, bool file_form) {
  const std::string iso = timeutil::iso_utc(now);  // YYYY-MM-DDTHH:MM:SS.ffffff+00:00
  // The first 26 characters end after the microseconds, which cuts off "+00:00" so that "Z" can
  // take its place.
  if (!file_form) return iso.substr(0, 26) + "Z";
  std::string out;
  // The first 19 characters run up to the seconds. Turning T into an underscore and dropping
  // dashes and colons gives YYYYMMDD_HHMMSS, which suits a file name.
  for (char c : iso.substr(0, 19)) {
    if (c == 'T') out.push_back('_');
    else if (c != '-' && c != ':') out.push_back(c);
  }
  return out;
}

// Masking of a copied log line, in order.
struct LineRule {
  std::regex pattern;
  const char* replacement;
};

// Group 1 keeps the separator, the name and the equals sign, so only the value is replaced:
// "?token=abc&x=1" becomes "?token=***REDACTED***&x=1".
const std::regex& url_query_rule() {
  static const std::regex re(R"(([?&](?:token|device_token|hmac_key|key|secret|api_key)=)[^&\s]+)",
                             std::regex::ECMAScript | std::regex::icase);
  return re;
}

// The patterns are compiled once and applied in list order. A quoted JSON pair keeps its shape,
// while "password: abc" becomes "password=***REDACTED***". An underscore counts as a word
// character for \b, so "token" does not match inside "device_token", which is therefore listed as
// well.
const std::vector<LineRule>& line_rules() {
  static const auto icase = std::regex::ECMAScript | std::regex::icase;
  static const std::vector<LineRule> rules{
      {std::regex(R"rx("(device_token|hmac_key|token|api_key|secret)"\s*:\s*"[^"]*")rx", icase),
       R"("$1": "***REDACTED***")"},
      {std::regex(R"(\b(device_token|token|api_key|secret|password)\s*[=:]\s*\S+)", icase), "$1=***REDACTED***"},
      {std::regex(R"(\b(hmac_key)\s*[=:]\s*\S+)", icase), "$1=***REDACTED***"},
      {std::regex(R"(Authorization:\s+Bearer\s+\S+)", icase), "Authorization: Bearer ***REDACTED***"},
      {std::regex(R"(Bearer\s+[A-Za-z0-9._\-]+)", icase), "Bearer ***REDACTED***"},
  };
  return rules;
}

std::string mask_accounts(const std::string& line) {
  // Matches DU or U followed by at least four digits, as a whole word. "DU1234567" comes out as
  // "DU*****67".
  static const std::regex account(R"(\bDU\d{4,}\b|\bU\d{4,}\b)");
  std::string out;
  size_t last = 0;
  for (auto it = std::sregex_iterator(line.begin(), line.end(), account); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    // Copies the text between the previous match and this one. The masked form depends on each
    // match, so a fixed replacement string would not do.
    out.append(line, last, static_cast<size_t>(m.position()) - last);
    out += Diagnostics::_redact_account(m.str());
    last = static_cast<size_t>(m.position() + m.length());
  }
  // Adds what follows the last match, or the whole line when nothing matched.
  out.append(line, last, std::string::npos);
  return out;
}

}  // namespace

// ------------------------------------------------------------------ masking

std::string Diagnostics::_redact_url(std::string_view url) {
  if (url.empty()) return {};
  return std::regex_replace(std::string(url), url_query_rule(), "$1***REDACTED***");
}

// Runs the host redaction, the line rules, the URL rule and the account masking in turn. The URL
// step still matters after the line rules, since "?key=abc" matches none of them. Values already
// masked come through it unchanged.
std::string Diagnostics::_redact_line(std::string_view line) {
  std::string out = endpoint::redact_text(line);
  for (const auto& rule : line_rules()) out = std::regex_replace(out, rule.pattern, rule.replacement);
  out = _redact_url(out);
  return mask_accounts(out);
}

std::string Diagnostics::_redact_account(std::string_view account) {
  const std::string id = text::trim(account);
  // Four characters or fewer would be shown in full by the two kept at each end, and with fewer
  // the star count would underflow.
  if (id.size() <= 4) return "***";
  return id.substr(0, 2) + std::string(id.size() - 4, '*') + id.substr(id.size() - 2);
}

// Takes real JSON numbers, not numeric text; null, negative and non-finite values give "N/A". 125
// gives "2m 5s", and 3725 gives "1h 2m" with the remaining seconds dropped.
std::string Diagnostics::_fmt_age_seconds(const Json& seconds) {
  if (!seconds.is_number()) return NA;
  const double s = seconds.get<double>();
  if (!std::isfinite(s) || s < 0) return NA;
  if (s < 60) return text::fixed(s, 1) + "s";
  if (s < 3600) {
    const auto whole = static_cast<long long>(s);
    return std::to_string(whole / 60) + "m " + std::to_string(whole % 60) + "s";
  }
  const auto whole = static_cast<long long>(s);
  return std::to_string(whole / 3600) + "h " + std::to_string(whole % 3600 / 60) + "m";
}

// Trims first, so an id made up of blanks reads as "N/A".
std::string Diagnostics::_short_signal_id(std::string_view signal_id) {
  const std::string id = text::trim(signal_id);
  return id.empty() ? std::string(NA) : text::id8(id);
}

// ------------------------------------------------------------------ report

Diagnostics::Diagnostics(IBBridge* ib_bridge, LocalDB* local_db, WebSocketClient* ws_client)
    : Diagnostics(ib_bridge, local_db, ws_client, Options{}) {}

// The service pointers are stored as given and may be null, which the sections check before use.
// The clock is chosen from _opt because options has been moved from, so _opt must be declared
// before _clock in the class.
Diagnostics::Diagnostics(IBBridge* ib_bridge, LocalDB* local_db, WebSocketClient* ws_client, Options options)
    : _ib(ib_bridge),
      _db(local_db),
      _ws(ws_client),
      _opt(std::move(options)),
      _clock(_opt.clock ? *_opt.clock : system_clock()) {}

// Looked up on each call, so the shared settings object is not touched when the options supply a
// reader.
const SettingsReader& Diagnostics::_settings() const {
  return _opt.settings ? *_opt.settings : settings();
}

std::string Diagnostics::generate_report() const {
  Lines out;
  try {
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
  } catch (...) {
    // Only a failure outside every section's own guard (memory) lands here.
    out.push_back("Report error: " + error_text(std::current_exception()));
  }
  // The footer is added outside the try block, so it also closes a report that was broken off by
  // an error.
  out.emplace_back();
  out.push_back(RULE);
  out.push_back("END OF REPORT");

  std::string report;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) report.push_back('\n');
    report += out[i];
  }
  // Error lines and failure reasons can carry the service host too.
  try {
    report = endpoint::redact_text(report);
  } catch (...) {
  }
  // Done last, because names, error messages and service texts could bring in bytes that are not
  // valid UTF-8.
  return valid_utf8(report);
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
    out.push_back("OS: " + (have_uname ? std::string(u.sysname) + " " + u.release + " " + u.version : std::string(NA)));
    out.push_back(std::string("Qt Runtime: ") + qVersion());
    out.push_back("Machine: " + (have_uname ? or_na(u.machine) : std::string(NA)));
    // The zero fill and the size minus one keep a terminator in place even when a long name is cut
    // without one.
    char host[256] = {};
    const bool have_host = ::gethostname(host, sizeof(host) - 1) == 0;
    out.push_back("Hostname: " + (have_host ? or_na(host) : std::string(NA)));
  });
}

void Diagnostics::_application(Lines& out) const {
  heading(out, "APPLICATION");
  guarded(out, "Settings error: ", [&] {
    const SettingsReader& s = _settings();
    // Values are printed in their Python text form exactly as the settings reader returns them,
    // with no normalizing here.
    auto v = [&s](const char* key) { return text::py_str(s.get(key)); };
    out.push_back("Version: " + v("app_version"));
    out.push_back("Trading Mode: " + v("trading_mode"));
    out.push_back("IB Mode: " + v("ib_mode"));
    out.push_back("Kill Switch: " + v("kill_switch"));
    out.push_back("Setup Complete: " + v("setup_complete"));
    out.push_back("Configured IB Port: " + v("ib_port"));
    out.push_back("Configured IB Client ID: " + v("ib_client_id"));
  });
}

void Diagnostics::_connections(Lines& out) const {
  heading(out, "CONNECTIONS");
  // Takes a function instead of a bool so that an exception during the check also reads as
  // "Disconnected". A null service gives the same word.
  auto state = [](const std::function<bool()>& read) {
    try {
      return read() ? "Connected" : "Disconnected";
    } catch (...) {
      return "Disconnected";
    }
  };
  out.push_back(std::string("WebSocket: ") + state([this] { return _ws && _ws->is_connected(); }));
  out.push_back(std::string("IB Gateway: ") + state([this] { return _ib && _ib->connected(); }));
}

void Diagnostics::_websocket_health(Lines& out) const {
  heading(out, "WEBSOCKET HEALTH");
  // Declared outside the guard so that it is still an empty object if the call fails. The report
  // then shows the error line followed by "Not available".
  Json d = Json::object();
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
    // A missing key becomes null, which _fmt_age_seconds prints as "N/A".
    for (const auto& [label, key] : ages) out.push_back(label + _fmt_age_seconds(d.value(key, Json())));
    out.push_back("WS Last Disconnect Reason: " + cell(d, "last_disconnect_reason"));
    out.push_back("WS Last Signal ID: " + _short_signal_id(text_field(d, "last_signal_id")));
    out.push_back("WS Last Signal Age: " + _fmt_age_seconds(d.value("last_signal_age", Json())));
    out.push_back("WS Pending ACK Count: " + cell(d, "pending_ack_count"));
    out.push_back("WS Connection Generation: " + cell(d, "conn_generation"));
  } else {
    out.push_back("WS Diagnostics: Not available");
  }

  // A guard of its own, so the snapshot is still tried when the diagnostics call above has failed.
  guarded(out, "Pending ACK Snapshot Error: ", [&] {
    const std::vector<Json> acks = require(_ws, "WebSocket client").snapshot_pending_acks();
    out.push_back("Pending ACKs (snapshot): " + std::to_string(acks.size()));
    // Leaves the lambda and not the section, so the broker lines below are still written.
    if (acks.empty()) return;
    out.push_back("Pending ACK Preview:");
    // The preview is capped, while the count line above gives the full number.
    for (size_t i = 0; i < acks.size() && i < ACK_PREVIEW_LINES; ++i) {
      const std::string status = text_field(acks[i], "status");
      out.push_back("  " + _short_signal_id(text_field(acks[i], "signal_id")) +
                    " | status=" + (status.empty() ? "?" : status) +
                    " | reason=" + cut(text_field(acks[i], "reason"), 80));
    }
  });

  // Adds no heading, so the broker lines continue the WebSocket section.
  _broker_state(out);
}

void Diagnostics::_broker_state(Lines& out) const {
  guarded(out, "IB State Error: ", [&] {
    // Writes nothing without a connection; the CONNECTIONS section has already reported that
    // state.
    if (!_ib || !_ib->connected()) return;
    out.push_back("IB Port: " + std::to_string(_ib->port()));
    out.push_back("IB Platform: " + or_na(_ib->platform()));
    out.push_back("IB Mode (detected): " + or_na(_ib->mode()));
    const auto account = _ib->get_account_type();
    out.push_back("IB Account: " + (account ? _redact_account(*account) : std::string(NA)));
    // A failure here drops this one line, and the mode check below still runs.
    try {
      out.push_back(std::string("IB Stale: ") + std::string(text::py_bool(_ib->is_stale())));
    } catch (...) {
    }
    // The inner guard labels a failed mode check separately and keeps it from being reported as an
    // IB state error.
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
    const SettingsReader& s = _settings();
    auto v = [&s](const char* key) { return text::py_str(s.get(key)); };
    out.push_back("Quantity: " + v("default_quantity"));
    out.push_back("TP Enabled: " + v("tp_enabled"));
    out.push_back("TP Mode: " + v("tp_mode"));
    out.push_back("TP Value: " + v("tp_value"));
    out.push_back("SL Enabled: " + v("sl_enabled"));
    out.push_back("SL Mode: " + v("sl_mode"));
    out.push_back("SL Value: " + v("sl_value"));
    out.push_back("Premarket TP Enabled (master): " + v("premarket_settings_enabled"));
    // Value and mode are joined without a space, so 5.0 with mode "%" reads "5.0%".
    out.push_back("Premarket TP: " + v("premarket_tp_enabled") + " " + v("premarket_tp_value") +
                  v("premarket_tp_mode"));
    out.push_back("Premarket Dynamic TP: " + v("premarket_dynamic_tp_enabled"));
    out.push_back("Max Daily Trades: " + v("max_daily_trades"));
    out.push_back("Max Open Positions: " + v("max_open_positions"));
    out.push_back("Max Signal Age Sec: " + v("max_signal_age_sec"));
    out.push_back("Max Price Drift %: " + v("max_price_drift_pct"));
    out.push_back("Max Spread: " + v("max_spread"));
  });
}

void Diagnostics::_account_overview(Lines& out) const {
  heading(out, "ACCOUNT OVERVIEW");
  guarded(out, "Account summary error: ", [&] {
    const Json summary = require(_ib, "IB bridge").get_account_summary();
    // Sets the order of the lines. A tag missing from the summary is skipped, with no "N/A" line
    // for it.
    for (const char* tag : {"AvailableFunds", "NetLiquidation", "BuyingPower", "UnrealizedPnL", "RealizedPnL"}) {
      if (!summary.is_object() || !summary.contains(tag)) continue;
      const Json& value = summary[tag];
      // Numbers and numeric texts are written as money; anything else keeps its own text.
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
    // Both queries run before the first line is added, so if either fails the section holds just
    // the error line.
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
    // Repeats the limit already passed to the query, so the section stays within its heading even
    // if more rows come back.
    for (size_t i = 0; i < trades.size() && i < RECENT_TRADE_LINES; ++i) {
      const Json& t = trades[i];
      // Strike and right are written together: 5900 with "CALL" reads "5900C".
      out.push_back("  " + text::id8(text_field(t, "signal_id")) + " | " + cell(t, "symbol") + " " +
                    cell(t, "strike") + right_letter(t) + " | state=" + cell(t, "state") + " | fill=$" +
                    cell(t, "fill_price") + " x" + cell(t, "fill_qty") +
                    " | reject_reason=" + cut(text_field(t, "reject_reason"), 80));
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
    // Unlike the recent trades, the open ones are fetched without a limit and capped here.
    for (size_t i = 0; i < trades.size() && i < OPEN_TRADE_LINES; ++i) {
      const Json& t = trades[i];
      out.push_back("  " + _short_signal_id(text_field(t, "signal_id")) + " | " + cell(t, "symbol") + " " +
                    cell(t, "strike") + right_letter(t) + " | state=" + cell(t, "state") + " | tp=" +
                    cell(t, "tp_price") + " | sl=" + cell(t, "sl_price") +
                    " | note=" + cut(text_field(t, "reject_reason"), 60));
    }
    // The comparison also protects the unsigned subtraction from wrapping. With a cap of 20, 23
    // trades would end in "... and 3 more".
    if (trades.size() > OPEN_TRADE_LINES)
      out.push_back("  ... and " + std::to_string(trades.size() - OPEN_TRADE_LINES) + " more");
  });
}

void Diagnostics::_recent_log(Lines& out) const {
  heading(out, "RECENT LOG (last " + std::to_string(LOG_TAIL_LINES) + " lines)");
  guarded(out, "  Log read error: ", [&] {
    const std::string file = current_log_file(_opt.log_dir.empty() ? log_dir() : _opt.log_dir);
    if (file.empty()) {
      out.push_back("  No log file found");
      return;
    }
    // Read before any line is added, so a failed read leaves the error line alone under the
    // heading.
    const std::vector<std::string> lines = tail_lines(file, LOG_TAIL_LINES);
    out.push_back("Log File: " + file);
    // Invalid bytes are removed before masking. Removed afterwards, they could join pieces that
    // the patterns had seen as separate.
    for (const auto& line : lines) out.push_back("  " + rstrip(_redact_line(valid_utf8(line))));
  });
}

// ------------------------------------------------------------------ save

std::string Diagnostics::save_report(const std::string& directory, std::string* error) const {
  // Shared failure path: logs the reason, copies it out if the caller passed a place for it, and
  // returns the empty string that signals failure.
  auto fail = [&](const std::string& why) {
    MLOG_ERROR(logger(), "Diagnostic report could not be saved: {}", why);
    if (error) *error = why;
    return std::string();
  };
  const std::string dir = directory.empty() ? diagnostics_dir() : directory;
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Tests the error code and not the return value, because create_directories also returns false
  // when the folder already exists.
  if (ec) return fail("cannot create " + dir + ": " + ec.message());
  // The name has a resolution of one second, so two saves within the same second share a path.
  // generate_report reads the clock again for its own "Generated" line, which can therefore be
  // slightly later.
  const std::string path = (fs::path(dir) / ("diagnostic_" + utc_stamp(_clock.now(), true) + ".txt")).string();
  std::string why;
  if (!atomic_write(path, generate_report(), {}, &why)) return fail(why);
  MLOG_INFO(logger(), "Diagnostic report saved: {}", path);
  return path;
}

}  // namespace morvane
