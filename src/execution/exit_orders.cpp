/*
 * Prices, builds, sends and confirms the take-profit and stop orders that close a filled position.
 * Free functions turn the fill and the settings into grid prices and a SELL order; ExitService
 * holds one trade's state and sends those orders through the bridge. place_with_retry names the
 * OCA group and runs place up to three times, reading the broker's open orders before a repeat so
 * that a side found working is not sent twice. The caller sets contract, fill_price and fill_qty
 * first; oca_group, tp_trade and sl_trade are then shared by placement, confirmation, resync and
 * group check. A side's id and price are written to the trade's row after the broker confirmed it.
 */
#include "execution/exit_orders.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "bridge/ib_bridge.h"
#include "broker/errors.h"
#include "common/text_format.h"
#include "common/value_read.h"
#include "execution/oca_manager.h"
#include "execution/order_manager_internal.h"
#include "execution/tick_rounder.h"
#include "storage/local_db.h"

namespace morvane {

// The exits were first the lifecycle's own; their lines keep its logger.
using order_manager_detail::is_dead_status;
using order_manager_detail::logger;

namespace {

// How long the broker has to answer for an exit before the next check.
constexpr double EXIT_CONFIRM_PAUSE = 0.5;

std::string p2(double v) { return text::fixed(v, 2); }

// "Filled" is left out on purpose of the name: an order that filled no longer works, so callers
// that accept a fill test for it separately.
bool is_working_exit_status(const std::string& s) {
  return s == "PendingSubmit" || s == "Submitted" || s == "PreSubmitted";
}

// The broker refused the order's id, not the order: an id it already knows
// (another client's order, or one from before a reset id sequence).
bool refused_as_duplicate_id(const broker::TradePtr& trade) {
  if (!trade) return false;
  // The whole log is searched, so the refusal is still found when later entries stand behind it.
  for (const auto& e : trade->log())
    if (e.error_code == broker::err::DUPLICATE_ORDER_ID) return true;
  return false;
}

// Placements again after a refused id, each with a fresh one.
constexpr int DUPLICATE_ID_RETRIES = 3;

// One draw gives 16 digits and the text is cut to length: 4 digits take one draw, 20 would take
// two. The generator is shared by all callers and seeded once, so the lock must cover the draws.
std::string random_hex(std::size_t digits) {
  static std::mutex m;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard<std::mutex> g(m);
  std::string out;
  while (out.size() < digits) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(gen()));
    out += buf;
  }
  return out.substr(0, digits);
}

// Splits the list at "|", trims the pieces and drops empty ones: "a | |b" gives "a" and "b".
std::vector<std::string> reason_entries(const Json& reason) {
  std::vector<std::string> out;
  const std::string text = value::text_of(reason);
  std::size_t start = 0;
  // With start equal to the size the last piece is empty and is dropped; start then passes the
  // size and the loop ends. A start beyond the size would make substr throw.
  while (start <= text.size()) {
    std::size_t bar = text.find('|', start);
    if (bar == std::string::npos) bar = text.size();
    std::string e = text::trim(std::string_view(text).substr(start, bar - start));
    if (!e.empty()) out.push_back(e);
    start = bar + 1;
  }
  return out;
}

}  // namespace

// --- Telling the exits apart ----------------------------------------------------

ExitSide exit_side_of_type(std::string_view t) {
  if (t == "LMT") return ExitSide::tp;
  if (t == "STP LMT" || t == "STP") return ExitSide::sl;
  return ExitSide::none;
}

// "TRAIL" is added here and not in exit_side_of_type, because resync uses that one: a trailing
// stop in the group must not count as the stop-limit placed here.
ExitSide adopted_exit_side_of_type(std::string_view t) {
  if (t == "TRAIL") return ExitSide::sl;
  return exit_side_of_type(t);
}

// --- Names --------------------------------------------------------------------------

std::string new_exit_group_name(const std::string& signal_id, double epoch) {
  // The time is cut to whole seconds, so the random tail is what keeps two groups of one signal
  // apart within the same second.
  return "signal_" + text::first_chars(signal_id, 8) + "_" + std::to_string(static_cast<long long>(epoch)) + "_" +
         random_hex(4);
}

std::string recovery_exit_group_name(const std::string& signal_id, double epoch) {
  // Without a random tail, the same signal and second give the same name again.
  return "recovery_" + signal_id.substr(0, 8) + "_" + std::to_string(static_cast<long long>(epoch));
}

std::string exit_order_ref(const std::string& signal_id, const std::string& label) {
  return text::first_chars(signal_id, 16) + "_" + label;
}

// --- Prices and size -------------------------------------------------------------------

double take_profit_from_fill(double fill, double v, const std::string& mode) {
  // A fill of 2.00 with v = 50 gives 3.00 in "%" mode; in another mode v = 0.50 gives 2.50. The
  // result is not on the grid yet; place rounds it through exit_prices_on_grid.
  if (mode == "%") return fill * (1 + v / 100.0);
  return fill + v;
}

double stop_loss_from_fill(double fill, double v, const std::string& mode) {
  constexpr double floor = 0.05;
  if (mode == "%") {
    // The cap keeps the stop above zero: at a fill of 2.00, 99 % becomes 95 % and the stop 0.10. A
    // fill of 0.80 would give 0.04, which the floor lifts to 0.05.
    const double capped = std::min(v, 95.0);
    if (v > 95.0) MLOG_WARNING(logger(), "SL percentage capped from {}% to {}%", text::py_float(v), text::py_float(capped));
    const double sl = std::max(floor, fill * (1 - capped / 100.0));
    // The limit lies just over the 0.05 floor, so a stop that ended close to it is reported too.
    // The price itself stays as it is.
    if (sl <= 0.06) MLOG_WARNING(logger(), "SL reached floor price ${}", p2(sl));
    return sl;
  }
  // A distance larger than the fill ends at the floor: 1.20 less 2.00 is negative and becomes
  // 0.05.
  const double sl = std::max(floor, fill - v);
  if (sl <= 0.06)
    MLOG_WARNING(logger(), "SL in $ mode reached floor price ${} (fill=${}, sl_value={})", p2(sl), p2(fill),
                 text::py_float(v));
  return sl;
}

double dynamic_take_profit_pct(double base, double step, double max, int losers) {
  // A max of 0 allows no raise. With base 50, step 10 and 3 losers, max 70 gives 70 instead of 80,
  // and max 0 gives 50. A max under the base lowers the result to that max.
  if (max == 0) max = base;
  return std::min(max, base + losers * step);
}

ExitPrices exit_prices_on_grid(ExitPrices p, double fill) {
  // Rounding comes before the comparison with the fill, because rounding can itself move a price
  // onto or across it. A side without a price stays without one.
  if (p.tp) p.tp = round_tp_price(*p.tp);
  if (p.sl) p.sl = round_sl_trigger(*p.sl);
  // A sell limit at or under the fill could execute at once. With a tick of 0.05 and a fill of
  // 2.00, a take-profit of 1.90 becomes 2.05.
  if (p.tp && *p.tp <= fill) {
    p.tp = round_tp_price(fill + get_tick_size(fill));
    MLOG_WARNING(logger(), "Adjusted TP upward to valid value: ${}", p2(*p.tp));
  }
  // A sell trigger at or over the fill would already be met at the fill price, so it goes one tick
  // under: with a tick of 0.05, 2.00 becomes 1.95.
  if (p.sl && *p.sl >= fill) {
    p.sl = round_sl_trigger(fill - get_tick_size(fill));
    MLOG_WARNING(logger(), "Adjusted SL downward to valid value: ${}", p2(*p.sl));
  }
  return p;
}

double user_exit_price_on_grid(ExitSide side, double price) {
  double rounded = side == ExitSide::tp ? round_tp_price(price) : round_sl_trigger(price);
  // The negated comparison is true for NaN as well as for zero and negatives; isfinite adds
  // infinity.
  if (!(rounded > 0) || !std::isfinite(rounded)) rounded = text::round_cents(price);
  return rounded;
}

// A trigger of 2.00 asks for a limit of 1.90 before rounding. A trigger of 0.05 would give -0.05,
// so the inner maximum hands the grid at least 0.01.
double stop_limit_for(double trigger) {
  // The grid never answers under the minimum for a positive price; the floor
  // holds for a trigger that is no price at all.
  return std::max(round_sl_limit(std::max(0.01, trigger - 0.10)), MIN_OPTION_PRICE);
}

int exit_quantity(int held, std::optional<long long> trade_qty) {
  // Holding 5 with a trade count of 3 gives 3; holding 2 with a count of 3 gives 2. An absent,
  // zero or negative count leaves the held size. The cast cannot overflow, as the value is below
  // an int.
  if (trade_qty && *trade_qty > 0 && *trade_qty < held) return static_cast<int>(*trade_qty);
  return held;
}

// --- Orders ---------------------------------------------------------------------------

broker::Order build_exit_order(const ExitOrderPlan& plan) {
  broker::Order o;
  o.action = "SELL";
  o.total_quantity = plan.qty;
  // Any side other than tp takes the stop branch, so a plan must not be built with ExitSide::none.
  if (plan.side == ExitSide::tp) {
    o.order_type = "LMT";
    o.lmt_price = text::round_cents(plan.price);
  } else {
    o.order_type = "STP LMT";
    // aux_price carries the trigger and lmt_price the lowest price accepted once it is hit. A
    // price of 2.00 gives a trigger of 2.00 and a limit near 1.90.
    o.aux_price = text::round_cents(plan.price);
    o.lmt_price = text::round_cents(stop_limit_for(plan.price));
  }
  o.outside_rth = true;
  o.tif = "GTC";
  // Under type 1 a fill of one order makes the broker cancel the rest of the group, so both exits
  // cannot sell the same contracts in full. place sets grouped when both sides are enabled; a lone
  // exit has no partner to cancel.
  if (plan.grouped) {
    o.oca_group = plan.oca_group;
    o.oca_type = 1;
  }
  o.open_close = "C";
  o.order_ref = plan.order_ref;
  return o;
}

// --- The service -------------------------------------------------------------------------

ExitService::ExitService(IBBridge& ib, LocalDB& db, std::string signal_id, std::string right,
                         std::optional<SettingsSnapshot> snapshot, const SettingsReader& settings, Clock& clock,
                         RowWriter write_row)
    : _ib(ib),
      _db(db),
      _signal_id(std::move(signal_id)),
      _right(std::move(right)),
      _snap(snapshot && snapshot->is_object() ? *snapshot : SettingsSnapshot::object()),
      _settings(settings),
      _clock(clock),
      _write_row(std::move(write_row)) {}

Json ExitService::_setting(const std::string& key, const Json& fallback) const {
  return get_setting(_settings, std::optional<SettingsSnapshot>(_snap), key, fallback);
}

void ExitService::_write(const std::string& state, const Json& fields) {
  // A supplied writer replaces the database write entirely, and what it throws reaches the caller.
  // The default path logs the failure and goes on, so a failed write does not stop the other exit
  // from being sent.
  if (_write_row) return _write_row(state, fields);
  try {
    _db.update_trade_state(_signal_id, std::string_view(state), fields);
  } catch (...) {
    MLOG_ERROR(logger(), "Failed to update trade state for {}: {}", text::id8(_signal_id),
               log::exception_message(std::current_exception()));
  }
}

// Reads the row again on each call, since a close can start between two passes. A missing row or a
// failed read answers false, and placement then goes ahead.
bool ExitService::closing_in_progress() {
  try {
    auto row = _db.get_trade(_signal_id);
    if (!row || !row->is_object()) return false;
    // The merge appends markers, so a running close or split may stand
    // behind earlier entries of the list.
    bool failed = false;  // a close that failed has ended; its flags stay for the record
    for (const auto& e : reason_entries(row->value("reject_reason", Json()))) {
      if (e.rfind("closing_in_progress:", 0) == 0 || e.rfind("split_in_progress:", 0) == 0) return true;
      failed = failed || e.rfind("warning_close_failed_unprotected:", 0) == 0;
    }
    // Reached when no entry shows a running close or split. The fields read below stay set after a
    // failed close and would otherwise block new exits for a position that still needs them.
    if (failed) return false;
    const std::string who = text::trim(value::text_of(row->value("close_initiated_by", Json())));
    const std::string method = text::trim(value::text_of(row->value("close_method", Json())));
    // Both fields are needed: a listed initiator without a method does not count as a running
    // close.
    if ((who == "0dte_auto" || who == "user_single" || who == "expiry_guard" || who == "user_close_all") &&
        !method.empty())
      return true;
  } catch (...) {
    MLOG_DEBUG(logger(), "Close-in-progress check failed for {}: {}", text::id8(_signal_id),
               log::exception_message(std::current_exception()));
  }
  return false;
}

// Brings both spellings together, so " c" and "Call" both compare as "CALL". Other text passes
// through trimmed and in upper case.
std::string ExitService::normalize_right(const std::string& right) {
  std::string r = text::to_upper(text::trim(right));
  if (r == "C") return "CALL";
  if (r == "P") return "PUT";
  return r;
}

// Counts the other open trades of the same right whose result is at or under the threshold. A
// trade that cannot be judged is skipped, and a failed query gives 0, so missing data does not
// raise the take-profit.
int ExitService::_count_losing_same_side_open_positions(double threshold) {
  const std::string id8 = text::id8(_signal_id);
  LocalDB::Rows trades;
  try {
    trades = _db.get_open_position_trades();
  } catch (...) {
    MLOG_WARNING(logger(), "Dynamic TP: failed to query open trades for {}: {}", id8,
                 log::exception_message(std::current_exception()));
    return 0;
  }
  const std::string side = normalize_right(_right);
  int losers = 0;
  for (const auto& t : trades) {
    if (!t.is_object()) continue;
    const std::string other = value::text_of(t.value("signal_id", Json()));
    // The trade's own position is left out, as it must not raise its own target.
    if (other == _signal_id || normalize_right(value::text_of(t.value("right", Json()))) != side) continue;
    const std::string other8 = text::id8(other);
    try {
      const Json fp = t.value("fill_price", Json()), fq = t.value("fill_qty", Json());
      const double price = value::read_number(fp).value_or(0.0);
      const double qty = value::read_number(fq).value_or(0.0);
      // Both values are needed: the price divides below, and a quantity of zero means nothing was
      // filled. The negated form also skips NaN.
      if (!(price > 0) || !(qty > 0)) {
        MLOG_INFO(logger(), "Dynamic TP skip for {}: same-side trade {} missing fill data (fill_price={}, fill_qty={})",
                  id8, other8, text::py_str(fp), text::py_str(fq));
        continue;
      }
      // The bridge's answer can fail or hold no price; value_or turns the failure into an empty
      // mark, so the next check covers both.
      auto mark =
          _ib.get_current_price(value::text_of(t.value("symbol", Json("SPXW"))),
                                value::read_number(t.value("strike", Json(0))).value_or(0.0),
                                value::text_of(t.value("right", Json())), value::text_of(t.value("expiry", Json())))
              .value_or(std::nullopt);
      if (!mark) {
        MLOG_INFO(logger(), "Dynamic TP skip for {}: same-side trade {} has no live mark", id8, other8);
        continue;
      }
      if (!(*mark > 0)) {
        MLOG_INFO(logger(), "Dynamic TP skip for {}: same-side trade {} invalid mark={}", id8, other8,
                  text::py_float(*mark));
        continue;
      }
      // A fill of 2.00 with a mark of 1.50 gives -25 %, which counts at a threshold of -20. The
      // comparison is signed, so a loss threshold is a negative number; at 0 a trade that is just
      // even counts too.
      const double pnl = (*mark / price - 1.0) * 100.0;
      const bool counted = pnl <= threshold;
      MLOG_INFO(logger(),
                "Dynamic TP inspect for {}: same-side trade {} mark={} fill={} pnl_pct={} threshold={} counted={}", id8,
                other8, p2(*mark), p2(price), p2(pnl), p2(threshold), counted ? "YES" : "NO");
      if (counted) ++losers;
    } catch (...) {
      MLOG_INFO(logger(), "Dynamic TP skip for {}: failed to inspect same-side trade {} ({})", id8, other8,
                log::exception_message(std::current_exception()));
    }
  }
  return losers;
}

std::pair<double, std::string> ExitService::effective_tp_settings() {
  const std::string mode = value::text_of(_setting("tp_mode", "%"));
  const double base = value::read_number(_setting("tp_value")).value_or(0.0);
  // The dynamic rule adds percentage points, so a take-profit in another mode is returned as
  // configured.
  if (mode != "%") return {base, mode};
  if (!value::truthy(_setting("dynamic_tp_enabled"))) return {base, mode};
  const double threshold = value::read_number(_setting("dynamic_tp_loss_threshold_pct")).value_or(0.0);
  const double step = value::read_number(_setting("dynamic_tp_step_pct")).value_or(0.0);
  const double max_setting = value::read_number(_setting("dynamic_tp_max_pct")).value_or(0.0);
  // dynamic_take_profit_pct treats 0 the same way; settling it here makes the log show the limit
  // in force.
  const double max = max_setting == 0 ? base : max_setting;
  const int losers = _count_losing_same_side_open_positions(threshold);
  const double v = dynamic_take_profit_pct(base, step, max, losers);
  MLOG_INFO(logger(), "Dynamic TP {} for {}: base={}% losing_same_side={} step={}% max={}% final={}%",
            losers > 0 ? "applied" : "active", text::id8(_signal_id), p2(base), losers, p2(step), p2(max), p2(v));
  return {v, "%"};
}

// A disabled side has no price, even when the row holds one. Without a stored price two calls can
// differ, because the dynamic count reads current marks.
std::optional<double> ExitService::take_profit_price() {
  if (!value::truthy(_setting("tp_enabled"))) return std::nullopt;
  if (stored_tp_price) return stored_tp_price;
  auto [v, mode] = effective_tp_settings();
  return take_profit_from_fill(fill_price, v, mode);
}

std::optional<double> ExitService::stop_loss_price() {
  if (!value::truthy(_setting("sl_enabled"))) return std::nullopt;
  if (stored_sl_price) return stored_sl_price;
  // A missing value reads as 0 and puts the stop at the fill; exit_prices_on_grid then moves it
  // one tick under.
  const double v = value::read_number(_setting("sl_value")).value_or(0.0);
  return stop_loss_from_fill(fill_price, v, value::text_of(_setting("sl_mode", "%")));
}

// Re-reads the orders until each has ended or the time is up. Ids of zero or less get no entry, so
// the caller must not expect one for them. An entry whose final is still false may belong to an
// order that is working.
std::map<int, ExitService::Ended> ExitService::await_ended(IBBridge& ib, Clock& clock,
                                                          const std::vector<int>& order_ids, double seconds) {
  std::map<int, Ended> seen;
  for (int id : order_ids)
    if (id > 0) seen[id];
  auto pending = [&] {
    return std::any_of(seen.begin(), seen.end(), [](const auto& e) { return !e.second.final; });
  };
  // The sum serves as a change mark: it differs from an earlier reading when the bridge has
  // counted a new event for one of the orders.
  auto events = [&] {
    std::uint64_t n = 0;
    for (const auto& e : seen) n += ib.order_events(e.first);
    return n;
  };
  // Offline the bridge answers from its cache alone. An order still on the
  // working list has not ended, whatever else says so.
  auto read = [&] {
    if (!ib.is_ready() || ib.reconnecting() || ib.is_stale()) return;
    auto open = ib.get_open_orders();
    // A failed read changes nothing; the next round tries again until the deadline.
    if (!open.ok()) return;
    std::set<int> working;
    for (const auto& t : *open)
      if (t) working.insert(t->order_id());
    for (auto& [id, ex] : seen) {
      if (ex.final || working.count(id)) continue;
      auto status = ib.get_order_status(id);
      if (!status.ok() || !broker::is_final_status(*status)) continue;
      ex.final = true;
      // The small addition keeps a quantity such as 2.9999999999 from being cut to 2.
      ex.executed = static_cast<int>(ib.get_order_filled_quantity(id).value_or(0.0) + 1e-9);
      // "Filled" counts as sold even when the quantity could not be read, so sold can be true
      // while executed is 0.
      ex.sold = *status == "Filled" || ex.executed > 0;
    }
  };
  const double deadline = clock.monotonic() + seconds;
  while (!seen.empty()) {
    // Taken before the read, so an event that arrives during it ends the next wait at once instead
    // of being missed.
    const std::uint64_t before = events();
    read();
    if (!pending()) break;
    // The deadline is checked after the read, so even a wait of 0 seconds looks once.
    const double left = deadline - clock.monotonic();
    if (left <= 0) break;
    // The half-second limit forces a new read when no event comes, for instance after the
    // connection returns.
    ib.sleep_until(std::min(left, 0.5), [&] { return events() > before; });
  }
  return seen;
}

// nullptr also stands for a failed lookup, so it does not prove that the order is gone.
broker::TradePtr ExitService::working_trade(IBBridge& ib, int order_id) {
  if (order_id <= 0) return nullptr;
  try {
    auto orders = ib.get_open_orders();
    if (!orders.ok()) {
      MLOG_DEBUG(logger(), "Live trade lookup failed for order {}: {}", order_id, orders.error().message());
      return nullptr;
    }
    for (const auto& t : *orders) {
      if (!t || t->order_id() != order_id) continue;
      const std::string s = t->status();
      if (s.empty() || is_dead_status(s) || s == "Filled") continue;
      return t;
    }
  } catch (const std::exception& e) {
    MLOG_DEBUG(logger(), "Live trade lookup failed for order {}: {}", order_id, e.what());
  }
  return nullptr;
}

// Up to eight pauses of half a second, about four seconds. (false, true) is a definite refusal;
// (false, false) means unknown, and the order may still be working.
std::pair<bool, bool> ExitService::_confirm(const broker::TradePtr& trade, const std::string& label) {
  for (int i = 0; i < 8; ++i) {
    if (!_ib.connected()) return {false, false};
    // The pause ends early once the broker has answered for the order (any
    // status past the client's own PendingSubmit): the next side goes out
    // on the acknowledgement, not after the whole pause.
    _ib.sleep_until(EXIT_CONFIRM_PAUSE, [&] {
      const std::string s = trade ? trade->status() : std::string();
      return (!s.empty() && s != "PendingSubmit") || refused_as_duplicate_id(trade);
    });
    const std::string s = trade ? trade->status() : std::string();
    // The order never reached the book: the id belongs to another order,
    // whose status must not be read as this one's.
    if (refused_as_duplicate_id(trade)) return {false, true};
    if (is_dead_status(s)) {
      MLOG_ERROR(logger(), "{} order rejected by IB: status={}", label, s);
      return {false, true};
    }
    // PendingSubmit does not end the pause early, but it is accepted here once the pause has run
    // out.
    if (is_working_exit_status(s) || s == "Filled") return {true, false};
    const int id = trade ? trade->order_id() : 0;
    if (id > 0) {
      // The trade object gave no usable status, so the order is looked up by id in the open
      // orders. place passes these same members by reference, so its trade becomes the live one as
      // well.
      auto live = working_trade(_ib, id);
      if (live && is_working_exit_status(live->status())) {
        (label == "TP" ? tp_trade : sl_trade) = live;
        return {true, false};
      }
    }
  }
  MLOG_WARNING(logger(), "{} order not confirmed within verification window", label);
  return {false, false};
}

// Adds to the flags and does not clear one, so sides confirmed earlier stay placed. False tells
// place_with_retry to send nothing in that pass.
bool ExitService::resync(ExitPlacement& placed) {
  if (oca_group.empty()) return true;
  try {
    auto orders = _ib.get_open_orders();
    if (!orders.ok()) {
      MLOG_WARNING(logger(), "Exit resync failed for {}: {}", text::id8(_signal_id), orders.error().message());
      return false;
    }
    for (const auto& t : *orders) {
      if (!t) continue;
      const std::string s = t->status();
      if (s.empty() || is_dead_status(s) || s == "Filled") continue;
      const broker::Order o = t->order();
      // Group and action must both match, which keeps orders of other trades on the account from
      // being taken for this one's exits.
      if (o.oca_group != oca_group || text::to_upper(o.action) != "SELL") continue;
      const ExitSide side = exit_side_of_type(text::to_upper(o.order_type));
      if (side == ExitSide::tp && !placed.tp_placed) {
        placed.tp_placed = true;
        tp_trade = t;
        MLOG_INFO(logger(), "Resync found live TP order {} in OCA {}", t->order_id(), oca_group);
      } else if (side == ExitSide::sl && !placed.sl_placed) {
        placed.sl_placed = true;
        sl_trade = t;
        MLOG_INFO(logger(), "Resync found live SL order {} in OCA {}", t->order_id(), oca_group);
      }
    }
  } catch (...) {
    MLOG_WARNING(logger(), "Exit resync failed for {}: {}", text::id8(_signal_id),
                 log::exception_message(std::current_exception()));
    return false;
  }
  return true;
}

void ExitService::place(ExitPlacement& placed) {
  const std::string id8 = text::id8(_signal_id);
  if (closing_in_progress()) {
    MLOG_WARNING(logger(), "Suppressing TP/SL creation for {} because terminal close is already in progress", id8);
    return;
  }
  const bool tp_on = value::truthy(_setting("tp_enabled"));
  const bool sl_on = value::truthy(_setting("sl_enabled"));
  if (!tp_on && !sl_on) return;
  const ExitPrices prices = exit_prices_on_grid({take_profit_price(), stop_loss_price()}, fill_price);
  const std::optional<double> tp = prices.tp, sl = prices.sl;
  // place_with_retry has already set a group; a caller that runs place alone may come with none,
  // and a given name is kept.
  if (oca_group.empty()) oca_group = new_exit_group_name(_signal_id, _clock.now());
  const bool paired = tp_on && sl_on;
  if (!contract) return;

  auto exit_order = [&](ExitSide side, double price, const char* label) {
    return build_exit_order({side, price, fill_qty, exit_order_ref(_signal_id, label), oca_group, paired});
  };
  // The sides confirmed here, when each went out.
  struct Confirmed {
    const char* label;
    broker::TradePtr trade;
    // Points at the caller's flag, so a refusal that comes after the confirmation can take the
    // mark back.
    bool* placed;
    double sent_at;
  };
  std::vector<Confirmed> confirmed_here;
  // Places one side and records it once the broker confirms it; true when confirmed.
  auto place_side = [&](const broker::Order& o, const std::string& label, broker::TradePtr& trade,
                        const char* id_key, const char* price_key, double price) {
    // The broker's trade of a sent order; nullptr, with the cause logged, when it was not placed.
    auto send = [&](const broker::Order& order) -> broker::TradePtr {
      auto sent = _ib.place_order(*contract, order);
      if (sent.ok()) return *sent;
      if (sent.error().kind == bridge::BrokerErrorKind::refused)
        MLOG_ERROR(logger(), "{} rejected for {}: {}", label, id8, sent.error().message());
      else
        MLOG_WARNING(logger(), "{} not placed for {}: {}", label, id8, sent.error().message());
      return nullptr;
    };
    // Taken before the send, so the time spent sending and confirming counts towards the pause
    // checked at the end.
    double sent_at = _clock.monotonic();
    trade = send(o);
    if (!trade) return false;
    auto [confirmed, rejected] = _confirm(trade, label);
    // Repeats for a refused id alone, at most three times after the first send. Another rejection
    // or an unknown state ends here, since a second order could then stand beside a working first
    // one.
    for (int again = 1; !confirmed && again <= DUPLICATE_ID_RETRIES && refused_as_duplicate_id(trade); ++again) {
      MLOG_WARNING(logger(), "{} order id {} refused as a duplicate for {} — placing it again with a fresh id", label,
                   trade->order_id(), id8);
      broker::Order fresh = o;
      // The copy keeps price, size and group; clearing the id is what lets the order go out under
      // a new one.
      fresh.order_id = 0;
      sent_at = _clock.monotonic();
      trade = send(fresh);
      if (!trade) return false;
      std::tie(confirmed, rejected) = _confirm(trade, label);
    }
    if (confirmed) {
      // The price written is the one in the order after rounding, so the row matches what the
      // broker holds.
      _write("monitoring", {{id_key, trade->order_id()}, {price_key, price}, {"oca_group", oca_group}});
      const bool tp_side = label == "TP";
      // The literals are stored rather than label's own text, because label is a temporary string
      // that ends with this call while the list is read later.
      confirmed_here.push_back({tp_side ? "TP" : "SL", trade, tp_side ? &placed.tp_placed : &placed.sl_placed, sent_at});
      return true;
    }
    if (rejected)
      MLOG_ERROR(logger(), "{} rejected for {}", label, id8);
    else
      MLOG_WARNING(logger(), "{0} remained unconfirmed for {1} — not marking {0} as placed; retry/resync required",
                   label, id8);
    return false;
  };

  if (tp_on && tp && *tp > 0 && !placed.tp_placed) {
    const broker::Order o = exit_order(ExitSide::tp, *tp, "tp");
    if (place_side(o, "TP", tp_trade, "tp_order_id", "tp_price", o.lmt_price)) {
      placed.tp_placed = true;
      MLOG_INFO(logger(), "TP placed: SELL {}x @ ${}", fill_qty, p2(o.lmt_price));
    }
  }
  // A take-profit the market had already passed fills at once: its contracts
  // are sold, and a stop sent now would sell what is no longer held.
  if (sl_on && !placed.sl_placed && placed.tp_placed && tp_trade) {
    const broker::TradeView v = tp_trade->snapshot();
    // Without the check for a size above zero, an order with no quantity would read as filled. The
    // tolerance absorbs rounding in the filled amount.
    if (v.order.total_quantity > 0 && v.order_status.filled >= v.order.total_quantity - 1e-9) {
      MLOG_WARNING(logger(), "TP filled at once for {}: no SL for contracts already sold", id8);
      // No stop exists, but the mark makes place_with_retry see the side as settled and stop
      // retrying.
      placed.sl_placed = true;
      return;
    }
  }
  if (sl_on && sl && *sl > 0 && !placed.sl_placed) {
    const broker::Order o = exit_order(ExitSide::sl, *sl, "sl");
    if (place_side(o, "SL", sl_trade, "sl_order_id", "sl_price", o.aux_price)) {
      placed.sl_placed = true;
      MLOG_INFO(logger(), "SL placed: SELL {}x trigger @ ${}, limit @ ${}", fill_qty, p2(o.aux_price),
                p2(o.lmt_price));
    }
  }
  // A confirmation ends on the broker's first answer, so the next side goes
  // out at once; a broker may still refuse a side right after acknowledging
  // it. A side counts as placed only once a whole pause passed since it went
  // out without a refusal; one refused is left to the retries and the repair.
  // A side the group cancelled because the other one filled was no refusal.
  auto any_fill = [&] {
    for (const Confirmed& c : confirmed_here)
      if (c.trade->snapshot().order_status.filled > 0) return true;
    return false;
  };
  for (const Confirmed& c : confirmed_here) {
    // If the side went out 0.3 s ago, 0.2 s remain; after 0.6 s nothing is left and the status is
    // read at once.
    const double left = EXIT_CONFIRM_PAUSE - (_clock.monotonic() - c.sent_at);
    if (left > 0) _ib.sleep_until(left, [&] { return is_dead_status(c.trade->status()); });
    const std::string status = c.trade->status();
    // A fill on either side explains a dead status, so the flag stays. Otherwise it is cleared and
    // the next pass may send the side again.
    if (!is_dead_status(status) || any_fill()) continue;
    *c.placed = false;
    MLOG_ERROR(logger(), "{} order rejected by IB after its acknowledgement: status={}", c.label, status);
    MLOG_ERROR(logger(), "{} rejected for {}", c.label, id8);
  }
}

ExitPlacement ExitService::place_with_retry() {
  const std::string id8 = text::id8(_signal_id);
  auto ok = [](bool b) { return b ? "OK" : "FAILED"; };
  ExitPlacement placed;
  if (closing_in_progress()) {
    MLOG_WARNING(logger(), "Skipping exit placement for {} because terminal close is already in progress", id8);
    return placed;
  }
  const bool tp_on = value::truthy(_setting("tp_enabled"));
  const bool sl_on = value::truthy(_setting("sl_enabled"));
  if (!tp_on && !sl_on) {
    MLOG_INFO(logger(), "No exit orders configured — manual management only");
    return placed;
  }
  // Replaces a group the caller may have set, since exits after a fill start a group of their own.
  oca_group = new_exit_group_name(_signal_id, _clock.now());
  // Written before an order goes out, so the row already names the group if the run ends between
  // sending and confirming.
  _write("monitoring", {{"oca_group", oca_group}});
  // A disabled side counts as done; otherwise a trade with one exit would use up all its attempts.
  auto done = [&] { return (!tp_on || placed.tp_placed) && (!sl_on || placed.sl_placed); };
  for (int n = 1; n <= EXIT_ORDER_RETRIES; ++n) {
    try {
      // Leaves the loop instead of waiting; the flags returned tell the caller which side is still
      // open.
      if (!_ib.connected() || _ib.reconnecting() || _ib.is_stale()) {
        MLOG_ERROR(logger(), "IB unavailable during exit placement for {} (attempt {}/{})", id8, n, EXIT_ORDER_RETRIES);
        break;
      }
      if (n >= 2) {
        MLOG_INFO(logger(), "Exit retry {}/{} for {} — resyncing with IB first", n, EXIT_ORDER_RETRIES, id8);
        // Gives an order left unconfirmed time to show up in the open orders before resync reads
        // them.
        _ib.sleep(3.0);
        // An earlier side may be working unconfirmed: without the group read, nothing goes out again.
        if (!resync(placed)) {
          if (n < EXIT_ORDER_RETRIES) _ib.sleep(EXIT_ORDER_RETRY_DELAY);
          // The failed read uses up an attempt, so the loop still ends after EXIT_ORDER_RETRIES.
          continue;
        }
        if (done()) return placed;
      }
      place(placed);
      if (done()) return placed;
      if (n < EXIT_ORDER_RETRIES) {
        MLOG_WARNING(logger(), "Exit order incomplete for {} (attempt {}/{}) TP={} SL={}", id8, n, EXIT_ORDER_RETRIES,
                     ok(placed.tp_placed), ok(placed.sl_placed));
        _ib.sleep(EXIT_ORDER_RETRY_DELAY);
      }
    } catch (...) {
      // Flags set before the exception remain, so the next attempt sends just what is missing.
      MLOG_ERROR(logger(), "Exit order error on attempt {}: {}", n, log::exception_message(std::current_exception()));
      if (n < EXIT_ORDER_RETRIES) _ib.sleep(EXIT_ORDER_RETRY_DELAY);
    }
  }
  return placed;
}

bool ExitService::verify_group() {
  OCAManager oca(_ib, _db, _clock);
  // A side without a trade is passed as id 0.
  return oca.verify_oca_group(tp_trade ? tp_trade->order_id() : 0, sl_trade ? sl_trade->order_id() : 0, oca_group,
                              _signal_id);
}

}  // namespace morvane
