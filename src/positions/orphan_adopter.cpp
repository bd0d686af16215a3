#include "positions/orphan_adopter.h"

#include <cmath>
#include <set>
#include <stdexcept>

#include "common/logging.h"
#include "common/text_format.h"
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

  std::set<std::string> covered;
  for (const auto& row : open_trades)
    for (auto& k : build_position_keys(row)) covered.insert(std::move(k));

  for (const auto& [key, position] : positions) {
    if (covered.count(key)) continue;
    try {
      _consider(key, position, today_utc, today_et, now);
    } catch (const std::exception& e) {
      MLOG_DEBUG(logger(), "Orphan scan error for {}: {}", key, e.what());
    }
  }
}

void OrphanAdopter::_consider(const std::string& key, const broker::Position& position, const std::string& today_utc,
                              const std::string& today_et, double now) {
  const broker::Contract& c = position.contract;
  if (!std::isfinite(position.position)) throw std::runtime_error("position size is not a number");
  const long long qty = static_cast<long long>(std::fabs(position.position));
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
  const std::pair<std::string_view, std::string_view> combos[] = {
      {"SPXW", right}, {symbol, right}, {"SPXW", c.right}, {symbol, c.right}};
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
  const auto signal_id = adoption_trade_id(_db, contract, adopted_at);
  if (!signal_id) return;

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
  _db.create_trade(*signal_id, signal);
  _db.update_trade_state(*signal_id, TradeState::Monitoring,
                         Json{{"fill_qty", qty}, {"fill_price", fill_price}, {"fill_time", adopted_at}});
  MLOG_INFO(logger(),
            "Adopted manual TWS position {} — TP/SL will be added by protection repair, expiry guard will close at "
            "session end",
            short_id);
}

}  // namespace morvane::positions
