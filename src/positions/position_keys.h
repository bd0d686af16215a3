#pragma once
// The text key that matches a trade row to a broker position, the poll's map
// of SPX/SPXW option positions under those keys, and the identity of a row
// adopted for a position that no trade row covers.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "broker/types.h"
#include "common/json.h"

namespace morvane {
class LocalDB;
}

namespace morvane::positions {

// Shortest decimal form with at least one digit after the point: 5800 ->
// "5800.0", 5812.5 -> "5812.5". A value that is not finite gives "0.0".
std::string format_strike(double strike);
// The same for a stored or received value (number or numeric text); a value
// that cannot be read as a number gives "0.0".
std::string format_strike(const Json& strike);

// symbol_expiry_strike_right, every part as given except the strike.
std::string position_key(std::string_view symbol, std::string_view expiry, double strike, std::string_view right);
std::string position_key(std::string_view symbol, std::string_view expiry, const Json& strike,
                         std::string_view right);

// The key of a broker position from its contract as reported; empty when the
// contract's strike is not a number.
std::optional<std::string> position_key_of(const broker::Position& position);

// Every key a trade row may appear under: the row's symbol and its alias
// (SPXW <-> SPX) outer, its right and its alias (CALL <-> C, PUT <-> P)
// inner, own values first. Aliases only in exactly these upper-case forms.
std::vector<std::string> build_position_keys(const Json& row);

// "C" -> "CALL", "P" -> "PUT"; any other value unchanged.
std::string full_right(std::string_view right);

// Broker positions by key, in the order first seen; a later position with a
// key already present replaces the value in place.
class PositionMap {
 public:
  using Entry = std::pair<std::string, broker::Position>;
  using const_iterator = std::vector<Entry>::const_iterator;

  void insert_or_assign(const std::string& key, broker::Position position);
  // Null when the key is absent.
  const broker::Position* find(const std::string& key) const;
  bool contains(const std::string& key) const { return find(key) != nullptr; }
  // True when any of the keys is present.
  bool contains_any(const std::vector<std::string>& keys) const;

  const_iterator begin() const { return _entries.begin(); }
  const_iterator end() const { return _entries.end(); }
  bool empty() const { return _entries.empty(); }
  std::size_t size() const { return _entries.size(); }

 private:
  std::vector<Entry> _entries;
  std::unordered_map<std::string, std::size_t> _index;
};

// The SPX and SPXW option positions (secType and symbol compared upper-cased)
// under their keys; a position whose key cannot be formed is left out.
PositionMap build_position_map(const std::vector<broker::Position>& positions);

// "SPXW_" + expiry + "_" + strike as in the key + "_" + right as CALL or PUT:
// names one contract for the deferral counts and the adoption id.
std::string orphan_contract_text(std::string_view expiry, double strike, std::string_view right);

// "recovered_" + the first 16 lower-case hex digits of MD5(contract text).
// Lower-case hex MD5 of the UTF-8 text: the adoption ids and the summary's
// fingerprint.
std::string md5_hex(std::string_view text);

std::string recovered_trade_id(std::string_view contract_text);

// The id to adopt a position of this contract under. The contract-derived id
// when no row holds it; when a finished row (closed, cancelled, rejected)
// holds it, that record stays and the answer is recovered_trade_id(contract
// text + "|" + adoption time), provided no row holds that one either. Empty
// when the contract-derived id belongs to a row still in progress (the
// position is tracked under it) or the alternative id is taken. Raises what
// the database raises.
std::optional<std::string> adoption_trade_id(LocalDB& db, std::string_view contract_text,
                                             std::string_view adoption_time_iso);

// Adoption refusals shared by the tracker's orphan scan and trade recovery.
// Each gives the warning to log when the position is refused, else nothing.
// A broker-reported trading class other than SPXW (SPX monthlies, say), or a
// local symbol not beginning with SPXW: the bridge trades neither.
std::optional<std::string> adoption_class_refusal(const broker::Position& position);
// A short: its exits would be SELLs, which the bridge refuses for it.
std::optional<std::string> adoption_sign_refusal(const broker::Position& position);

}  // namespace morvane::positions
