#pragma once
// Which of the broker's managed accounts the primary bridge uses when the
// login offers several, remembering the choice in `ib_selected_account`. The
// bridge itself takes only choose_account, on the settings it read before the
// connect.
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace morvane {

class SettingsStore;

// One broker connection: (port, platform, mode).
struct IbConnection {
  int port = 0;
  std::string platform;
  std::string mode;
  bool operator==(const IbConnection& o) const { return port == o.port && platform == o.platform && mode == o.mode; }
};

// One account decision over the broker's list and the remembered choice.
struct AccountChoice {
  std::string account;          // empty when the user must choose
  bool needs_selection = false;
  bool remember = false;        // the list came down to one account: store it
};

class AccountSelector {
 public:
  explicit AccountSelector(SettingsStore& settings);

  // The account to use, or empty when the user must choose.
  std::string select_account(const std::vector<std::string>& accounts);
  bool needs_account_selection(const std::vector<std::string>& accounts) const;
  // select_account without the settings: `saved` is `ib_selected_account`.
  // Touches no store, so the broker thread may use it.
  static AccountChoice choose_account(const std::vector<std::string>& accounts, const std::string& saved);

  // `connections`: a list of [port, platform, mode] triples.
  std::optional<IbConnection> select_connection(const Json& connections);
  bool needs_connection_selection(const Json& connections) const;

  // Stores what is given in one settings write; nothing given does nothing.
  void save_selection(const std::optional<std::string>& account, const std::optional<Json>& port);

  static std::string get_account_display(const std::string& account);
  static std::string get_connection_display(const Json& port, const std::string& platform, const std::string& mode);

  // Trimmed, empties and repeats dropped (first occurrence counts), sorted.
  static std::vector<std::string> normalize_accounts(const std::vector<std::string>& accounts);
  // Triples of three members with a whole port above 0; platform and mode
  // trimmed and lower-cased; repeats dropped; sorted by port, platform, mode.
  static std::vector<IbConnection> normalize_connections(const Json& connections);

  const std::string& selected_account() const { return _selected_account; }
  int selected_port() const { return _selected_port; }

 private:
  std::string _saved_account() const;
  int _saved_port() const;

  SettingsStore& _settings;
  std::string _selected_account;
  int _selected_port = 0;
};

}  // namespace morvane
