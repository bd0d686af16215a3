#pragma once
// The vocabulary of the user's settings: the settings files, the keys with a
// default (in their fixed order), the secret keys, and the rules that turn any
// stored or given value of a key into a value of a stable type and range.
// Plain functions without state; the settings store applies them on every
// load, save, read and write.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/paths.h"

namespace morvane {

inline constexpr const char* SETTINGS_FILE_NAME = "settings.json";
inline constexpr const char* SETTINGS_BAK_FILE_NAME = "settings.json.bak";

// <data folder>/settings.json and its backup beside it.
std::string settings_file();
std::string settings_bak_file();

// Keys whose values live in the secret store and never in the settings file.
inline constexpr std::array<std::string_view, 3> SECURE_KEYS{"device_token", "hmac_key", "remote_api_token"};
// The service address is not a user setting; a settings map never keeps these.
inline constexpr std::array<std::string_view, 2> HIDDEN_SERVER_KEYS{"server_url", "server_host"};

template <size_t N>
bool key_in(const std::array<std::string_view, N>& keys, std::string_view key) {
  for (auto k : keys)
    if (k == key) return true;
  return false;
}

inline bool is_secure_key(std::string_view key) { return key_in(SECURE_KEYS, key); }

// The keys with a default, each with its default value, in their fixed order.
const Json& defaults();
bool is_default_key(std::string_view key);

// The fields of one strategy's override record (a value of `strategy_settings`),
// with the record's own defaults, in their fixed order.
const Json& strategy_override_defaults();

namespace config {

// Truth: words "1" "true" "yes" "on" / "0" "false" "no" "off" "" (trimmed, any
// case); other non-empty text true; null the default; anything else its truth value.
bool to_bool(const Json& value, bool fallback = false);

// The whole numbers a form field offers for a key, one range for the setup
// wizard and the settings dialog alike. It lies inside the key's stored rule,
// which may allow more: the store's default of max_open_positions, 30, shows
// as 20. std::out_of_range for a key without such a field.
struct FieldRange {
  int lo;
  int hi;
};
FieldRange field_range(std::string_view key);

// Whole: read as a real and cut toward zero, else the default; then the bounds.
// A value outside the 64-bit range counts as unreadable.
long long to_int(const Json& value, long long fallback, std::optional<long long> minimum = std::nullopt,
                 std::optional<long long> maximum = std::nullopt);

// Number: read as a real, else the default; then the bounds (not-a-number ends
// at the minimum). A result the bounds leave non-finite gives the default, so
// the settings file stays valid JSON.
double to_float(const Json& value, double fallback, std::optional<double> minimum = std::nullopt,
                std::optional<double> maximum = std::nullopt);

// Text: null gives the default, anything else its text form.
std::string to_str(const Json& value, std::string_view fallback = "");

// List of texts: elements (or comma-separated parts of a text) trimmed, empty
// ones dropped; blank text and anything else give a copy of the default.
Json to_list_of_str(const Json& value, const Json& fallback = Json::array());

// "%" or "$" after trimming, else "%".
std::string to_mode(const Json& value);

}  // namespace config

// The rule of one key; a key outside the defaults table comes back unchanged.
Json normalize_key_value(std::string_view key, const Json& value);

// A complete settings map from any value: every default key normalised (its
// default when missing) in table order, then the other keys unchanged in their
// order, the hidden server keys dropped. Anything but a map gives the defaults.
Json normalize_settings_dict(const Json& data);

}  // namespace morvane
