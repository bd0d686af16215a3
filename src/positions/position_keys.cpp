/*
 * Turns option contracts and trade rows into text keys of the form symbol_expiry_strike_right, so
 * that broker positions and stored rows can be matched as strings. Strikes go through one
 * formatter, because two keys match only if the number is spelled alike. A broker position yields
 * a single key and is filed under it in a PositionMap; a row yields a key for each accepted
 * spelling, a list that contains_any can test against the map. Contract text is also hashed into
 * ids for adopted trades, and two checks word the refusal of positions that must not be adopted.
 */
#include "positions/position_keys.h"

#include <QtCore/QByteArray>
#include <QtCore/QCryptographicHash>

#include <charconv>
#include <cmath>

#include "common/text_format.h"
#include "common/value_read.h"
#include "storage/local_db.h"

namespace morvane::positions {

// Writes the shortest fixed-point text that reads back as the same double, with at least one
// decimal: 5800 becomes "5800.0" and 5802.5 stays "5802.5". A strike that is not finite gives
// "0.0".
std::string format_strike(double strike) {
  if (!std::isfinite(strike)) return "0.0";
  // Large enough for every finite double: the largest has 309 digits before the point, and the
  // tiniest need fewer than 350 characters in this form.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, strike, std::chars_format::fixed);
  if (ec != std::errc()) return "0.0";
  std::string out(buf, end);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string format_strike(const Json& strike) {
  // A strike that is missing or not readable as a number becomes "0.0" rather than an error.
  auto v = value::read_number(strike);
  return format_strike(v ? *v : 0.0);
}

namespace {

std::string join_key(std::string_view symbol, std::string_view expiry, const std::string& strike,
                     std::string_view right) {
  std::string key;
  // The 3 is for the underscores between the four parts, as in SPXW_E_5800.0_C for an expiry E.
  key.reserve(symbol.size() + expiry.size() + strike.size() + right.size() + 3);
  key.append(symbol).append("_").append(expiry).append("_").append(strike).append("_").append(right);
  return key;
}

std::string text_field(const Json& row, const char* name) {
  if (!row.is_object()) return {};
  auto it = row.find(name);
  return it == row.end() ? std::string() : value::text_of(*it);
}

// The alias works in both directions, and an empty result means there is none. The views returned
// point at literals, so callers may keep them.
std::string_view symbol_alias(std::string_view s) {
  if (s == "SPXW") return "SPX";
  if (s == "SPX") return "SPXW";
  return {};
}

std::string_view right_alias(std::string_view r) {
  if (r == "CALL") return "C";
  if (r == "C") return "CALL";
  if (r == "PUT") return "P";
  if (r == "P") return "PUT";
  return {};
}

}  // namespace

std::string position_key(std::string_view symbol, std::string_view expiry, double strike, std::string_view right) {
  return join_key(symbol, expiry, format_strike(strike), right);
}

std::string position_key(std::string_view symbol, std::string_view expiry, const Json& strike,
                         std::string_view right) {
  return join_key(symbol, expiry, format_strike(strike), right);
}

std::optional<std::string> position_key_of(const broker::Position& position) {
  const broker::Contract& c = position.contract;
  // format_strike would write such a strike as "0.0", and unrelated contracts would then share a
  // key; no key is given instead.
  if (!std::isfinite(c.strike)) return std::nullopt;
  return position_key(c.symbol, c.last_trade_date, c.strike, c.right);
}

std::vector<std::string> build_position_keys(const Json& row) {
  const std::string symbol = text_field(row, "symbol");
  const std::string expiry = text_field(row, "expiry");
  const std::string right = text_field(row, "right");
  const std::string strike =
      format_strike(row.is_object() && row.contains("strike") ? row["strike"] : Json(nullptr));

  // These views point into the local strings above or at literals, so they stay valid until the
  // keys are joined. The row's own spelling comes first.
  std::vector<std::string_view> symbols{symbol};
  if (auto a = symbol_alias(symbol); !a.empty()) symbols.push_back(a);
  std::vector<std::string_view> rights{right};
  if (auto a = right_alias(right); !a.empty()) rights.push_back(a);

  std::vector<std::string> keys;
  keys.reserve(symbols.size() * rights.size());
  // SPX with C gives four keys: SPX with C and CALL, then SPXW with C and CALL. A symbol and right
  // without aliases give one.
  for (auto s : symbols)
    for (auto r : rights) keys.push_back(join_key(s, expiry, strike, r));
  return keys;
}

std::string full_right(std::string_view right) {
  if (right == "C") return "CALL";
  if (right == "P") return "PUT";
  return std::string(right);
}

void PositionMap::insert_or_assign(const std::string& key, broker::Position position) {
  auto it = _index.find(key);
  if (it != _index.end()) {
    // A known key has its position replaced in its old slot, so the order of entries and the
    // offsets kept in _index stay valid.
    _entries[it->second].second = std::move(position);
    return;
  }
  _index.emplace(key, _entries.size());
  _entries.emplace_back(key, std::move(position));
}

// Gives null for an unknown key. The pointer leads into the map's own storage, so it should not be
// held across an insert, which may move or overwrite the entry.
const broker::Position* PositionMap::find(const std::string& key) const {
  auto it = _index.find(key);
  return it == _index.end() ? nullptr : &_entries[it->second].second;
}

bool PositionMap::contains_any(const std::vector<std::string>& keys) const {
  for (const auto& k : keys)
    if (contains(k)) return true;
  return false;
}

PositionMap build_position_map(const std::vector<broker::Position>& positions) {
  PositionMap map;
  for (const auto& p : positions) {
    if (text::to_upper(p.contract.sec_type) != "OPT") continue;
    const std::string symbol = text::to_upper(p.contract.symbol);
    if (symbol != "SPX" && symbol != "SPXW") continue;
    auto key = position_key_of(p);
    if (!key) continue;
    // When two positions share a key the later one wins; their sizes are not added up.
    map.insert_or_assign(*key, p);
  }
  return map;
}

std::string orphan_contract_text(std::string_view expiry, double strike, std::string_view right) {
  // The root is fixed and the right spelled out, so C and CALL give the same text and therefore
  // the same hash.
  return join_key("SPXW", expiry, format_strike(strike), full_right(right));
}

std::string md5_hex(std::string_view text) {
  const QByteArray digest =
      QCryptographicHash::hash(QByteArray(text.data(), static_cast<qsizetype>(text.size())), QCryptographicHash::Md5)
          .toHex();
  return std::string(digest.constData(), static_cast<std::size_t>(digest.size()));
}

std::string recovered_trade_id(std::string_view contract_text) {
  // Keeps 16 of the 32 hex digits. The same text gives the same id each time, which is how
  // adoption_trade_id finds an earlier adoption.
  return "recovered_" + md5_hex(contract_text).substr(0, 16);
}

// Picks the id for an adopted contract, or nothing when it must not be adopted again. An unused
// base id is taken as it is; a row under it that is not terminal blocks the adoption. After a
// terminal row the adoption time is mixed into the hash, and if that id is taken too, the result
// is empty.
std::optional<std::string> adoption_trade_id(LocalDB& db, std::string_view contract_text,
                                             std::string_view adoption_time_iso) {
  const std::string base = recovered_trade_id(contract_text);
  auto row = db.get_trade(base);
  if (!row) return base;
  if (!state_in(trade_states::TERMINAL_STATES, text_field(*row, "state"))) return std::nullopt;
  std::string salted(contract_text);
  salted.append("|").append(adoption_time_iso);
  std::string alternative = recovered_trade_id(salted);
  if (db.get_trade(alternative)) return std::nullopt;
  return alternative;
}

namespace {

long long whole_size(const broker::Position& position) {
  // The sign is dropped and fractions are cut off, so -2 gives 2. A size that is not finite gives
  // 0, since converting it to an integer would be undefined.
  return std::isfinite(position.position) ? static_cast<long long>(std::fabs(position.position)) : 0;
}

// "symbol=S tradingClass=T localSymbol=L strike=K R expiry=E"
std::string refusal_subject(const broker::Contract& c, const std::string& trading_class) {
  return "symbol=" + c.symbol + " tradingClass=" + trading_class + " localSymbol=" + c.local_symbol +
         " strike=" + text::py_float(c.strike) + " " + c.right + " expiry=" + c.last_trade_date;
}

}  // namespace

std::optional<std::string> adoption_class_refusal(const broker::Position& position) {
  const broker::Contract& c = position.contract;
  const std::string trading_class = text::to_upper(text::trim(c.trading_class));
  // An empty trading class is not refused here; the local symbol below is then the remaining test,
  // and it too is skipped when empty.
  if (!trading_class.empty() && trading_class != "SPXW")
    return "REFUSING to adopt non-SPXW position: " + refusal_subject(c, trading_class) +
           " qty=" + std::to_string(whole_size(position)) +
           " — this app only manages SPXW weekly options. User must close this position manually in TWS.";
  if (!c.local_symbol.empty() && !text::to_upper(c.local_symbol).starts_with("SPXW"))
    return "REFUSING to adopt position with non-SPXW localSymbol: " + refusal_subject(c, trading_class) +
           " — localSymbol does not identify SPXW root";
  return std::nullopt;
}

std::optional<std::string> adoption_sign_refusal(const broker::Position& position) {
  // Written as a negated comparison so that zero and NaN both pass without a refusal; only a size
  // below zero is refused.
  if (!(position.position < 0)) return std::nullopt;
  const std::string trading_class = text::to_upper(text::trim(position.contract.trading_class));
  return "REFUSING to adopt short position: " + refusal_subject(position.contract, trading_class) +
         " qty=" + std::to_string(whole_size(position)) +
         " — this app only manages long SPXW positions. User must close this position manually in TWS.";
}

}  // namespace morvane::positions
