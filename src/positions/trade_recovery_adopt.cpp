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

// Live SELL orders by contract key; the order ids in the order read.
struct ExitOrders {
  std::vector<int> tp;
  std::vector<int> sl;
};

std::string order_key(const broker::Contract& c) {
  return position_key(c.symbol, c.last_trade_date, c.strike, full_right(c.right));
}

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
  std::map<std::string, ExitOrders> exits;
  try {
    auto orders = _bridge.get_open_orders();
    if (!orders.ok()) throw std::runtime_error(orders.error().message());
    for (const auto& t : *orders) {
      if (!t) continue;
      const broker::Order o = t->order();
      if (o.order_id <= 0 || text::to_upper(o.action) != "SELL") continue;
      const ExitSide side = adopted_exit_side_of_type(text::to_upper(o.order_type));
      ExitOrders& e = exits[order_key(t->contract())];
      if (side == ExitSide::tp) e.tp.push_back(o.order_id);
      else if (side == ExitSide::sl) e.sl.push_back(o.order_id);
    }
  } catch (const std::exception& e) {
    MLOG_WARNING(lg(), "Could not fetch open orders for orphan matching: {}", e.what());
    exits.clear();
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

      Json tp_id = nullptr;
      Json sl_id = nullptr;
      if (auto it = exits.find(order_key(c)); it != exits.end() && !cand.beside_row) {
        if (!it->second.tp.empty()) tp_id = it->second.tp.front();
        if (!it->second.sl.empty()) sl_id = it->second.sl.front();
      }
      if (!tp_id.is_null() || !sl_id.is_null()) {
        Json linked = Json::object();
        if (!tp_id.is_null()) linked["tp_order_id"] = tp_id;
        if (!sl_id.is_null()) linked["sl_order_id"] = sl_id;
        _db.update_trade_state(signal_id, TradeState::Monitoring, linked);
      }
      MLOG_WARNING(lg(),
                   "Adopted orphaned IB position: {} {} {} expiry={} qty={} fill_price={} signal_id={} "
                   "tp_order_id={} sl_order_id={}",
                   symbol, text::py_float(c.strike), right, c.last_trade_date, cand.size, text::py_str(cand.fill_price),
                   signal_id, text::py_str(tp_id), text::py_str(sl_id));
      ++adopted;
    } catch (const std::exception& e) {
      MLOG_ERROR(lg(), "Failed to adopt orphaned position {} {} {}: {}", c.symbol, text::py_float(c.strike), right,
                 e.what());
    }
  }
  return adopted;
}

}  // namespace morvane::positions
