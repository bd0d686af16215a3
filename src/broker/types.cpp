/*
 * Value logic for contracts, orders, executions and quotes. Execution reports are matched by id
 * without the last dotted part, so a correction replaces the report it corrects, and status
 * reports are merged so that a fill count does not go back. Trade and TickerLine each keep their
 * state behind a mutex: readers get copies, and writers pass a function to update(), which runs it
 * under that lock.
 */
#include "broker/types.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "common/text_format.h"

namespace morvane::broker {

std::string Contract::summary() const {
  std::string s = trading_class.empty() ? symbol : trading_class;
  if (!sec_type.empty() && sec_type != "OPT") s += " " + sec_type;
  if (!last_trade_date.empty()) s += " " + last_trade_date;
  if (strike != 0.0) s += " " + text::py_float(strike);
  if (!right.empty()) s += " " + right;
  return s;
}

namespace {
// Drops the last dot and what follows: "a.b.01" and "a.b.02" share the key "a.b". An id without a
// dot is its own key. The result points into the argument, which must outlive it.
std::string_view key_of(std::string_view exec_id) {
  const auto dot = exec_id.rfind('.');
  return dot == std::string_view::npos ? exec_id : exec_id.substr(0, dot);
}
}  // namespace

std::string execution_key(const std::string& exec_id) { return std::string(key_of(exec_id)); }

// Compares ids as text and expects both to share a key; an equal id is a repeat, not a correction.
bool corrects(const Execution& known, const Execution& report) { return report.exec_id > known.exec_id; }

bool record_execution(std::vector<Execution>& list, const Execution& e) {
  const std::string_view key = key_of(e.exec_id);
  for (auto& known : list) {
    if (key_of(known.exec_id) != key) continue;
    if (!corrects(known, e)) return false;
    // Overwriting in place keeps the list order and one entry per key.
    known = e;
    return true;
  }
  list.push_back(e);
  return true;
}

bool is_final_status(const std::string& status) {
  const auto& f = final_statuses();
  return std::find(f.begin(), f.end(), status) != f.end();
}

bool take_status_report(OrderStatus& known, const OrderStatus& report) {
  // A late non-final report must not reopen a finished order.
  if (is_final_status(known.status) && !is_final_status(report.status)) return false;
  const OrderStatus before = known;
  known = report;
  // With 5 known as filled, a report of 3 still updates the status but keeps the old filled,
  // remaining and average price, which belong together.
  if (report.filled < before.filled) {
    known.filled = before.filled;
    known.remaining = before.remaining;
    known.avg_fill_price = before.avg_fill_price;
  }
  // True only when the status text changed; a fill-only change is stored yet returns false.
  return known.status != before.status;
}

TradeView Trade::snapshot() const {
  std::lock_guard<std::mutex> g(_m);
  return _v;
}
Contract Trade::contract() const {
  std::lock_guard<std::mutex> g(_m);
  return _v.contract;
}
Order Trade::order() const {
  std::lock_guard<std::mutex> g(_m);
  return _v.order;
}
OrderStatus Trade::order_status() const {
  std::lock_guard<std::mutex> g(_m);
  return _v.order_status;
}
std::vector<TradeLogEntry> Trade::log() const {
  std::lock_guard<std::mutex> g(_m);
  return _v.log;
}
std::vector<Execution> Trade::fills() const {
  std::lock_guard<std::mutex> g(_m);
  return _v.fills;
}
int Trade::order_id() const {
  std::lock_guard<std::mutex> g(_m);
  return _v.order.order_id;
}
std::string Trade::status() const {
  std::lock_guard<std::mutex> g(_m);
  return _v.order_status.status;
}
bool Trade::is_done() const {
  std::lock_guard<std::mutex> g(_m);
  return is_final_status(_v.order_status.status);
}
double Trade::filled() const {
  std::lock_guard<std::mutex> g(_m);
  return _v.order_status.filled;
}
double Trade::executed() const {
  std::lock_guard<std::mutex> g(_m);
  double fills = 0.0;
  std::set<std::string_view> seen;
  for (const auto& e : _v.fills)
    if (e.exec_id.empty() || seen.insert(key_of(e.exec_id)).second) fills += e.shares;
  // Fills and status can disagree, so the larger count wins: fills of 2 and 3 against a status of
  // 4 give 5.
  return std::max(_v.order_status.filled, fills);
}
double Trade::remaining() const {
  std::lock_guard<std::mutex> g(_m);
  return _v.order_status.remaining;
}
double Trade::avg_fill_price() const {
  std::lock_guard<std::mutex> g(_m);
  return _v.order_status.avg_fill_price;
}
void Trade::update(const std::function<void(TradeView&)>& change) {
  std::lock_guard<std::mutex> g(_m);
  // The mutex is not recursive, so the function must not call this trade's own accessors.
  change(_v);
}

double Ticker::midpoint() const {
  if (has_value(bid) && has_value(ask) && bid > 0 && ask > 0 && ask >= bid) return (bid + ask) / 2.0;
  return NaN;
}

double Ticker::market_price() const {
  double mid = midpoint();
  if (has_value(mid)) {
    // With bid 10 and ask 12, a last of 11 is returned, but 13 gives way to the midpoint, 11.
    if (has_value(last) && last >= bid && last <= ask) return last;
    return mid;
  }
  if (has_value(last) && last > 0) return last;
  if (has_value(close) && close > 0) return close;
  return NaN;
}

Ticker TickerLine::snapshot() const {
  std::lock_guard<std::mutex> g(_m);
  return _t;
}
Contract TickerLine::contract() const {
  std::lock_guard<std::mutex> g(_m);
  return _t.contract;
}
void TickerLine::update(const std::function<void(Ticker&)>& change) {
  std::lock_guard<std::mutex> g(_m);
  change(_t);
}

}  // namespace morvane::broker
