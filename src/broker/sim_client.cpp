/*
 * Plays a broker connection against an in-process simulated exchange. Calls go straight to the
 * exchange, but what it reports comes back as messages in the session's inbox, which _pump takes
 * out and _dispatch turns into kept records and events. Only connect, run and the timed requests
 * pump, so records and events stand still between them. _request makes a blocking call of this by
 * pumping until the answer to its id is in. The exchange has one lock and the client's records
 * another; where both are held, the exchange's is taken first.
 */
#include "broker/sim_client.h"

#include <algorithm>

#include "broker/errors.h"
#include "broker/sim_internal.h"
#include "broker/sim_model.h"
#include "common/text_format.h"
#include "common/time_util.h"

namespace morvane::broker {

using simdetail::Msg;
using simdetail::MsgKind;

namespace {

Status not_connected() { return Status::failure(err::NOT_CONNECTED, err::NOT_CONNECTED_TEXT); }

// "N S|D|W|M|Y" in seconds; 0 when unreadable.
double duration_seconds(const std::string& text) {
  // Upper-casing lets "1 d" through, but the blank is required: "1D" gives 0, which
  // historical_bars refuses.
  std::string t = text::to_upper(text::trim(text));
  auto sp = t.find(' ');
  if (sp == std::string::npos) return 0.0;
  double n = std::atof(t.substr(0, sp).c_str());
  std::string unit = text::trim(t.substr(sp + 1));
  if (unit == "S") return n;
  if (unit == "D") return n * 86400.0;
  if (unit == "W") return n * 7 * 86400.0;
  // Months and years have a flat length of 30 and 365 days, so "3 M" is 7776000 seconds whatever
  // the calendar says.
  if (unit == "M") return n * 30 * 86400.0;
  if (unit == "Y") return n * 365 * 86400.0;
  return 0.0;
}

// "5 mins", "1 hour", "1 day", "30 secs" in seconds; 0 when unreadable.
double bar_seconds(const std::string& text) {
  std::string t = text::to_lower(text::trim(text));
  auto sp = t.find(' ');
  if (sp == std::string::npos) return 0.0;
  double n = std::atof(t.substr(0, sp).c_str());
  std::string unit = t.substr(sp + 1);
  // Only the start of the unit is compared, so singular and plural both pass: "1 min" gives 60 and
  // "5 mins" 300.
  if (unit.rfind("sec", 0) == 0) return n;
  if (unit.rfind("min", 0) == 0) return n * 60;
  if (unit.rfind("hour", 0) == 0) return n * 3600;
  if (unit.rfind("day", 0) == 0) return n * 86400;
  if (unit.rfind("week", 0) == 0) return n * 7 * 86400;
  if (unit.rfind("month", 0) == 0) return n * 30 * 86400;
  return 0.0;
}

// "" (now), "YYYYMMDD HH:MM:SS[ zone]" or "YYYYMMDD-HH:MM:SS" (UTC).
std::optional<double> end_time(const std::string& text, double now) {
  std::string t = text::trim(text);
  if (t.empty()) return now;
  // Both written forms take 17 characters up to the seconds. The character between date and time
  // is not looked at.
  if (t.size() < 17) return std::nullopt;
  // A zone begins at position 18, after a blank, as in "20240102 09:30:00 US/Eastern". Without
  // one, either form is read as UTC.
  std::string zone = t.size() > 18 ? text::trim(t.substr(18)) : "UTC";
  if (zone == "US/Eastern") zone = timeutil::kMarketZone;
  try {
    // std::stoi throws on a field that holds no number; the catch below turns that into no time.
    return timeutil::from_zone(std::stoi(t.substr(0, 4)), std::stoi(t.substr(4, 2)), std::stoi(t.substr(6, 2)),
                               std::stoi(t.substr(9, 2)), std::stoi(t.substr(12, 2)), std::stoi(t.substr(15, 2)), zone);
  } catch (...) {
    // An unreadable time is no time.
    return std::nullopt;
  }
}

// Seconds from the start of the N-th last trading day to `end`: "1 D" of
// intraday bars is the last session, as the broker counts days.
double trading_days_span(double end, int days, bool use_rth) {
  // Walks back from the market-zone day of `end`. With 2 days, regular hours and an end on Monday
  // 10:00, Monday 9:30 counts first, the weekend is passed over and Friday 9:30 becomes the start:
  // 261000 seconds when no clock change falls between.
  auto z = timeutil::in_market_zone(end);
  std::string day = timeutil::yyyymmdd(z);
  auto start_of = [&](const std::string& d) {
    auto e = timeutil::from_zone(std::stoi(d.substr(0, 4)), std::stoi(d.substr(4, 2)), std::stoi(d.substr(6, 2)),
                                 use_rth ? 9 : 0, use_rth ? 30 : 0, 0, timeutil::kMarketZone);
    // A start that can't be worked out becomes `end`, which the loop then passes over as a day not
    // yet begun.
    return e.value_or(end);
  };
  int counted = 0;
  double start = end;
  // Looks at 30 calendar days at most, so a larger count gets the trading days found within them.
  for (int i = 0; i < 30 && counted < days; ++i) {
    std::string d = sim::add_days(day, -i);
    if (sim::weekday_of(d) > 5) continue;
    double s = start_of(d);
    // A session that has not begun by `end` is no trading day yet: at Monday 8:00 with regular
    // hours, one day means Friday's session.
    if (s >= end) continue;
    start = s;
    ++counted;
  }
  return end - start;
}

}  // namespace

// Keeps references into the exchange, which must outlive the client: even the destructor locks it
// to close the session.
SimClient::SimClient(SimExchange& exchange) : _ex(exchange), _impl(*exchange._impl) {}

SimClient::~SimClient() { disconnect(); }

// Forgets all that the last connection brought. Trades a caller still holds stay alive through
// their shared pointers but are no longer found here, so they get no more updates.
void SimClient::_reset_state() {
  std::lock_guard<std::mutex> g(_m);
  _connected = false;
  _accounts.clear();
  _rec = ClientRecords{};
  _responses.clear();
  _request_errors.clear();
  _abandoned_requests.clear();
}

// Succeeds only once handshake_end has been handed out by the pump. The old records are cleared
// before the attempt, so a failed connect loses them too, while disconnect alone keeps them
// readable.
Status SimClient::connect(const std::string& host, int port, int client_id, double timeout) {
  if (is_connected()) return Status::failure(0, "Already connected");
  _reset_state();
  SimExchange::Impl::Opened opened;
  {
    std::lock_guard<std::mutex> g(_impl.m);
    opened = _impl.open_session(host, port, client_id);
  }
  if (opened.code != 0) return Status::failure(opened.code, opened.text);
  std::string timeout_text = "Timed out connecting to " + host + ":" + std::to_string(port);
  if (opened.hang) {
    _session.reset();
    // Uses up the whole timeout on the exchange's clock, as a gateway that never answers would;
    // with the session reset there is no inbox to read.
    _pump(timeout, [] { return false; });
    return Status::failure(0, timeout_text);
  }
  _session = opened.session;
  _client_id = client_id;
  bool done = _pump(timeout, [this] {
    std::lock_guard<std::mutex> g(_m);
    return _connected;
  });
  // The session was opened but its handshake did not finish in time, so it must be closed on the
  // exchange's side too.
  if (!done) {
    std::lock_guard<std::mutex> g(_impl.m);
    _impl.close_session(_session);
    return Status::failure(0, timeout_text);
  }
  return Status::success({});
}

// Raises no on_connection_lost. The closed session stays in _session, which is why callers test
// is_connected() as well as the pointer.
void SimClient::disconnect() {
  if (_session) {
    std::lock_guard<std::mutex> g(_impl.m);
    _impl.close_session(_session);
  }
  std::lock_guard<std::mutex> g(_m);
  _connected = false;
}

bool SimClient::is_connected() const {
  std::lock_guard<std::mutex> g(_m);
  return _connected;
}

int SimClient::client_id() const { return _client_id; }

// The condition is never true, so this ends at the deadline or through wake(). It returns how many
// messages were dispatched meanwhile, including those taken by requests that handlers made.
int SimClient::run(double seconds) {
  const int before = _processed;
  _pump(seconds, [] { return false; }, true);
  return _processed - before;
}

void SimClient::wake() {
  {
    // The flag changes under the exchange's lock because the waiting pump tests it under that
    // lock; otherwise the notification could fall between its test and its sleep and be missed.
    std::lock_guard<std::mutex> g(_impl.m);
    _woken = true;
  }
  _impl.cv.notify_all();
}

Status SimClient::req_current_time() {
  if (!is_connected() || !_session) return not_connected();
  std::lock_guard<std::mutex> g(_impl.m);
  _impl.note(_client_id, "req_current_time", 0, {}, {}, "");
  // Like any answer: held while the exchange is frozen, lost with the session.
  Msg m;
  m.kind = MsgKind::current_time;
  _impl.deliver(_session, std::move(m), _impl.opt.request_latency);
  return Status::success({});
}

namespace {
// A run of messages is handed out without a pass of the matching before each
// one: a pass is repeated only once the exchange has changed, something is
// due, or this much of the clock's time has gone by. What a pass finds goes
// behind the messages waiting anyway.
constexpr double ADVANCE_GRAIN = 0.001;
}  // namespace

// Works through messages until done() holds, the deadline passes or, for run(), a wake comes in.
// All three are tested only when no message is in hand, so even zero seconds hands out what is
// already waiting, and a steady flow can outlast the deadline.
bool SimClient::_pump(double seconds, const std::function<bool()>& done, bool end_on_wake) {
  Clock& clock = _impl.clock;
  double deadline = clock.monotonic() + std::max(0.0, seconds);
  bool advanced = false;
  std::uint64_t advanced_version = 0;
  double advanced_at = 0.0;
  while (true) {
    std::optional<Msg> msg;
    std::vector<SimExchange::Impl::External> due;
    {
      std::lock_guard<std::mutex> g(_impl.m);
      const double mono = clock.monotonic();
      auto next = _impl.next_due();
      // The version is noted after the pass, so changes made by the pass itself do not call for
      // another one.
      if (!advanced || _impl.version != advanced_version || (next && *next <= mono) ||
          mono - advanced_at >= ADVANCE_GRAIN) {
        due = _impl.advance();
        advanced = true;
        advanced_version = _impl.version;
        advanced_at = mono;
      }
      if (_session && !_session->inbox.empty()) {
        msg = std::move(_session->inbox.front());
        _session->inbox.pop_front();
      }
    }
    for (auto& fn : due) fn(_ex);
    if (!due.empty()) continue;
    // Quote changes are held back through a run of ticks and go out as one batch before the next
    // message of another kind, or when the inbox is empty. Handlers thus see the quotes that came
    // before a fill ahead of that fill.
    if (!msg || msg->kind != MsgKind::tick) _flush_tickers();
    if (msg) {
      ++_processed;
      _dispatch(*msg);
      continue;
    }
    // Called with no lock held, since the conditions passed in take the client's own lock.
    if (done()) return true;
    std::unique_lock<std::mutex> lk(_impl.m);
    // The lock was free while done() ran, so a message may have come in since the first look.
    if (_session && !_session->inbox.empty()) continue;
    // Only run() uses up a wake. One that comes during a request stays set, and the next run()
    // returns as soon as its inbox is empty.
    if (end_on_wake && _woken) {
      _woken = false;
      return false;
    }
    double now = clock.monotonic();
    if (now >= deadline) return false;
    double wait = deadline - now;
    // Sleeps no longer than to the exchange's next timed event: with 5 seconds left and an event
    // due in 2, it waits 2 and then lets the matching run.
    if (auto next = _impl.next_due()) wait = std::min(wait, std::max(0.0, *next - now));
    if (wait <= 0) continue;
    // Read under the lock that is handed to wait_for, so a change another thread makes from here
    // on differs from it and ends the wait.
    uint64_t seen = _impl.version;
    clock.wait_for(lk, _impl.cv, wait, [&] {
      return _impl.version != seen || (_session && !_session->inbox.empty()) || (end_on_wake && _woken);
    });
    // Time has passed, so the next round must run the matching whatever the version says.
    advanced = false;
  }
}

void SimClient::_flush_tickers() {
  std::vector<Ticker> batch;
  {
    std::lock_guard<std::mutex> g(_m);
    batch = _rec.take_pending_tickers();
  }
  // Emitted after the lock is released: the mutex is not recursive, and a handler that asked this
  // client for a record would block on it forever.
  if (!batch.empty()) on_pending_tickers.emit(batch);
}

void SimClient::_store_account_value(const AccountValue& value) {
  std::lock_guard<std::mutex> g(_m);
  _rec.store_account_value(value);
}

TradePtr SimClient::_trade_for(int order_id) {
  std::lock_guard<std::mutex> g(_m);
  return _rec.trade(order_id);
}

// Applies one message. Records change under the client's lock, and events are raised once it is
// released so that handlers can call back into the client.
void SimClient::_dispatch(Msg& msg) {
  Clock& clock = _impl.clock;
  switch (msg.kind) {
    case MsgKind::handshake: {
      std::lock_guard<std::mutex> g(_m);
      _accounts = msg.accounts;
      break;
    }
    case MsgKind::handshake_end: {
      std::lock_guard<std::mutex> g(_m);
      _connected = true;
      break;
    }
    case MsgKind::connection_lost: {
      {
        std::lock_guard<std::mutex> g(_m);
        // A loss that follows disconnect(), or a second one, raises no event.
        if (!_connected) break;
        _connected = false;
      }
      on_connection_lost.emit();
      break;
    }
    case MsgKind::error: {
      // The error's id is looked up as an order id; a match adds the error to that trade's log
      // under its present status, which does not change.
      if (TradePtr t = _trade_for(msg.error.req_id)) {
        double now = clock.now();
        t->update([&](TradeView& v) {
          v.log.push_back(TradeLogEntry{now, v.order_status.status, msg.error.text, msg.error.code});
        });
      }
      on_error.emit(msg.error);
      break;
    }
    case MsgKind::open_order: {
      TradePtr t = _trade_for(msg.order.order_id);
      // An order this connection has no trade for becomes known here. Its whole quantity counts as
      // remaining until a status report says otherwise.
      if (!t) {
        TradeView v;
        v.contract = msg.contract;
        v.order = msg.order;
        v.order_status.order_id = msg.order.order_id;
        v.order_status.remaining = msg.order.total_quantity;
        t = std::make_shared<Trade>(v);
        std::lock_guard<std::mutex> g(_m);
        _rec.add_trade(msg.order.order_id, t);
      } else {
        // Only the contract and the order are replaced; status, fills and log stay as they are.
        t->update([&](TradeView& v) {
          v.contract = msg.contract;
          v.order = msg.order;
        });
      }
      on_open_order.emit(t);
      break;
    }
    case MsgKind::order_status: {
      TradePtr t = _trade_for(msg.status.order_id);
      // A status for an unknown order is dropped, because it has no contract or order to build a
      // trade from.
      if (!t) break;
      double now = clock.now();
      t->update([&](TradeView& v) {
        bool changed = true;
        // With _relay_every_report on, the report overwrites the status as it stands. Otherwise
        // take_status_report decides what is taken over and whether it counts as a change.
        if (_relay_every_report) {
          changed = v.order_status.status != msg.status.status;
          v.order_status = msg.status;
        } else {
          changed = take_status_report(v.order_status, msg.status);
        }
        // A repeated status with no message leaves no log entry, though on_order_status is still
        // raised for it.
        if (changed || !msg.log_message.empty())
          v.log.push_back(TradeLogEntry{now, msg.status.status, msg.log_message, 0});
      });
      {
        std::lock_guard<std::mutex> g(_m);
        // Must follow the update: is_done() reads the new status, and the open-trade index is kept
        // in step by it.
        _rec.note_status(msg.status.order_id, t->is_done());
      }
      on_order_status.emit(t);
      break;
    }
    case MsgKind::execution: {
      TradePtr t = _trade_for(msg.exec.order_id);
      {
        std::lock_guard<std::mutex> g(_m);
        // A report already known ends here, so it touches no fills and raises no event.
        if (!_rec.store_execution(msg.exec)) break;
      }
      if (t) t->update([&](TradeView& v) { record_execution(v.fills, msg.exec); });
      // The trade is null when the execution belongs to an order not known here, so handlers must
      // allow for that.
      on_execution.emit(t, msg.exec);
      break;
    }
    case MsgKind::position: {
      // Compared with a tolerance because sums of fractions leave residue: 0.1 + 0.2 - 0.3 is
      // about 5.6e-17, not 0.
      bool flat = std::fabs(msg.pos.position) < 1e-9;
      {
        std::lock_guard<std::mutex> g(_m);
        auto it = std::find_if(_rec.positions.begin(), _rec.positions.end(), [&](const Position& p) {
          return p.account == msg.pos.account && p.contract.con_id == msg.pos.contract.con_id;
        });
        if (flat) {
          if (it != _rec.positions.end()) _rec.positions.erase(it);
        } else if (it != _rec.positions.end()) {
          *it = msg.pos;
        } else {
          _rec.positions.push_back(msg.pos);
        }
      }
      // Flat positions are dropped, never reported.
      if (!flat) on_position.emit(msg.pos);
      break;
    }
    case MsgKind::account_value: {
      _store_account_value(msg.value);
      on_account_value.emit(msg.value);
      break;
    }
    case MsgKind::account_summary_end: {
      std::lock_guard<std::mutex> g(_m);
      _rec.account_summary_ready = true;
      break;
    }
    case MsgKind::account_summary_restart: {
      {
        // This lock must be given up before the exchange's is taken below; req_account_summary
        // takes them the other way round, and holding both here could deadlock.
        std::lock_guard<std::mutex> g(_m);
        _rec.account_summary_ready = false;
      }
      std::lock_guard<std::mutex> g(_impl.m);
      _impl.note(_client_id, "account_summary_restarted", 0, {}, {}, "");
      break;
    }
    case MsgKind::tick: {
      std::lock_guard<std::mutex> g(_m);
      auto it = _rec.tickers.find(msg.ticker.contract.con_id);
      // Ticks still on their way after cancel_market_data find no line and are dropped.
      if (it == _rec.tickers.end()) break;
      const Ticker& in = msg.ticker;
      it->second->update([&](Ticker& t) {
        // The line keeps the contract it was opened with; only the quote data comes from the
        // message.
        Contract keep = t.contract;
        t = in;
        t.contract = keep;
      });
      // Each line is listed once: three ticks before a flush give one entry, carrying the latest
      // values.
      if (std::find(_rec.pending_tickers.begin(), _rec.pending_tickers.end(), in.contract.con_id) == _rec.pending_tickers.end())
        _rec.pending_tickers.push_back(in.contract.con_id);
      break;
    }
    case MsgKind::current_time:
      // The time is read when the message is handed out, not when it was asked for, and fractions
      // are cut off: 1000.9 gives 1000.
      on_current_time.emit(static_cast<long>(clock.now()));
      break;
    case MsgKind::response: {
      std::lock_guard<std::mutex> g(_m);
      // The request gave up waiting, so its late answer is thrown away and its id forgotten.
      if (_abandoned_requests.erase(msg.req_id)) break;
      if (msg.failed) {
        _request_errors[msg.req_id] = msg.error;
        // The null entry marks the answer as arrived, which ends the wait in _request; the error
        // is picked up from _request_errors.
        _responses[msg.req_id] = nullptr;
      } else {
        _responses[msg.req_id] = msg.payload;
      }
      break;
    }
  }
}

// Sends under a new request id and pumps until that id is answered. Other messages are dispatched
// meanwhile, so handlers may run inside the call. T must be the very type that `send` puts in its
// answer, since the cast at the end is unchecked.
template <class T>
Result<T> SimClient::_request(const std::string& kind, double timeout, const std::function<void(int)>& send) {
  if (!is_connected() || !_session) return Result<T>::failure(err::NOT_CONNECTED, err::NOT_CONNECTED_TEXT);
  int req_id;
  {
    std::lock_guard<std::mutex> g(_impl.m);
    req_id = _impl.next_req_id++;
    // Runs with the exchange locked, so `send` must not take that lock again.
    send(req_id);
  }
  bool got = _pump(timeout, [&] {
    std::lock_guard<std::mutex> g(_m);
    // A lost connection ends the wait as well, rather than letting the timeout run out.
    return _responses.count(req_id) > 0 || !_connected;
  });
  std::lock_guard<std::mutex> g(_m);
  auto it = _responses.find(req_id);
  // Reached on timeout or a lost connection. An answer that came in before the loss is still
  // returned. The id is remembered so that _dispatch can discard an answer that turns up later.
  if (!got || it == _responses.end()) {
    _abandoned_requests.insert(req_id);
    if (!_connected) return Result<T>::failure(err::NOT_CONNECTED, err::NOT_CONNECTED_TEXT, req_id);
    return Result<T>::failure(0, "Request timed out after " + text::fixed(timeout, 1) + "s: " + kind, req_id);
  }
  auto payload = it->second;
  _responses.erase(it);
  auto eit = _request_errors.find(req_id);
  if (eit != _request_errors.end()) {
    BrokerError e = eit->second;
    _request_errors.erase(eit);
    return Result<T>::failure(e);
  }
  return Result<T>::success(*std::static_pointer_cast<T>(payload));
}

std::vector<std::string> SimClient::managed_accounts() const {
  std::lock_guard<std::mutex> g(_m);
  return _accounts;
}

Status SimClient::req_account_summary() {
  if (!is_connected()) return not_connected();
  std::lock_guard<std::mutex> g(_impl.m);
  _impl.note(_client_id, "req_account_summary", 0, {}, {}, "");
  // Values come in piecemeal, so the kept summary is marked not ready again; account_summary()
  // stays empty until account_summary_end arrives or a full read succeeds.
  _session->account_summary = true;
  {
    std::lock_guard<std::mutex> r(_m);
    _rec.account_summary_ready = false;
  }
  _impl.deliver_account_subscription(_session, _impl.opt.request_latency);
  return Status::success({});
}

// Stops further deliveries only: values already kept stay readable.
void SimClient::cancel_account_summary() {
  if (!_session) return;
  std::lock_guard<std::mutex> g(_impl.m);
  _session->account_summary = false;
}

Result<std::vector<AccountValue>> SimClient::request_account_summary(double timeout) {
  auto r = _request<std::vector<AccountValue>>("account_summary", timeout, [&](int req_id) {
    if (!_impl.begin_request(_session, "account_summary", req_id, {}, "")) return;
    auto out = std::make_shared<std::vector<AccountValue>>();
    for (const auto& a : _impl.accounts)
      for (auto& v : _impl.summary_values(a)) out->push_back(v);
    _impl.respond(_session, req_id, out);
  });
  if (r.ok()) {
    for (const auto& v : r.value()) _store_account_value(v);
    std::lock_guard<std::mutex> g(_m);
    // Set after all values are stored. No subscription is needed, and a failed read leaves values
    // and flag alone.
    _rec.account_summary_ready = true;
  }
  return r;
}

std::vector<AccountValue> SimClient::account_summary(const std::string& account) const {
  std::lock_guard<std::mutex> g(_m);
  return _rec.account_summary(account);
}

Result<std::vector<ContractDetails>> SimClient::contract_details(const Contract& contract, double timeout) {
  return _request<std::vector<ContractDetails>>("contract_details", timeout, [&](int req_id) {
    if (!_impl.begin_request(_session, "contract_details", req_id, contract, "")) return;
    auto found = std::make_shared<std::vector<ContractDetails>>(_impl.details(contract));
    // An unknown contract is reported twice over: as an error event and as a successful but empty
    // list.
    if (found->empty()) {
      Msg e;
      e.kind = MsgKind::error;
      e.error = BrokerError{req_id, err::NO_SECURITY_DEFINITION, err::NO_SECURITY_DEFINITION_TEXT, contract};
      _impl.deliver(_session, e, _impl.opt.request_latency);
    }
    _impl.respond(_session, req_id, found);
  });
}

Result<std::vector<Contract>> SimClient::qualify_contracts(const std::vector<Contract>& contracts, double timeout) {
  return qualify_by_details(*this, contracts, timeout);
}

Result<std::vector<OptionChain>> SimClient::option_chain_params(const std::string& underlying_symbol,
                                                                const std::string& fut_fop_exchange,
                                                                const std::string& underlying_sec_type,
                                                                long underlying_con_id, double timeout) {
  Contract q;
  q.symbol = underlying_symbol;
  q.sec_type = underlying_sec_type;
  q.con_id = underlying_con_id;
  return _request<std::vector<OptionChain>>("option_chain_params", timeout, [&](int req_id) {
    if (!_impl.begin_request(_session, "option_chain_params", req_id, q, fut_fop_exchange)) return;
    auto out = std::make_shared<std::vector<OptionChain>>();
    auto it = _impl.underlyings.find(text::to_upper(underlying_symbol));
    // An underlying id of 0 matches any. A wrong id, an unknown symbol or one without options
    // gives an empty list, not an error.
    if (it != _impl.underlyings.end() && it->second.has_options &&
        (underlying_con_id == 0 || underlying_con_id == it->second.contract.con_id)) {
      // Each class is listed once per exchange, so two classes make four chains.
      for (const std::string exch : {"SMART", "CBOE"})
        for (const auto& cls : it->second.classes)
          out->push_back(OptionChain{exch, it->second.contract.con_id, cls, "100", _impl.expirations(it->second, cls),
                                     _impl.strikes(it->second)});
    }
    _impl.respond(_session, req_id, out);
  });
}

Result<std::vector<ContractDescription>> SimClient::matching_symbols(const std::string& pattern, double timeout) {
  return _request<std::vector<ContractDescription>>("matching_symbols", timeout, [&](int req_id) {
    if (!_impl.begin_request(_session, "matching_symbols", req_id, {}, pattern)) return;
    auto out = std::make_shared<std::vector<ContractDescription>>();
    std::string p = text::to_upper(text::trim(pattern));
    // The pointers lead into the exchange's map and hold because its lock is kept until the answer
    // is built.
    std::vector<const SimExchange::Impl::Underlying*> prefix, rest;
    for (const auto& [sym, u] : _impl.underlyings) {
      if (p.empty()) continue;
      // Matches at the start of the symbol come first, then those found anywhere in the
      // description, so the limit of 16 cuts the weaker ones. An empty pattern matches nothing.
      if (sym.rfind(p, 0) == 0)
        prefix.push_back(&u);
      else if (text::to_upper(u.contract.description).find(p) != std::string::npos)
        rest.push_back(&u);
    }
    prefix.insert(prefix.end(), rest.begin(), rest.end());
    for (const auto* u : prefix) {
      if (out->size() >= 16) break;
      ContractDescription d;
      d.contract = u->contract;
      d.description = u->contract.description;
      if (u->has_options) d.derivative_sec_types = {"OPT"};
      out->push_back(d);
    }
    _impl.respond(_session, req_id, out);
  });
}

// Success means the order was handed over, not accepted: a refusal comes later as messages. An
// order id that already has a trade is a change to that order, and the same Trade object is
// returned.
Result<TradePtr> SimClient::place_order(const Contract& contract, const Order& order) {
  if (!is_connected() || !_session) return Result<TradePtr>::failure(err::NOT_CONNECTED, err::NOT_CONNECTED_TEXT);
  Order o = order;
  o.client_id = _client_id;
  {
    std::lock_guard<std::mutex> g(_impl.m);
    if (o.order_id == 0) o.order_id = _impl.next_order_id++;
    // Keeps the counter ahead of ids chosen by the caller: at 5, an order with id 9 moves it to
    // 10, and one with id 3 leaves it at 5.
    _impl.next_order_id = std::max(_impl.next_order_id, o.order_id + 1);
    _impl.client_place(_session, contract, o);
    auto it = _impl.orders.find(SimExchange::Impl::OrderKey{o.order_id, _client_id});
    if (it != _impl.orders.end()) o.perm_id = it->second.order.perm_id;
  }
  if (TradePtr t = _trade_for(o.order_id)) {
    t->update([&](TradeView& v) {
      long perm = v.order.perm_id;
      v.order = o;
      // If the exchange gave no permanent id this time, the one already known is kept.
      if (o.perm_id == 0) v.order.perm_id = perm;
    });
    return Result<TradePtr>::success(t);
  }
  TradeView v;
  v.contract = contract;
  v.order = o;
  v.order_status.order_id = o.order_id;
  v.order_status.perm_id = o.perm_id;
  v.order_status.client_id = _client_id;
  v.order_status.remaining = o.total_quantity;
  auto t = std::make_shared<Trade>(v);
  std::lock_guard<std::mutex> g(_m);
  _rec.add_trade(o.order_id, t);
  return Result<TradePtr>::success(t);
}

Status SimClient::cancel_order(const Order& order) { return cancel_order(order.order_id); }

// Success means only that the request was passed on; client_cancel's outcome is not part of the
// result.
Status SimClient::cancel_order(int order_id) {
  if (!is_connected() || !_session) return not_connected();
  std::lock_guard<std::mutex> g(_impl.m);
  _impl.client_cancel(_session, order_id);
  return Status::success({});
}

std::vector<TradePtr> SimClient::trades() const {
  std::lock_guard<std::mutex> g(_m);
  return _rec.trade_list();
}

std::vector<TradePtr> SimClient::open_trades() const {
  std::lock_guard<std::mutex> g(_m);
  return _rec.open_trade_list();
}

Result<std::vector<TradePtr>> SimClient::request_open_orders(double timeout) {
  auto r = _request<std::vector<int>>("req_open_orders", timeout, [&](int req_id) {
    if (!_impl.begin_request(_session, "req_open_orders", req_id, {}, "")) return;
    auto ids = std::make_shared<std::vector<int>>();
    for (const auto& [key, o] : _impl.orders) {
      // Only this client's accepted orders that are still working are listed.
      if (o.client_id != _client_id || o.final() || !o.accepted) continue;
      ids->push_back(key.order_id);
      Msg m;
      m.kind = MsgKind::open_order;
      m.contract = o.contract;
      m.order = o.order;
      // A muted order sends no open_order message, yet its id is in the answer; it appears in the
      // result only if its trade is already known.
      if (!o.muted) _impl.deliver(_session, m, _impl.opt.request_latency);
    }
    _impl.respond(_session, req_id, ids);
  });
  if (!r.ok()) return Result<std::vector<TradePtr>>::failure(r.error());
  std::vector<TradePtr> out;
  for (int id : r.value())
    if (TradePtr t = _trade_for(id)) out.push_back(t);
  return Result<std::vector<TradePtr>>::success(out);
}

std::vector<Execution> SimClient::executions() const {
  std::lock_guard<std::mutex> g(_m);
  return _rec.executions;
}

TradePtr SimClient::trade(int order_id) const {
  std::lock_guard<std::mutex> g(_m);
  return _rec.trade(order_id);
}

std::vector<Execution> SimClient::executions_of(int order_id) const {
  std::lock_guard<std::mutex> g(_m);
  return _rec.executions_of(order_id);
}

int SimClient::highest_order_id() const {
  std::lock_guard<std::mutex> g(_m);
  return _rec.highest_order_id;
}

std::vector<Execution> SimClient::executions_since(double time) const {
  std::lock_guard<std::mutex> g(_m);
  return _rec.executions_since(time);
}

std::vector<Execution> SimClient::contract_executions(long con_id, const ExecutionFilter& keep) const {
  std::lock_guard<std::mutex> g(_m);
  return _rec.contract_executions(con_id, keep);
}

Result<std::vector<Execution>> SimClient::request_executions(double timeout) {
  auto r = _request<std::vector<Execution>>("req_executions", timeout, [&](int req_id) {
    if (!_impl.begin_request(_session, "req_executions", req_id, {}, "")) return;
    auto out = std::make_shared<std::vector<Execution>>();
    for (const auto& e : _impl.executions)
      if (e.client_id == _client_id) out->push_back(e);
    _impl.respond(_session, req_id, out);
  });
  if (r.ok()) {
    std::lock_guard<std::mutex> g(_m);
    // Goes by the same rule as live reports, so reading twice adds no duplicates. The caller gets
    // the answer as read, not the merged records.
    for (const auto& e : r.value())
      _rec.store_execution(e);
  }
  return r;
}

// Draws from the counter place_order uses for orders with id 0, so an id handed out here is not
// given to another order.
int SimClient::next_order_id() {
  std::lock_guard<std::mutex> g(_impl.m);
  return _impl.next_order_id++;
}

Result<std::vector<Position>> SimClient::positions(const std::string& account) const {
  using R = Result<std::vector<Position>>;
  if (!is_connected()) return R::failure(err::NOT_CONNECTED, err::NOT_CONNECTED_TEXT);
  {
    std::lock_guard<std::mutex> g(_impl.m);
    // Each call uses up one planned failure: at 2, the next two reads fail and the third succeeds.
    if (_impl.failing_position_reads > 0) {
      --_impl.failing_position_reads;
      return R::failure(0, "Position read failed");
    }
  }
  std::lock_guard<std::mutex> g(_m);
  std::vector<Position> out;
  for (const auto& p : _rec.positions)
    if (account.empty() || p.account == account) out.push_back(p);
  return R::success(out);
}

// Unlike positions(), this needs no connection and uses up no planned failure; it returns what was
// last kept.
std::vector<Position> SimClient::reported_positions() const {
  std::lock_guard<std::mutex> g(_m);
  return _rec.positions;
}

Status SimClient::set_market_data_type(int type) {
  if (!is_connected() || !_session) return not_connected();
  if (type < 1 || type > 4) return Status::failure(0, "Invalid market data type " + std::to_string(type));
  std::lock_guard<std::mutex> g(_impl.m);
  _impl.note(_client_id, "set_market_data_type", 0, {}, {}, std::to_string(type));
  _session->market_data_type = type;
  return Status::success({});
}

Result<TickerPtr> SimClient::req_market_data(const Contract& contract, const std::string& generic_ticks,
                                             bool snapshot, bool regulatory_snapshot) {
  if (!is_connected() || !_session) return Result<TickerPtr>::failure(err::NOT_CONNECTED, err::NOT_CONNECTED_TEXT);
  Contract c = contract;
  {
    std::lock_guard<std::mutex> g(_impl.m);
    auto found = _impl.resolve(contract);
    // The contract must resolve to exactly one; none and several are refused alike.
    if (found.size() != 1) {
      _impl.note(_client_id, "req_mkt_data", 0, contract, {}, "unresolved");
      return Result<TickerPtr>::failure(err::NO_SECURITY_DEFINITION, err::NO_SECURITY_DEFINITION_TEXT);
    }
    c = found.front();
  }
  TickerPtr line;
  {
    std::lock_guard<std::mutex> g(_m);
    auto it = _rec.tickers.find(c.con_id);
    // Asking again for the same contract reuses its line, so pointers handed out earlier keep
    // updating. The line must exist before the request goes out, since ticks without one are
    // dropped.
    if (it == _rec.tickers.end()) it = _rec.tickers.emplace(c.con_id, std::make_shared<TickerLine>(c)).first;
    line = it->second;
  }
  std::lock_guard<std::mutex> g(_impl.m);
  _impl.req_mkt(_session, _impl.next_req_id++, c, generic_ticks, snapshot || regulatory_snapshot);
  return Result<TickerPtr>::success(line);
}

void SimClient::cancel_market_data(const Contract& contract) {
  {
    // The line goes first, even with no session. A caller's pointer stays valid but gets no more
    // ticks, and an id still pending is skipped at the next flush.
    std::lock_guard<std::mutex> g(_m);
    _rec.tickers.erase(contract.con_id);
  }
  if (!_session) return;
  std::lock_guard<std::mutex> g(_impl.m);
  _impl.cancel_mkt(_session, contract);
}

TickerPtr SimClient::ticker(const Contract& contract) const {
  std::lock_guard<std::mutex> g(_m);
  return _rec.ticker(contract.con_id);
}

std::vector<TickerPtr> SimClient::tickers() const {
  std::lock_guard<std::mutex> g(_m);
  return _rec.ticker_list();
}

Result<std::vector<Bar>> SimClient::historical_bars(const Contract& contract, const std::string& end_date_time,
                                                    const std::string& duration, const std::string& bar_size,
                                                    const std::string& what_to_show, bool use_rth, int format_date,
                                                    double timeout) {
  (void)format_date;
  return _request<std::vector<Bar>>("historical_bars", timeout, [&](int req_id) {
    std::string detail = end_date_time + "|" + duration + "|" + bar_size + "|" + what_to_show + "|" +
                         (use_rth ? "rth" : "all");
    if (!_impl.begin_request(_session, "historical_bars", req_id, contract, detail)) return;
    auto found = _impl.resolve(contract);
    if (found.size() != 1) {
      _impl.respond_error(_session, req_id, err::NO_SECURITY_DEFINITION, err::NO_SECURITY_DEFINITION_TEXT);
      return;
    }
    double span = duration_seconds(duration), bar = bar_seconds(bar_size);
    auto end = end_time(end_date_time, _impl.clock.now());
    std::string unit = text::to_upper(text::trim(duration));
    // For bars shorter than a day, "2 D" means the last two sessions rather than 172800 seconds.
    // Daily and longer bars keep the calendar span, as do durations in other units.
    if (end && span > 0 && bar < 86400.0 && !unit.empty() && unit.back() == 'D')
      span = trading_days_span(*end, static_cast<int>(span / 86400.0), use_rth);
    // Written as negations so that a NaN is refused along with zero and negative values.
    if (!(span > 0) || !(bar > 0) || !end) {
      _impl.respond_error(_session, req_id, err::VALIDATION,
                          "Error validating request.-'bX' : cause - Historical data request is not valid.");
      return;
    }
    auto out = std::make_shared<std::vector<Bar>>(_impl.make_bars(found.front(), *end, span, bar, use_rth));
    // Here an empty result is a failure, unlike in contract_details.
    if (out->empty()) {
      _impl.respond_error(_session, req_id, err::HISTORICAL_DATA, err::NO_HISTORICAL_DATA_TEXT);
      return;
    }
    _impl.respond(_session, req_id, out);
  });
}

}  // namespace morvane::broker
