// Trade recovery's adoption of same-day SPX/SPXW option positions that no open
// trade row covers, with the position's live SELL orders linked as its exits.
#include <cmath>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/ib_bridge.h"
#include "common/clock.h"
#include "common/logging.h"
#include "common/text_format.h"
#include "common/time_util.h"
#include "common/value_read.h"
#include "execution/exit_orders.h"
#include "positions/contract_exits.h"
#include "positions/expiry_guard.h"
#include "positions/position_time.h"
#include "positions/trade_recovery.h"
#include "storage/local_db.h"

namespace morvane::positions {

namespace {

log::Logger& lg() {
  static log::Logger l = log::get("core.trade_recovery");
  return l;
}

struct Candidate {
  const broker::Position* position;
  long long size;
  Json fill_price;
  bool beside_row = false;  // the live SELLs are the other row's exits
};

}  // namespace

bool TradeRecovery::_is_our_position(const broker::Position& position) {
  const broker::Contract& c = position.contract;
  if (text::to_upper(c.sec_type) != "OPT") return false;
  const std::string symbol = text::to_upper(c.symbol);
  return symbol == "SPX" || symbol == "SPXW";
}

int TradeRecovery::_adopt_orphaned_ib_positions(const PositionMap& positions) {
  if (positions.empty()) return 0;
  const double now = _clock.now();
  const std::string today_utc = utc_date(now);
  const std::string today_et = eastern_date_or_utc(now);
  const auto et = timeutil::in_zone(now, timeutil::kMarketZone);
  const bool after_close =
      et && et->hour * 60 + et->minute >= CBOE_SESSION_CLOSE_HOUR * 60 + CBOE_SESSION_CLOSE_MIN;

  std::vector<Candidate> candidates;
  for (const auto& [key, position] : positions) {
    try {
      if (!std::isfinite(position.position)) throw std::runtime_error("position size is not a number");
      const long long size = static_cast<long long>(std::fabs(position.position));
      if (size <= 0 || !_is_our_position(position)) continue;
      const broker::Contract& c = position.contract;
      // The bridge trades neither another class nor a short's SELL exits:
      // such a row would stay unprotected, so the user keeps those.
      if (auto refusal = adoption_class_refusal(position)) {
        MLOG_WARNING(lg(), "{}", *refusal);
        continue;
      }
      if (c.last_trade_date != today_utc && c.last_trade_date != today_et) {
        MLOG_INFO(lg(), "Ignoring non-0DTE SPX option: {} expiry={}", key, c.last_trade_date);
        continue;
      }
      if (after_close) {
        MLOG_INFO(lg(), "Skipping expired 0DTE orphan: {} (16:00 ET passed)", key);
        continue;
      }
      if (auto refusal = adoption_sign_refusal(position)) {
        MLOG_WARNING(lg(), "{}", *refusal);
        continue;
      }
      long long adopt = size;
      bool beside_row = false;
      if (_db.has_open_position_for_contract(c.symbol, c.strike, full_right(c.right), c.last_trade_date)) {
        // Only what a taken-over row left of its contract, and only this run.
        auto it = _excess.find(key);
        if (it == _excess.end() || it->second <= 0) continue;
        adopt = std::min(size, it->second);
        beside_row = true;
      }
      Json price = nullptr;
      if (std::isfinite(position.avg_cost) && position.avg_cost != 0.0) price = position.avg_cost / 100.0;
      candidates.push_back({&position, adopt, price, beside_row});
    } catch (const std::exception& e) {
      MLOG_DEBUG(lg(), "Orphan check failed for {}: {}", key, e.what());
    }
  }
  if (candidates.empty()) return 0;

  MLOG_WARNING(lg(), "Found {} orphaned IB position(s) — adopting into local DB", candidates.size());
  std::vector<broker::TradePtr> orders;
  try {
    auto read = _bridge.get_open_orders();
    if (!read.ok()) throw std::runtime_error(read.error().message());
    orders = std::move(read).value();
  } catch (const std::exception& e) {
    MLOG_WARNING(lg(), "Could not fetch open orders for orphan matching: {}", e.what());
    orders.clear();
  }
  // Exits another open row owns are that row's, never the adopted one's.
  std::vector<Json> others;
  if (!orders.empty()) {
    try {
      others = _db.get_open_trades();
    } catch (const std::exception& e) {
      MLOG_WARNING(lg(), "Could not read open trades for orphan matching: {}", e.what());
      orders.clear();
    }
  }

  int adopted = 0;
  for (const Candidate& cand : candidates) {
    const broker::Contract& c = cand.position->contract;
    const std::string right = full_right(c.right);
    try {
      // Only SPX and SPXW get here: both are the SPXW row of the tracker's id.
      const std::string symbol = "SPXW";
      const std::string contract_text = orphan_contract_text(c.last_trade_date, c.strike, right);
      const std::string created_at = timeutil::iso_utc(now);
      std::string signal_id;
      if (auto id = adoption_trade_id(_db, contract_text, created_at)) {
        signal_id = *id;
      } else {
        // A row of this id still in progress (created but never reached
        // monitoring) is taken over; anything else has no free id.
        signal_id = recovered_trade_id(contract_text);
        auto held = _db.get_trade(signal_id);
        const std::string state = text::to_lower(text::trim(value::text_of(held ? held->value("state", Json()) : Json())));
        if (!held || state_in(trade_states::TERMINAL_STATES, state))
          throw std::runtime_error("no free adoption id");
      }
      const Json signal = {{"symbol", symbol},         {"expiry", c.last_trade_date}, {"strike", c.strike},
                           {"right", right},           {"entry_price", cand.fill_price},
                           {"strategy_id", "recovered"}, {"sequence_no", 0},          {"_quantity", cand.size}};
      _db.create_trade(signal_id, signal);
      Json fields = {{"fill_qty", cand.size}};
      if (!cand.fill_price.is_null()) fields["fill_price"] = cand.fill_price;
      _db.update_trade_state(signal_id, TradeState::Monitoring, fields);

      // The position's working exits come with it: a second set beside them
      // would sell more than is held, and the row would call it unprotected.
      ContractExits linked;
      std::vector<Json> owners;
      for (const Json& row : others)
        if (value::text_of(row.value("signal_id", Json())) != signal_id) owners.push_back(row);
      if (!cand.beside_row)
        linked = find_contract_exits(orders, build_position_keys(Json{{"symbol", c.symbol},
                                                                      {"expiry", c.last_trade_date},
                                                                      {"strike", c.strike},
                                                                      {"right", right}}),
                                     owners, true);
      if (linked.found()) _db.update_trade_state(signal_id, TradeState::Monitoring, contract_exit_fields(linked));
      const Json tp_id = linked.tp ? Json(linked.tp->order.order_id) : Json();
      const Json sl_id = linked.sl ? Json(linked.sl->order.order_id) : Json();
      MLOG_WARNING(lg(),
                   "Adopted orphaned IB position: {} {} {} expiry={} qty={} fill_price={} signal_id={} "
                   "tp_order_id={} sl_order_id={} oca_group={}",
                   symbol, text::py_float(c.strike), right, c.last_trade_date, cand.size, text::py_str(cand.fill_price),
                   signal_id, text::py_str(tp_id), text::py_str(sl_id), linked.oca_group);
      ++adopted;
    } catch (const std::exception& e) {
      MLOG_ERROR(lg(), "Failed to adopt orphaned position {} {} {}: {}", c.symbol, text::py_float(c.strike), right,
                 e.what());
    }
  }
  return adopted;
}

}  // namespace morvane::positions
