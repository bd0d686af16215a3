// Entry preparation and placement: qualification, readiness, the cap, the
// balance check, session times, the good-till-date limit BUY, the lookups of
// the entry order by id and one step of the cap-safe repricing walk.
#include <algorithm>
#include <cmath>
#include <ctime>
#include <exception>

#include "bridge/ib_bridge.h"
#include "common/civil_date.h"
#include "common/text_format.h"
#include "common/time_util.h"
#include "common/value_read.h"
#include "execution/order_manager.h"
#include "execution/order_manager_internal.h"
#include "execution/tick_rounder.h"
#include "storage/local_db.h"

namespace morvane {

using order_manager_detail::is_dead_status;
using order_manager_detail::logger;

namespace {

// Seconds since midnight Eastern: 34200 and 57600. The session test that uses them includes the
// opening second and excludes the closing one, so 16:00:00 already counts as closed.
constexpr int OPEN_SECONDS = 9 * 3600 + 30 * 60;
constexpr int CLOSE_SECONDS = 16 * 3600;

// 1 Monday .. 7 Sunday; 1970-01-01 was a Thursday.
int weekday_of_days(long days) {
  // Day 0 gives (0 + 3) % 7 = 3, so the result is 4, Thursday. The remainder of a negative number
  // is negative or zero in C++, hence the correction below for dates before 1970.
  long w = (days + 3) % 7;
  if (w < 0) w += 7;
  return static_cast<int>(w) + 1;
}

// A missing key, a null and an empty text all end in the fallback, so a caller cannot tell them
// apart.
std::string signal_text(const Json& signal, const char* key, const std::string& fallback) {
  auto it = signal.find(key);
  if (it == signal.end() || it->is_null()) return fallback;
  std::string v = value::text_of(*it);
  return v.empty() ? fallback : v;
}

// 0.0 stands for both a missing strike and one that does not read as a number.
double signal_strike(const Json& signal) {
  auto it = signal.find("strike");
  if (it == signal.end()) return 0.0;
  return value::read_number(*it).value_or(0.0);
}

std::string p2(double v) { return text::fixed(v, 2); }

// The cast truncates, so the small addition keeps a count such as 2.9999999999 from becoming 2.
// The trade must not be null.
int executed_of(const broker::TradePtr& t) { return static_cast<int>(t->executed() + 1e-9); }

// An order filled in full is never among the open orders: asking for them
// cannot change what a look-up of it there answers, and with nothing else
// working the ask is a round trip to the broker that holds the broker thread
// while the position waits for its exits.
bool fully_filled(const broker::TradePtr& t, int order_id) {
  // A trade with another id says nothing about the order asked for, so it counts as not filled and
  // the caller goes on to its look-up.
  if (!t || t->order_id() != order_id) return false;
  const broker::TradeView v = t->snapshot();
  // Status and both quantities come from the one snapshot taken above. The test on the total keeps
  // an order with quantity 0 from passing as filled, since 0 >= 0 would hold.
  return v.order_status.status == "Filled" && v.order.total_quantity > 0 &&
         v.order_status.filled >= v.order.total_quantity - 1e-9;
}

}  // namespace

// --- Qualification and readiness ------------------------------------------------

std::optional<broker::Contract> OrderManager::_qualify_contract() {
  auto contract = ib.qualify_contract(signal_text(signal, "symbol", "SPXW"), signal_text(signal, "expiry", ""),
                                      signal_strike(signal), signal_text(signal, "right", "CALL"));
  if (!contract.ok()) return std::nullopt;
  return *contract;
}

// Repeats the qualification until it succeeds, the budget is spent or a cancel is requested; the
// last two both return nullopt. A zero or negative budget makes no attempt at all.
std::optional<broker::Contract> OrderManager::_qualify_contract_with_retry(double budget) {
  const std::string id8 = text::id8(signal_id);
  const double deadline = _elapsed() + std::max(0.0, budget);
  int attempt = 0;
  bool delay_logged = false;
  while (_elapsed() < deadline) {
    if (_cancel_requested) return std::nullopt;
    // Rounds spent waiting for the broker are counted too, so the attempt number in the logs can
    // exceed the number of qualification requests sent.
    ++attempt;
    if (!_broker_ready_for_new_entry()) {
      if (!delay_logged) MLOG_INFO(logger(), "Delaying contract qualification for {} until broker is ready", id8);
      delay_logged = true;
      _clock.sleep_for(PRE_ENTRY_RETRY_SLEEP);
      continue;
    }
    // Reset once the broker is ready, so a later outage within the same wait is logged again.
    delay_logged = false;
    auto c = _qualify_contract();
    if (c) {
      if (attempt > 1) MLOG_INFO(logger(), "Contract qualification succeeded for {} on attempt {}", id8, attempt);
      return c;
    }
    // Logs attempts 1, 3, 6, 9 and so on, which keeps a long run of failures from flooding the
    // log.
    if (attempt == 1 || attempt % 3 == 0)
      MLOG_WARNING(logger(), "Contract qualification attempt {} failed for {} — retrying", attempt, id8);
    _clock.sleep_for(PRE_ENTRY_RETRY_SLEEP);
  }
  return std::nullopt;
}

bool OrderManager::_broker_ready_for_new_entry() const {
  try {
    return ib.connected() && !ib.reconnecting() && !ib.is_stale();
  } catch (...) {
    // Polled while waiting: a link that cannot answer is not ready, and the wait logs the link's state.
    return false;
  }
}

bool OrderManager::_wait_for_broker_ready(double budget) {
  // Written as a negated comparison so that NaN as well as a negative budget becomes 0. Even then
  // readiness is tested before the wait gives up.
  if (!(budget > 0)) budget = 0.0;
  const double deadline = _elapsed() + budget;
  bool warned = false;
  while (true) {
    if (_broker_ready_for_new_entry()) return true;
    if (!warned) {
      bool c = false, r = false, s = false;
      try {
        c = ib.connected();
        r = ib.reconnecting();
        s = ib.is_stale();
      } catch (...) {
        // A flag that cannot be read shows as False in the line below.
      }
      MLOG_WARNING(logger(),
                   "Broker not ready for new entry {} (connected={}, reconnecting={}, stale={}) — waiting up to {}s",
                   text::id8(signal_id), text::py_bool(c), text::py_bool(r), text::py_bool(s), text::fixed(budget, 0));
      warned = true;
    }
    // The time left also bounds the sleep below, so the wait does not sleep past its deadline by a
    // full retry interval.
    const double left = deadline - _elapsed();
    if (left <= 0 || _cancel_requested) break;
    _clock.sleep_for(std::min(PRE_ENTRY_RETRY_SLEEP, left));
  }
  // One more look after the loop: the link may have come up during the last sleep, or a cancel may
  // have ended the wait while the broker was ready.
  return _broker_ready_for_new_entry();
}

// --- Balance -----------------------------------------------------------------------

bool OrderManager::_check_balance() {
  // Prefers freshly requested figures and falls back to the account data the bridge already holds
  // when the refresh fails. With no readable "available" field the balance counts as 0.
  AccountData acct = ib.refresh_account_data().value_or(ib.account_data());
  double available = 0.0;
  if (acct.is_object() && acct.contains("available"))
    available = value::read_number(acct["available"]).value_or(0.0);
  // The cap is worked out on first need and kept in the member, so the balance check, the
  // placement and the repricing walk share one value. A cap that is not positive counts as not yet
  // known and is computed again.
  if (!(_entry_cap_price > 0)) _entry_cap_price = _get_entry_cap_price();
  const int qty = _get_quantity();
  // One contract covers 100 units of the quoted price, and 10% is added on top. A cap of 2.50 with
  // 2 contracts costs 500 and requires 550.
  const double cost = _entry_cap_price * qty * 100.0;
  const double required = cost * 1.1;
  double committed = 0.0;
  double reserved_own = 0.0;
  if (_queue) {
    try {
      _queue->with([&](QueueView& q) {
        committed = q.get_committed_funds();
        reserved_own = q.reservation_for(signal_id);
      });
    } catch (...) {
      MLOG_WARNING(logger(), "Committed funds read failed for {}: {}", text::id8(signal_id),
                   log::exception_message(std::current_exception()));
      // Both values are reset together, since the read may have failed between them. Other
      // commitments then come out as 0 and the check rests on the account's available amount
      // alone.
      committed = 0.0;
      reserved_own = 0.0;
    }
  }
  // This signal's own share: exactly what the queue reserved for it, else the
  // queue's formula.
  double own = reserved_own;
  // The committed total may contain this signal's own share, which must come off or the entry
  // would compete with itself. Without a reservation the share is estimated from the signal's
  // price, or from the cap when that price is absent or not finite.
  if (!(own > 0)) {
    auto price = signal.contains("entry_price") ? value::read_number(signal["entry_price"]) : std::nullopt;
    own = (price && std::isfinite(*price) ? *price : _entry_cap_price) * qty * 100.0 * 1.1;
  }
  // Example: 1200 committed with 550 of it our own leaves 650 for others; from 1000 available, 350
  // is effective, and a required 550 is refused. The clamp at 0 keeps an own share larger than the
  // total from adding to the balance.
  const double other = std::max(0.0, committed - own);
  const double effective = available - other;
  if (effective < required) {
    MLOG_WARNING(logger(), "Insufficient balance: effective=${} (available=${} - other_committed=${}) < required=${}",
                 p2(effective), p2(available), p2(other), p2(required));
    return false;
  }
  MLOG_INFO(logger(), "Balance OK for {}: effective=${}, required=${} (other_committed=${})", text::id8(signal_id),
            p2(effective), p2(required), p2(other));
  return true;
}

// Either the explicit boolean flag or all three markers together make a trade manual. A flag set
// to false does not settle the matter: the markers are still tested.
bool OrderManager::_is_manual_trade() const {
  auto it = signal.find("manual_trade");
  if (it != signal.end() && it->is_boolean() && it->get<bool>()) return true;
  return signal_text(signal, "strategy_id", "") == "manual" && signal_text(signal, "initiated_by", "") == "user_manual" &&
         signal_id.rfind("manual-", 0) == 0;
}

// --- Session times -------------------------------------------------------------------

OrderManager::WallTime OrderManager::eastern_fixed_offset(double epoch) {
  std::time_t t = static_cast<std::time_t>(std::floor(epoch));
  std::tm utc{};
  gmtime_r(&t, &utc);
  // Works without time zone data by choosing the offset from the UTC month: 4 hours behind from
  // March to October, 5 in the other months.
  const int offset = (utc.tm_mon + 1 >= 3 && utc.tm_mon + 1 <= 10) ? -4 : -5;
  // With the offset already added to the epoch, reading it as UTC yields the Eastern wall clock
  // fields.
  t += offset * 3600;
  std::tm et{};
  gmtime_r(&t, &et);
  WallTime w;
  w.year = et.tm_year + 1900;
  w.month = et.tm_mon + 1;
  w.day = et.tm_mday;
  w.hour = et.tm_hour;
  w.minute = et.tm_min;
  w.second = et.tm_sec;
  // The C library counts Sunday as 0, while WallTime uses 1 Monday to 7 Sunday, the same numbering
  // as weekday_of_days.
  w.weekday = et.tm_wday == 0 ? 7 : et.tm_wday;
  return w;
}

// Opposite direction of eastern_fixed_offset, with the month taken from the Eastern date. A July
// 09:30 gets 4 hours added and becomes 13:30 UTC; a January one becomes 14:30 UTC.
double OrderManager::eastern_fixed_to_utc(int year, int month, int day, int hour, int minute, int second) {
  const int offset = (month >= 3 && month <= 10) ? 4 : 5;
  return static_cast<double>(civil::days_from_civil(year, month, day)) * 86400.0 + hour * 3600.0 + minute * 60.0 + second +
         offset * 3600.0;
}

// The market zone's own rules decide when they can be read; the month-based offset is just the
// fallback.
OrderManager::WallTime OrderManager::eastern_of(double epoch) {
  if (auto z = timeutil::in_zone(epoch, timeutil::kMarketZone)) {
    WallTime w;
    w.year = z->year;
    w.month = z->month;
    w.day = z->day;
    w.hour = z->hour;
    w.minute = z->minute;
    w.second = z->second;
    w.weekday = z->weekday;
    return w;
  }
  return eastern_fixed_offset(epoch);
}

double OrderManager::eastern_to_utc(int year, int month, int day, int hour, int minute, int second) {
  if (auto t = timeutil::from_zone(year, month, day, hour, minute, second, timeutil::kMarketZone)) return *t;
  return eastern_fixed_to_utc(year, month, day, hour, minute, second);
}

// The dash between date and time is how Interactive Brokers marks a good-till-date as UTC; with a
// space the time would be read in another zone. Fractions of a second are dropped downward.
std::string OrderManager::format_gtd(double epoch) {
  std::time_t t = static_cast<std::time_t>(std::floor(epoch));
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H:%M:%S", &utc);
  return buf;
}

OrderManager::WallTime OrderManager::_now_et_naive() const { return eastern_of(_now()); }

// Returns the current time while a session is running, otherwise 09:30 Eastern of the next weekday
// session, as UTC seconds.
double OrderManager::_next_cboe_session_open_utc() const {
  const double now = _now();
  const WallTime et = eastern_of(now);
  const int secs = et.hour * 3600 + et.minute * 60 + et.second;
  const bool weekday = et.weekday <= 5;
  if (weekday && secs >= OPEN_SECONDS && secs < CLOSE_SECONDS) return now;
  long days = static_cast<long>(civil::days_from_civil(et.year, et.month, et.day));
  // Today still counts when it is a weekday before the open. Friday 17:00 moves on to Saturday,
  // and the loop below carries it to Monday.
  if (!(weekday && secs < OPEN_SECONDS)) ++days;
  while (weekday_of_days(days) >= 6) ++days;
  const civil::Date open_day = civil::civil_from_days(days);
  // Converts with the offset in force on the opening day itself, which matters when the clocks
  // change over the weekend in between.
  return eastern_to_utc(open_day.year, open_day.month, open_day.day, 9, 30, 0);
}

std::optional<double> OrderManager::_contract_session_close_utc() const {
  const std::string expiry = signal_text(signal, "expiry", "");
  // Requiring exactly eight digits also guarantees that the stoi calls below cannot throw.
  if (expiry.size() != 8 || !std::all_of(expiry.begin(), expiry.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const int y = std::stoi(expiry.substr(0, 4));
  const int m = std::stoi(expiry.substr(4, 2));
  const int d = std::stoi(expiry.substr(6, 2));
  if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  // 16:00 Eastern on the expiry date is taken as the contract's last moment. Callers must handle
  // nullopt, which means the expiry was missing or not a usable YYYYMMDD date.
  return eastern_to_utc(y, m, d, 16, 0, 0);
}

std::string OrderManager::_build_ib_gtd_utc(double extra_seconds) const {
  const double now = _now();
  double at = 0.0;
  if (!_is_manual_trade()) {
    // The order has to outlive the wait for its fill, so it expires at least 60 seconds after the
    // entry timeout. With a timeout of 300 the lifetime is 360 seconds, or extra_seconds if that
    // is longer.
    at = now + std::max(extra_seconds, static_cast<double>(_get_entry_timeout_seconds()) + 60.0);
  } else {
    // A manual order may be placed while the market is closed. Its lifetime is counted from the
    // next open, so it does not lapse overnight before it could trade.
    const double start = std::max(now, _next_cboe_session_open_utc());
    at = start + extra_seconds;
    auto close = _contract_session_close_utc();
    // If that expiry would reach the contract's own close or lie beyond it, the lifetime is
    // counted from now instead. An unreadable expiry skips this test.
    if (close && at >= *close) at = now + extra_seconds;
  }
  return format_gtd(at);
}

// --- Cap and timeout ---------------------------------------------------------------------

double OrderManager::_get_entry_cap_price() {
  const std::string id8 = text::id8(signal_id);
  double signal_price = 0.0;
  if (signal.contains("entry_price")) signal_price = value::read_number(signal["entry_price"]).value_or(0.0);
  // A NaN or infinite price becomes 0, which the callers treat as having no cap.
  if (!std::isfinite(signal_price)) signal_price = 0.0;
  // Manual trades use the price given with the signal; the cap settings do not apply to them.
  if (_is_manual_trade()) return round_to_tick(signal_price);
  try {
    std::string mode = text::to_lower(text::trim(value::text_of(_setting("entry_cap_mode", "signal"))));
    if (mode.empty()) mode = "signal";
    // Any mode other than "custom" ends at the signal price, and so does a custom price that is
    // not positive and finite. A settings read that throws a standard exception lands there too.
    if (mode == "custom") {
      Json raw = _setting("entry_cap_custom_price", 0);
      double custom = value::read_number(raw).value_or(0.0);
      if (custom > 0 && std::isfinite(custom)) {
        MLOG_INFO(logger(), "Using user-configured entry cap ${} for {} (signal suggested ${})", p2(custom), id8,
                  p2(signal_price));
        return round_to_tick(custom);
      }
      MLOG_WARNING(logger(),
                   "entry_cap_mode=custom but entry_cap_custom_price is invalid ({}); falling back to signal price",
                   value::text_of(raw));
    }
  } catch (const std::exception& e) {
    MLOG_WARNING(logger(), "entry_cap_mode lookup failed: {}; using signal price", e.what());
  }
  // 0.0 means no usable cap: placement then refuses for want of a valid limit, and the repricing
  // walk finds no candidate.
  return signal_price > 0 ? round_to_tick(signal_price) : 0.0;
}

int OrderManager::_get_entry_timeout_seconds() const {
  Json raw = _setting("entry_timeout_seconds");
  // Null, blank, unreadable and 0 all select the default silently; a number outside 10 to 7200
  // also does, but with a warning. The range test comes before the final cast, so a huge value
  // cannot overflow the int.
  if (raw.is_null() || (raw.is_string() && text::trim(raw.get<std::string>()).empty())) return static_cast<int>(ENTRY_TIMEOUT);
  auto v = value::read_whole(raw);
  if (!v) return static_cast<int>(ENTRY_TIMEOUT);
  if (*v == 0) return static_cast<int>(ENTRY_TIMEOUT);
  if (*v < 10 || *v > 7200) {
    MLOG_WARNING(logger(), "entry_timeout_seconds={} out of range [10,7200]; using default {}", *v,
                 static_cast<int>(ENTRY_TIMEOUT));
    return static_cast<int>(ENTRY_TIMEOUT);
  }
  return static_cast<int>(*v);
}

// --- Entry order ------------------------------------------------------------------------------

void OrderManager::_record_entry_on_row(const broker::TradePtr& trade, const std::string& row_state) {
  const int id = trade ? trade->order_id() : 0;
  // An id of 0 leaves the last known entry id in place, while the row gets null for its order id.
  if (id > 0) _last_entry_id = id;
  _update_state(row_state, {{"entry_order_id", id > 0 ? Json(id) : Json()},
                            {"submitted_at", timeutil::iso_utc(_now())},
                            {"quantity_requested", _get_quantity()}});
}

// Null has two meanings here. When a check or a cancel stops the BUY before it is sent,
// _entry_unanswered stays as it was; when the broker gave no trade back, the flag is set and the
// caller must look the order up before sending another.
broker::TradePtr OrderManager::_place_entry_order(std::optional<double> limit) {
  const std::string id8 = text::id8(signal_id);
  if (!contract) return nullptr;
  const int qty = _get_quantity();
  if (!(_entry_cap_price > 0)) _entry_cap_price = _get_entry_cap_price();
  const double cap = _entry_cap_price;
  const double working = round_to_tick(limit.value_or(cap));
  // The negated comparison also catches NaN, which would slip through a plain test for working <=
  // 0.
  if (!(working > 0)) {
    MLOG_ERROR(logger(), "Refusing to place entry with invalid limit price: {}", text::py_float(limit.value_or(cap)));
    return nullptr;
  }
  // Compared after rounding, because rounding to a tick may itself lift the price. The tolerance
  // lets a limit equal to the cap pass despite floating-point noise.
  if (cap > 0 && working > cap + 1e-9) {
    MLOG_ERROR(logger(), "Refusing to place entry above cap for {}: working={} cap={}", id8, p2(working), p2(cap));
    return nullptr;
  }
  const std::string gtd = _build_ib_gtd_utc();
  broker::Order order;
  order.action = "BUY";
  order.order_type = "LMT";
  order.total_quantity = qty;
  order.lmt_price = working;
  // Lets the limit order fill outside regular trading hours as well.
  order.outside_rth = true;
  order.tif = "GTD";
  order.good_till_date = gtd;
  // _find_entry_by_ref searches for exactly this 20-character prefix. The two must be cut the same
  // way, or an unanswered order could not be found again.
  order.order_ref = text::first_chars(signal_id, 20);
  if (_entry_retry_count > 0)
    MLOG_INFO(logger(),
              "Re-submitting entry order for {}: qty={}, price={}, cap={}, retry={}, tif=GTD, goodTillDate={} (UTC)",
              id8, qty, p2(working), p2(cap), _entry_retry_count, gtd);
  else
    MLOG_INFO(logger(), "Submitting entry order for {}: qty={}, price={}, cap={}, tif=GTD, goodTillDate={} (UTC)", id8,
              qty, p2(working), p2(cap), gtd);
  // The last moment a cancel can still keep the BUY from going out.
  if (_cancel_requested) return nullptr;
  broker::TradePtr trade = ib.place_order(*contract, order).value_or(nullptr);
  // No answer is not "not sent": the next BUY waits for a look-up by reference.
  if (!trade) _entry_unanswered = true;
  if (trade) {
    // The repricing walk measures its next candidate against this limit.
    _last_entry_limit = working;
    // The first order lands on the row as `submitted`, a re-submission during
    // the wait as `waiting_fill`: never a backward move.
    _record_entry_on_row(trade, state() == "waiting_fill" ? "waiting_fill" : "submitted");
  }
  return trade;
}

// Three outcomes: nullopt when the look-up itself failed, a null trade when it worked but found
// nothing to adopt, and otherwise the order. Treating the first as the second could lead to a
// duplicate BUY.
std::optional<broker::TradePtr> OrderManager::_find_entry_by_ref() {
  auto trades = ib.find_trades_by_ref(text::first_chars(signal_id, 20));
  if (!trades.ok()) return std::nullopt;
  broker::TradePtr working, filled;
  for (const auto& t : *trades) {
    if (!t || text::to_upper(t->order().action) != "BUY") continue;
    // Executed contracts are a position, whatever the order's status now says.
    if (executed_of(t) > 0) {
      // The highest order id wins within each group, and an order with executions beats a working
      // one. If order 41 was cancelled after 1 fill and order 42 is still working, 41 is returned.
      // Final orders without executions are ignored.
      if (!filled || t->order_id() > filled->order_id()) filled = t;
    } else if (!broker::is_final_status(t->status())) {
      if (!working || t->order_id() > working->order_id()) working = t;
    }
  }
  return filled ? filled : working;
}

void OrderManager::_adopt_entry(const broker::TradePtr& found) {
  const std::string id8 = text::id8(signal_id);
  if (const int executed = executed_of(found); executed > 0)
    MLOG_WARNING(logger(), "Adopting filled entry order {} for {} found by its order reference (filled={})",
                 found->order_id(), id8, executed);
  else
    MLOG_WARNING(logger(), "Adopting working entry order {} for {} found by its order reference", found->order_id(), id8);
  if (const double limit = found->order().lmt_price; limit > 0) _last_entry_limit = limit;
  // Same rule as at placement: a row already in `waiting_fill` keeps that state.
  _record_entry_on_row(found, state() == "waiting_fill" ? "waiting_fill" : "submitted");
}

// Passes on the three outcomes of _find_entry_by_ref. While the look-up fails, _entry_unanswered
// stays set and blocks the next BUY; the warning is logged once per run of failures.
std::optional<broker::TradePtr> OrderManager::_resolve_unanswered_entry() {
  auto found = _find_entry_by_ref();
  if (!found) {
    if (!_lookup_failure_logged)
      MLOG_WARNING(logger(), "Entry order lookup by reference failed for {} — refusing replacement submit",
                   text::id8(signal_id));
    _lookup_failure_logged = true;
    return std::nullopt;
  }
  _lookup_failure_logged = false;
  // Cleared even when nothing was found: the broker has answered that no such order exists, so a
  // new BUY may go out.
  _entry_unanswered = false;
  if (*found) _adopt_entry(*found);
  return found;
}

broker::TradePtr OrderManager::_place_entry_order_with_retry(double budget) {
  const std::string id8 = text::id8(signal_id);
  const double deadline = _elapsed() + std::max(0.0, budget);
  int attempt = 0;
  while (_elapsed() < deadline) {
    ++attempt;
    // A placement whose answer was lost may still have reached the broker (and
    // may have filled at once): adopt that order rather than send a second BUY.
    if (_entry_unanswered) {
      auto found = _resolve_unanswered_entry();
      // Adoption comes before the cancel check, so an order that did reach the broker is handed to
      // the caller even when a cancel is pending.
      if (found && *found) return *found;
      if (!found) {
        if (_cancel_requested) return nullptr;
        _clock.sleep_for(PRE_ENTRY_RETRY_SLEEP);
        continue;
      }
    }
    if (_cancel_requested) return nullptr;
    const double left = deadline - _elapsed();
    // Waits in slices of 0.1 to 1 second, so the loop returns often to its deadline and cancel
    // checks. The lower bound covers a remaining time that has just run down to 0 or below.
    if (!_wait_for_broker_ready(std::max(0.1, std::min(1.0, left)))) continue;
    if (_cancel_requested) return nullptr;
    broker::TradePtr trade = _place_entry_order();
    if (trade) {
      if (attempt > 1) MLOG_INFO(logger(), "Entry submission succeeded for {} on attempt {}", id8, attempt);
      return trade;
    }
    if (attempt == 1 || attempt % 3 == 0)
      MLOG_WARNING(logger(), "Entry submit attempt {} returned no trade for {} — retrying", attempt, id8);
    _clock.sleep_for(PRE_ENTRY_RETRY_SLEEP);
  }
  // The last placement may have gone unanswered just as the budget ran out. One final look-up
  // decides whether there is an order to adopt, and no further BUY is sent.
  if (!_entry_unanswered) return nullptr;
  auto found = _resolve_unanswered_entry();
  if (found && *found) return *found;
  if (!found)
    MLOG_ERROR(logger(), "Entry order for {} could not be confirmed at the broker — not re-submitting", id8);
  return nullptr;
}

// --- Lookups by order id ---------------------------------------------------------------------

broker::TradePtr OrderManager::_refresh_trade_object(const broker::TradePtr& trade, int order_id) {
  if (order_id <= 0 || fully_filled(trade, order_id)) return trade;
  try {
    for (const auto& t : ib.get_open_orders().value_or({}))
      if (t && t->order_id() == order_id) return t;
  } catch (...) {
    MLOG_DEBUG(logger(), "Trade refresh failed for order {}: {}", order_id,
               log::exception_message(std::current_exception()));
  }
  return trade;
}

broker::TradePtr OrderManager::_find_live_trade_by_order_id(int order_id) {
  return ExitService::working_trade(ib, order_id);
}

EntryOrderStatus OrderManager::_query_entry_status_by_order_id(int order_id) {
  EntryOrderStatus out;
  if (order_id <= 0) return out;
  try {
    // A completely filled entry skips the live search and takes the direct reads below.
    if (!fully_filled(entry_trade, order_id)) out.live_trade = _find_live_trade_by_order_id(order_id);
    if (out.live_trade) {
      out.status = out.live_trade->status();
      out.filled_qty = static_cast<int>(out.live_trade->filled());
      out.avg_fill_price = out.live_trade->avg_fill_price();
    } else {
      // With no live trade the status and fill price are asked for by id; a failed read leaves an
      // empty status and a price of 0.
      out.status = ib.get_order_status(order_id).value_or("");
      out.avg_fill_price = ib.get_order_fill_price(order_id).value_or(0.0);
    }
    // Contracts actually executed, also when the status lags the executions.
    out.filled_qty =
        std::max(out.filled_qty, static_cast<int>(ib.get_order_filled_quantity(order_id).value_or(0.0) + 1e-9));
  } catch (...) {
    MLOG_DEBUG(logger(), "Entry status read failed for order {}: {}", order_id,
               log::exception_message(std::current_exception()));
    // Values read before the failure are discarded, so that half-updated figures are not taken for
    // a result. The live trade is kept if it had been found.
    EntryOrderStatus empty;
    empty.live_trade = out.live_trade;
    return empty;
  }
  return out;
}

// Answers whether a replacement BUY may be sent without risking a double position. Every doubt
// counts as no; an id of 0 or below means there is no earlier order to worry about.
bool OrderManager::_entry_order_is_safely_dead(int order_id) {
  if (order_id <= 0) return true;
  const std::string id8 = text::id8(signal_id);
  for (int check = 0; check < 6; ++check) {
    EntryOrderStatus s = _query_entry_status_by_order_id(order_id);
    // Tested before the status: an order cancelled after a partial fill is dead but has left a
    // position, so it must not be replaced.
    if (s.filled_qty > 0) {
      MLOG_WARNING(logger(),
                   "Previous entry order {} shows fill activity for {} (status={}, filled={}) — refusing replacement submit",
                   order_id, id8, s.status, s.filled_qty);
      return false;
    }
    if (is_dead_status(s.status)) return true;
    // A working or filled status settles the question at once. "Filled" refuses even if the
    // executed quantity still reads 0.
    if (s.status == "PendingSubmit" || s.status == "PreSubmitted" || s.status == "Submitted" || s.status == "Filled") {
      MLOG_WARNING(logger(), "Previous entry order {} still appears live for {} (status={}) — refusing replacement submit",
                   order_id, id8, s.status);
      return false;
    }
    // A status in neither group may be in transition, so it is read up to six times, half a second
    // apart, about 3 seconds in all.
    _pause(0.5);
  }
  MLOG_WARNING(logger(),
               "Previous entry order {} remained ambiguous for {} after verification window — refusing replacement submit",
               order_id, id8);
  return false;
}

// --- Repricing walk ------------------------------------------------------------------------------

double OrderManager::_get_entry_aggression_cushion(double market_price) {
  // The cushion is added to the market price to make a fill likelier, and it grows with the price.
  // With a tick of 0.05, a market of 0.80 gets 0.05 and one of 2.00 gets 0.10; from 3.00 upward it
  // is at least 0.20.
  const double t = get_tick_size(market_price);
  if (market_price < 1.0) return std::max(t, 0.05);
  if (market_price < 3.0) return std::max(2 * t, 0.10);
  return std::max(2 * t, 0.20);
}

std::optional<double> OrderManager::_get_current_entry_candidate_price() {
  const std::string id8 = text::id8(signal_id);
  std::optional<double> market;
  try {
    // The call can fail, or succeed without a price. The nested value_or turns both into an empty
    // market.
    market = ib.get_current_price(signal_text(signal, "symbol", "SPXW"), signal_strike(signal),
                                  signal_text(signal, "right", "CALL"), signal_text(signal, "expiry", ""))
                 .value_or(std::nullopt);
  } catch (const std::exception& e) {
    MLOG_DEBUG(logger(), "Current price lookup failed for {}: {}", id8, e.what());
    return std::nullopt;
  }
  if (!market || !std::isfinite(*market) || *market <= 0) return std::nullopt;
  const double m = *market;
  if (!(_entry_cap_price > 0)) _entry_cap_price = _get_entry_cap_price();
  const double cap = _entry_cap_price;
  if (!(cap > 0)) return std::nullopt;
  // Above the cap there is nothing to bid, so the walk waits. The message is limited to one per
  // interval because this is reached repeatedly.
  if (m > cap + 1e-9) {
    const double now = _elapsed();
    if (now - _price_wait_log_ts >= PRICE_WAIT_LOG_INTERVAL) {
      _price_wait_log_ts = now;
      MLOG_INFO(logger(), "Entry retry waiting for better price for {}: market={} > cap={}", id8, p2(m), p2(cap));
    }
    return std::nullopt;
  }
  // The cap limits the sum: a market of 2.00 plus a cushion of 0.10 under a cap of 2.05 gives
  // 2.05.
  const double candidate = round_to_tick(std::min(cap, m + _get_entry_aggression_cushion(m)));
  if (!(candidate > 0)) return std::nullopt;
  if (_last_entry_limit) {
    const double last = *_last_entry_limit;
    const double t = get_tick_size(std::max(candidate, last));
    // A new limit must lie more than half a tick below the previous one, so successive limits move
    // downward. After 2.10 with a tick of 0.05 the threshold is 2.075: 2.05 passes, another 2.10
    // does not. Half a tick also absorbs floating-point noise.
    if (candidate >= last - t / 2) {
      MLOG_DEBUG(logger(),
                 "Skipping retry for {} because candidate {} is not meaningfully below last rejected limit {}", id8,
                 p2(candidate), p2(last));
      return std::nullopt;
    }
  }
  return candidate;
}

// One step of the walk. True means entry_trade now refers to another order, newly placed or
// adopted; false leaves it unchanged, and the caller can try again later.
bool OrderManager::_try_submit_better_entry_if_available(double deadline) {
  const double now = _elapsed();
  if (now >= deadline) return false;
  if (!ib.connected() || ib.reconnecting() || ib.is_stale()) return false;
  if (now - _last_reprice_check_ts < ENTRY_REPRICE_CHECK_INTERVAL) return false;
  // Stamped before the remaining checks, so a step that fails them uses up the interval too and
  // the broker is not queried on each call.
  _last_reprice_check_ts = now;
  // The earlier order must be confirmed dead and without fills first. Otherwise both could fill
  // and double the position.
  if (entry_trade && !_entry_order_is_safely_dead(_order_id_of(entry_trade))) return false;
  if (_entry_unanswered) {
    // The last repricing BUY got no answer: it may be working or filled.
    auto found = _resolve_unanswered_entry();
    if (!found) return false;
    if (*found) {
      entry_trade = *found;
      return true;
    }
  }
  auto candidate = _get_current_entry_candidate_price();
  if (!candidate) return false;
  // Counted before placement, because _place_entry_order uses it to log a re-submission. A step
  // stopped by a cancel or left without a trade is counted as well.
  ++_entry_retry_count;
  MLOG_INFO(logger(), "Retrying entry for {} with aggressive cap-safe price: new={}, previous={}, cap={}",
            text::id8(signal_id), p2(*candidate), _last_entry_limit ? p2(*_last_entry_limit) : std::string("None"),
            p2(_entry_cap_price));
  if (_cancel_requested) return false;
  broker::TradePtr trade = _place_entry_order(*candidate);
  if (!trade) return false;
  entry_trade = trade;
  return true;
}

// 0 stands for no trade; the look-ups by id treat it as no order.
int OrderManager::_order_id_of(const broker::TradePtr& trade) const { return trade ? trade->order_id() : 0; }

int OrderManager::_total_of(const broker::TradePtr& trade) const {
  return trade ? static_cast<int>(trade->order().total_quantity + 1e-9) : 0;
}

}  // namespace morvane
