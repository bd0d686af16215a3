/*
 * Settles which broker account and which connection to use when several are on offer. Both paths
 * clean and sort the offered list first, take a lone entry outright, fall back to the saved choice
 * if it is still on offer, and otherwise return nothing so that the user must choose. The select
 * methods and save_selection update the selected account and port held in memory, while the needs
 * methods only read the settings and answer whether a choice is open. A user's choice is stored
 * through save_selection.
 */
#include "bridge/account_selector.h"
#include "bridge/trading_mode.h"

#include <algorithm>
#include <cctype>

#include "common/logging.h"
#include "common/text_format.h"
#include "foundation/settings_api.h"
#include "common/value_read.h"

namespace morvane {

namespace {

log::Logger& logger() {
  static log::Logger lg = log::get("core.account_selector");
  return lg;
}

// Text for the log line only, such as [(4002, ..., ...), (7497, ..., ...)].
std::string connections_repr(const std::vector<IbConnection>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += "(" + std::to_string(list[i].port) + ", " + text::py_repr(list[i].platform) + ", " +
           text::py_repr(list[i].mode) + ")";
  }
  return out + "]";
}

// Title case: a letter after a non-letter is upper case, every other letter
// lower ("paper trading" -> "Paper Trading").
std::string title_case(const std::string& s) {
  std::string out;
  bool prev_letter = false;
  for (char ch : s) {
    // The character functions are undefined for negative values, so bytes above 127 must go
    // through unsigned char first.
    auto c = static_cast<unsigned char>(ch);
    bool letter = std::isalpha(c) != 0;
    out += letter ? static_cast<char>(prev_letter ? std::tolower(c) : std::toupper(c)) : ch;
    prev_letter = letter;
  }
  return out;
}

// Anything that does not read as a whole number becomes 0, which the selector treats as no port.
int whole_or_zero(const Json& value) {
  auto n = value::read_whole(value);
  return n ? static_cast<int>(*n) : 0;
}

}  // namespace

// The saved values are read through _settings, so that member must stay declared before the two it
// initializes.
AccountSelector::AccountSelector(SettingsStore& settings)
    : _settings(settings), _selected_account(_saved_account()), _selected_port(_saved_port()) {}

std::string AccountSelector::_saved_account() const {
  return text::trim(value::text_of(_settings.get("ib_selected_account", "")));
}

int AccountSelector::_saved_port() const { return whole_or_zero(_settings.get("ib_port", 0)); }

std::vector<std::string> AccountSelector::normalize_accounts(const std::vector<std::string>& accounts) {
  std::vector<std::string> out;
  for (const auto& a : accounts) {
    std::string t = text::trim(a);
    // Comparing after the trim makes " A1" and "A1" one account.
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(t);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<IbConnection> AccountSelector::normalize_connections(const Json& connections) {
  std::vector<IbConnection> out;
  if (!connections.is_array()) return out;
  for (const auto& item : connections) {
    if (!item.is_array() || item.size() != 3) continue;
    auto port = value::read_whole(item[0]);
    // The empty check must come first, since the port is dereferenced right after it.
    if (!port || *port <= 0) continue;
    IbConnection c{static_cast<int>(*port), text::to_lower(text::trim(value::text_of(item[1]))),
                   text::to_lower(text::trim(value::text_of(item[2])))};
    // Repeats are found on cleaned values, so [7497, "TWS", "Paper"] and [7497, "tws ", "paper"]
    // give one entry.
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  }
  std::sort(out.begin(), out.end(), [](const IbConnection& a, const IbConnection& b) {
    return std::tie(a.port, a.platform, a.mode) < std::tie(b.port, b.platform, b.mode);
  });
  return out;
}

AccountChoice AccountSelector::choose_account(const std::vector<std::string>& accounts, const std::string& saved) {
  auto list = normalize_accounts(accounts);
  AccountChoice out;
  if (list.empty()) {
    MLOG_WARNING(logger(), "No IB accounts detected");
    return out;
  }
  // A lone account wins even over a different saved one, and `remember` then has select_account
  // overwrite that saved value.
  if (list.size() == 1) {
    out.account = list.front();
    out.remember = true;
    MLOG_INFO(logger(), "Single account detected: {}", out.account);
    return out;
  }
  std::string chosen = text::trim(saved);
  // The match is exact and case-sensitive against trimmed ids.
  if (!chosen.empty() && std::find(list.begin(), list.end(), chosen) != list.end()) {
    out.account = chosen;
    MLOG_INFO(logger(), "Using saved account selection: {}", chosen);
    return out;
  }
  MLOG_INFO(logger(), "Multiple accounts found: {}. Selection needed.", text::py_repr(Json(list)));
  out.needs_selection = true;
  return out;
}

std::string AccountSelector::select_account(const std::vector<std::string>& accounts) {
  AccountChoice choice = choose_account(accounts, _saved_account());
  _selected_account = choice.account;
  // With no accounts or an open choice the stored account stays as it was, so it is found again
  // once the broker offers it.
  if (choice.remember) _settings.set("ib_selected_account", _selected_account);
  return _selected_account;
}

bool AccountSelector::needs_account_selection(const std::vector<std::string>& accounts) const {
  auto list = normalize_accounts(accounts);
  // False for an empty list too, so false does not mean that an account is available.
  if (list.size() <= 1) return false;
  std::string saved = _saved_account();
  return saved.empty() || std::find(list.begin(), list.end(), saved) == list.end();
}

std::optional<IbConnection> AccountSelector::select_connection(const Json& connections) {
  auto list = normalize_connections(connections);
  if (list.empty()) {
    _selected_port = 0;
    MLOG_WARNING(logger(), "No IB connections detected");
    return std::nullopt;
  }
  if (list.size() == 1) {
    // Unlike a lone account, a lone connection is not written to the settings.
    _selected_port = list.front().port;
    return list.front();
  }
  int saved = _saved_port();
  if (saved > 0) {
    // Only the port is compared. If two entries share it, the sort order decides: "gateway" comes
    // before "tws".
    auto it = std::find_if(list.begin(), list.end(), [&](const IbConnection& c) { return c.port == saved; });
    if (it != list.end()) {
      _selected_port = it->port;
      MLOG_INFO(logger(), "Using saved connection: port {}", saved);
      return *it;
    }
  }
  MLOG_INFO(logger(), "Multiple IB connections found: {}. Selection needed.", connections_repr(list));
  // Clears any earlier port, so selected_port() does not report one while the choice is open.
  _selected_port = 0;
  return std::nullopt;
}

bool AccountSelector::needs_connection_selection(const Json& connections) const {
  auto list = normalize_connections(connections);
  if (list.size() <= 1) return false;
  int saved = _saved_port();
  // A saved port of 0 needs no check of its own, because normalized ports are above 0 and cannot
  // match it.
  return std::none_of(list.begin(), list.end(), [&](const IbConnection& c) { return c.port == saved; });
}

// An argument left out keeps its stored value. A blank account or an unreadable port is stored as
// empty or 0, which clears the saved choice.
void AccountSelector::save_selection(const std::optional<std::string>& account, const std::optional<Json>& port) {
  if (!account && !port) return;
  Json updates = Json::object();
  if (account) {
    _selected_account = text::trim(*account);
    updates["ib_selected_account"] = _selected_account;
  }
  if (port) {
    _selected_port = whole_or_zero(*port);
    updates["ib_port"] = _selected_port;
  }
  _settings.set_many(updates);
  MLOG_INFO(logger(), "Saved IB selection: account={}, port={}", _selected_account, _selected_port);
}

std::string AccountSelector::get_account_display(const std::string& account) {
  std::string id = text::trim(account);
  if (id.empty()) return "Unknown Account";
  std::string mode = mode_for_account(id);
  if (mode == "paper") return id + " (Paper)";
  if (mode == "live") return id + " (Live)";
  return id;
}

// Port 4002 with "gateway" and "paper" gives "IB Gateway (Paper) — port 4002"; an unlisted
// platform is shown in upper case.
std::string AccountSelector::get_connection_display(const Json& port, const std::string& platform,
                                                    const std::string& mode) {
  std::string p = text::trim(platform);
  std::string lower = text::to_lower(p);
  std::string platform_name = lower == "gateway" ? "IB Gateway"
                              : lower == "tws"   ? "TWS"
                              : p.empty()        ? "Unknown"
                                                 : text::to_upper(p);
  std::string m = text::trim(mode);
  std::string mode_name = m.empty() ? "Unknown" : title_case(m);
  return platform_name + " (" + mode_name + ") — port " + std::to_string(whole_or_zero(port));
}

}  // namespace morvane
