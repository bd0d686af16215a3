/*
 * Compares the broker's positions with the open trade rows and writes a monitoring row for a
 * same-day SPX option long that the rows do not account for. scan() indexes the rows by contract
 * key, passes over contracts whose rows explain the holding, and hands the others to _consider()
 * with the surplus, or 0 when no row covers them. _consider() filters by symbol, class, expiry and
 * sign, waits out recent activity on the contract, then creates the row and attaches exits already
 * working. The deferral counts are the state that lasts from one scan to the next.
 */
#include "positions/orphan_adopter.h"

#include <cmath>
#include <map>
#include <optional>
#include <stdexcept>

#include "common/logging.h"
#include "common/text_format.h"
#include "common/value_read.h"
#include "common/time_util.h"
#include "positions/position_time.h"

namespace morvane::positions {

namespace {

log::Logger& logger() {
  static log::Logger lg = log::get("core.position_tracker");
  return lg;
}

std::string or_empty_mark(const std::string& s) { return s.empty() ? "<empty>" : s; }

}  // namespace

OrphanAdopter::OrphanAdopter(LocalDB& db, Clock& clock) : _db(db), _clock(clock) {}

void OrphanAdopter::scan(const PositionMap& positions, const LocalDB::Rows& open_trades) {
  if (positions.empty()) return;
  const double now = _clock.now();
  const std::string today_utc = utc_date(now);
  const std::string today_et = eastern_date_or_utc(now);

  // A row is filed under each key build_position_keys() gives it, so a position is found whichever
  // form its key takes. The pointers refer into open_trades and are good for this scan only.
  std::map<std::string, std::vector<const Json*>> covering;
  for (const auto& row : open_trades)
    for (auto& k : build_position_keys(row)) covering[std::move(k)].push_back(&row);

  for (const auto& [key, position] : positions) {
    // Stays 0 when no row covers the key, which tells _consider() to take the whole position.
    long long excess = 0;
    if (auto it = covering.find(key); it != covering.end()) {
      excess = _uncovered_excess(position, it->second);
      if (excess <= 0) continue;
      bool buying = true;
      try {
        buying = !_buy_working || _buy_working(position.contract);
      } catch (const std::exception& e) {
        MLOG_DEBUG(logger(), "Orphan scan: working orders unreadable for {}: {}", key, e.what());
      }
      // A BUY still working may explain the surplus, so the contract is left for a later scan.
      if (buying) continue;
    }
    try {
      _consider(key, position, today_utc, today_et, now, excess);
    } catch (const std::exception& e) {
      MLOG_DEBUG(logger(), "Orphan scan error for {}: {}", key, e.what());
    }
  }
}

// A long the contract's rows do not account for although every one of them
// has settled into monitoring with its fill recorded (a fill of an entry that
// was given up, landing beside a later trade of the same contract): without
// a row of its own it would never get exits. Rows still entering, or not
// showing their fill yet, may be about to own it, so they keep the contract.
long long OrphanAdopter::_uncovered_excess(const broker::Position& position, const std::vector<const Json*>& rows) {
  // A short or an unreadable size has no surplus, so scan() leaves a covered contract of that kind
  // alone.
  if (!std::isfinite(position.position) || position.position <= 0) return 0;
  long long owned = 0;
  for (const Json* row : rows) {
    if (text::to_lower(value::text_of(row->value("state", Json()))) != "monitoring") return 0;
    const auto qty = value::read_whole(row->value("fill_qty", Json()));
    if (!qty || *qty <= 0) return 0;
    owned += *qty;
  }
  // With 5 held and rows that filled 2 and 1, the result is 2. Rows owning as much as the position
  // or more give 0 or less, which scan() skips.
  return static_cast<long long>(position.position) - owned;
}

void OrphanAdopter::_consider(const std::string& key, const broker::Position& position, const std::string& today_utc,
                              const std::string& today_et, double now, long long excess) {
  const broker::Contract& c = position.contract;
  // Caught in scan(), which logs it and goes on with the next position.
  if (!std::isfinite(position.position)) throw std::runtime_error("position size is not a number");
  // The cast drops a fraction, so a holding below one contract becomes 0 and is not adopted.
  const long long qty = excess > 0 ? excess : static_cast<long long>(std::fabs(position.position));
  if (qty == 0) return;

  const std::string& symbol = c.symbol;
  if (text::to_upper(symbol) != "SPX") {
    MLOG_DEBUG(logger(), "Orphan scan: {} (symbol={}) is not a position this app manages", key, symbol);
    return;
  }
  const std::string strike = text::py_float(c.strike);
  const std::string trading_class = text::to_upper(text::trim(c.trading_class));
  if (auto refusal = adoption_class_refusal(position)) {
    MLOG_WARNING(logger(), "{}", *refusal);
    return;
  }
  const std::string& expiry = c.last_trade_date;
  // Both dates count because they differ in the evening: at 20:30 Eastern on the 5th, UTC already
  // has the 6th. The expiry check that follows then drops a contract whose session is over.
  if (expiry != today_utc && expiry != today_et) return;
  if (is_contract_expired(expiry, now)) {
    MLOG_DEBUG(logger(), "Orphan scan: {} expired (16:00 ET on {} passed), not adopting", key, expiry);
    return;
  }
  if (auto refusal = adoption_sign_refusal(position)) {
    MLOG_WARNING(logger(), "{}", *refusal);
    return;
  }
  const std::string right = full_right(c.right);
  const Json strike_value = c.strike;
  // A row may carry SPXW or the broker's symbol, and the right as full_right() writes it or as the
  // broker does, so all four pairs are looked up.
  const std::pair<std::string_view, std::string_view> combos[] = {
      {"SPXW", right}, {symbol, right}, {"SPXW", c.right}, {symbol, c.right}};
  // Skipped for a surplus: open rows for the contract are known to exist then, and this check
  // would refuse it.
  if (excess <= 0)
    for (const auto& [s, r] : combos)
      if (_db.has_open_position_for_contract(std::string(s), strike_value, std::string(r), expiry)) return;

  const std::string contract = orphan_contract_text(expiry, c.strike, right);
  const std::string contract_words = "SPXW " + strike + " " + right + " " + expiry;
  bool recent = false;
  for (const auto& [s, r] : combos)
    if (_db.has_recent_trade_for_contract(std::string(s), strike_value, std::string(r), expiry,
                                          RECENT_ACTIVITY_WINDOW_SEC)) {
      recent = true;
      break;
    }
  if (recent) {
    // A scan that reaches this point and finds no recent trade resets the count. With a cap of 5,
    // deferrals 1 to 5 return here and the sixth adopts despite the recent activity.
    const int n = ++_deferrals[contract];
    if (n <= MAX_ORPHAN_DEFERRALS) {
      MLOG_INFO(logger(),
                "Deferring adoption of {}: a trade for this contract was touched in the last {}s. Will reconsider "
                "on next scan (deferral {}/{}).",
                contract_words, static_cast<int>(RECENT_ACTIVITY_WINDOW_SEC), n, MAX_ORPHAN_DEFERRALS);
      return;
    }
    MLOG_WARNING(logger(),
                 "FORCE-ADOPTING {}: deferral cap reached ({} scans). Grace-period check may be stuck. Proceeding "
                 "with adoption to prevent invisible orphan positions.",
                 contract_words, n);
    _deferrals.erase(contract);
  } else {
    _deferrals.erase(contract);
  }

  const std::string adopted_at = timeutil::iso_utc(now);
  const auto signal_id =
      excess > 0 ? _excess_trade_id(contract, adopted_at) : adoption_trade_id(_db, contract, adopted_at);
  // No free id means no row this time. The position is still uncovered at the next scan, which
  // tries again.
  if (!signal_id) return;
  if (excess > 0)
    MLOG_WARNING(logger(), "{} holds {} more than its open trades own ({} at the broker); adopting the rest",
                 contract_words, excess, text::py_float(position.position));

  // The broker's average cost is for one contract of 100 units, so 1250.0 becomes a price of
  // 12.50. A zero or non-finite cost leaves the price null instead of recording a false entry at
  // 0.
  Json fill_price = nullptr;
  if (std::isfinite(position.avg_cost) && position.avg_cost != 0.0) fill_price = position.avg_cost / 100.0;
  const std::string short_id = text::first_chars(*signal_id, 16);

  MLOG_WARNING(logger(),
               "Adopting untracked SPXW 0DTE position: symbol=SPXW (raw={} tradingClass={} localSymbol={}) {} {} "
               "expiry={} qty={} fill_price={} → signal_id={}",
               symbol, or_empty_mark(trading_class), or_empty_mark(c.local_symbol), strike, right, expiry, qty,
               fill_price.is_null() ? std::string(text::kPyNone) : text::py_float(fill_price.get<double>()),
               short_id);

  const Json signal = {{"symbol", "SPXW"},        {"expiry", expiry},     {"strike", strike_value},
                       {"right", right},          {"entry_price", fill_price}, {"strategy_id", "manual_tws"},
                       {"sequence_no", 0},        {"_quantity", qty},     {"created_at_utc", adopted_at}};
  // The row must exist before the state update, which moves it to monitoring and records the fill.
  // Its fill_qty is what later scans subtract in _uncovered_excess(), so the same contracts are
  // not adopted twice.
  _db.create_trade(*signal_id, signal);
  _db.update_trade_state(*signal_id, TradeState::Monitoring,
                         Json{{"fill_qty", qty}, {"fill_price", fill_price}, {"fill_time", adopted_at}});
  // A position found with its exits working keeps them: repair would place a
  // second set beside them, which the broker refuses as selling more than is
  // held. Only for a whole position; beside other rows the exits are theirs.
  Json exits = Json::object();
  if (excess <= 0 && _working_exits) {
    // A failed lookup does not undo the adoption: the row is already written and simply stays
    // without exit ids.
    try {
      exits = _working_exits(c, *signal_id);
    } catch (const std::exception& e) {
      MLOG_WARNING(logger(), "Working exits of {} unreadable at adoption: {}", short_id, e.what());
      exits = Json::object();
    }
  }
  if (exits.is_object() && !exits.empty()) {
    _db.update_trade_state(*signal_id, TradeState::Monitoring, exits);
    std::string pairs;
    for (const auto& [k, v] : exits.items()) pairs += (pairs.empty() ? "" : ", ") + k + "=" + value::text_of(v);
    MLOG_INFO(logger(), "Adopted manual TWS position {} with its working exits ({}); expiry guard will close at session end",
              short_id, pairs);
    return;
  }
  MLOG_INFO(logger(),
            "Adopted manual TWS position {} — TP/SL will be added by protection repair, expiry guard will close at "
            "session end",
            short_id);
}

// The contract's own id may belong to an open row already (an earlier
// adoption): the rest then takes an id of its own, as beside a finished row.
std::optional<std::string> OrphanAdopter::_excess_trade_id(const std::string& contract, const std::string& adopted_at) {
  if (auto id = adoption_trade_id(_db, contract, adopted_at)) return id;
  // Adding the adoption time gives an id that differs from the contract's own. If a row has that
  // one too, nothing is adopted in this scan.
  const std::string id = recovered_trade_id(contract + "|" + adopted_at);
  if (_db.get_trade(id)) return std::nullopt;
  return id;
}

}  // namespace morvane::positions
