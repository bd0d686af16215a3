/*
 * Simulates a broker gateway and the exchange behind it in memory, on a clock passed in from
 * outside. Public methods lock one mutex and change the shared state in Impl; Impl's own methods
 * expect that lock to be held. Delayed work sits on an agenda that advance() runs when due, after
 * which it settles a passed market close, matches orders and publishes ticks. An order goes from
 * client_place() through accept() and validate() to match() or a script's run_step(), then to
 * fill(), which books the trade and reports it. Reports travel as messages through deliver() into
 * the inbox of a session.
 */
#include "broker/sim_exchange.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "broker/errors.h"
#include "broker/sim_internal.h"
#include "broker/sim_model.h"
#include "common/text_format.h"
#include "common/time_util.h"

namespace morvane::broker {

using Impl = SimExchange::Impl;
using simdetail::Msg;
using simdetail::MsgKind;

namespace {

// Turns the seconds left to an option's close into the years the pricing model takes, counting
// calendar days: 73 days give 0.2.
constexpr double YEAR_SECONDS = 365.0 * 86400.0;

// Positions carry no exchange, as a gateway reports them.
Contract position_contract(Contract c) {
  // The contract is taken by value, so the stored one keeps its exchange. An order placed with
  // this stripped contract is refused by validate() until an exchange is filled in.
  c.exchange.clear();
  return c;
}

// The length is compared first because the subtraction would wrap around for a string shorter than
// the suffix.
bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// "YYYYMMDD-HH:MM:SS" (UTC), "YYYYMMDD HH:MM:SS" (UTC) or "YYYYMMDD HH:MM:SS Zone".
std::optional<double> parse_gtd(const std::string& text) {
  std::string t = text::trim(text);
  // Seventeen characters are the shortest accepted form. With this test and the digit test below,
  // the fixed positions exist and the stoi calls cannot throw.
  if (t.size() < 17) return std::nullopt;
  for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 12, 13, 15, 16})
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
  if ((t[8] != '-' && t[8] != ' ') || t[11] != ':' || t[14] != ':') return std::nullopt;
  int y = std::stoi(t.substr(0, 4)), mo = std::stoi(t.substr(4, 2)), d = std::stoi(t.substr(6, 2));
  int h = std::stoi(t.substr(9, 2)), mi = std::stoi(t.substr(12, 2)), s = std::stoi(t.substr(15, 2));
  // A range check, not a calendar check: February 31 passes here, and the outcome is then up to
  // from_zone().
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return std::nullopt;
  std::string zone = "UTC";
  // Whatever follows the seconds has to be a space and a zone name; a text that runs on in another
  // way is refused instead of being read as UTC.
  if (t.size() > 17) {
    if (t[17] != ' ') return std::nullopt;
    zone = text::trim(t.substr(18));
    if (zone == "US/Eastern") zone = timeutil::kMarketZone;
  }
  return timeutil::from_zone(y, mo, d, h, mi, s, zone);
}

// Deterministic wiggle for generated series.
double wave(double t, long seed) {
  // The seed only shifts the phases, so two contracts get different curves while the same time and
  // seed give the same value again. The three amplitudes add up to 0.007, so a generated price
  // stays within 0.7% of its base.
  double s = static_cast<double>(seed % 997);
  return 0.004 * std::sin(t / 2700.0 + s) + 0.002 * std::sin(t / 610.0 + 2.0 * s) +
         0.001 * std::sin(t / 97.0 + 3.0 * s);
}

Msg make_msg(MsgKind kind) {
  Msg m;
  m.kind = kind;
  return m;
}

}  // namespace

// ---------------------------------------------------------------------------
// Scheduler and delivery

Impl::Impl(SimExchange& o, Clock& c, SimOptions options) : owner(o), clock(c), opt(options) {
  // A port missing from this map is treated by open_session() like a refusing one, so other ports
  // have to be added with set_port().
  for (int p : {4001, 4002, 7496, 7497}) ports[p] = PortMode::accept;
  // A starting account, so that the exchange is usable without setup. add_account() discards it
  // while default_account is set.
  Account a;
  a.id = "DU1234567";
  a.cash = opt.start_cash;
  accounts.push_back(a);
  seed_contracts();
  plan_cutoff();
}

// Wakes the threads waiting on cv after a change they may need to see. A newly added agenda item,
// for example, can be due sooner than what a waiter had planned for.
void Impl::touch() {
  ++version;
  cv.notify_all();
}

// Queues work that runs inside advance(), with the lock held. Such a function must not call
// SimExchange's locking methods, since the mutex is not recursive; use schedule_external() for
// that. The key is due time plus a running number, so items due at the same moment run in the
// order they were queued. A negative delay counts as zero.
void Impl::schedule(double delay, std::function<void()> fn) {
  double at = clock.monotonic() + std::max(0.0, delay);
  agenda.emplace(std::make_pair(at, ++seq), Item{std::move(fn), nullptr});
  touch();
}

// Queues work that calls the public interface. advance() does not run it but hands it back, and
// poll() calls it once the lock is released.
void Impl::schedule_external(double delay, External fn) {
  double at = clock.monotonic() + std::max(0.0, delay);
  agenda.emplace(std::make_pair(at, ++seq), Item{nullptr, std::move(fn)});
  touch();
}

// The time is on the monotonic clock, unlike order and session times, which use clock.now().
// Nothing is returned when no work is queued.
std::optional<double> Impl::next_due() const {
  if (agenda.empty()) return std::nullopt;
  return agenda.begin()->first.first;
}

// Runs what is due and returns the external items for the caller to run without the lock. The
// limit of 100000 items stops work that keeps requeueing itself with no delay from holding the
// lock forever; what is left stays queued for the next call.
std::vector<Impl::External> Impl::advance() {
  std::vector<External> out;
  for (int guard = 0; guard < 100000; ++guard) {
    if (agenda.empty() || agenda.begin()->first.first > clock.monotonic()) break;
    // The item is taken out before it runs, because it may well add new items to the agenda.
    Item item = std::move(agenda.begin()->second);
    agenda.erase(agenda.begin());
    if (item.internal) item.internal();
    if (item.external) out.push_back(std::move(item.external));
  }
  // The cutoff comes before matching, so an order on an expired option or a DAY order from before
  // the close is cancelled rather than filled in the same pass.
  if (clock.now() >= next_cutoff) process_cutoff();
  match();
  publish_ticks();
  return out;
}

// Puts a message in a session's inbox. A delayed message is queued and comes back here with zero
// delay, so whether the session is alive or the gateway frozen is judged on arrival, not on
// sending. The queued function shares ownership of the session, which therefore outlives its
// removal from the map.
void Impl::deliver(const SessionPtr& s, Msg msg, double delay) {
  if (!s) return;
  if (delay > 0) {
    schedule(delay, [this, s, msg = std::move(msg)]() mutable { deliver(s, std::move(msg), 0.0); });
    return;
  }
  // Messages for a closed session are dropped, including those that were already under way.
  if (!s->alive) return;
  // While frozen, messages wait in arrival order until unfreeze() sends them on.
  if (frozen) {
    held.emplace_back(s, std::move(msg));
    return;
  }
  s->inbox.push_back(std::move(msg));
  touch();
}

// The session is looked up now, not when the delay ends. A delayed message therefore goes to the
// connection that was open at sending time and does not reach a later one with the same client id.
// Without a connection the message is lost.
void Impl::deliver_to_client(int client_id, const Msg& msg, double delay) {
  auto it = sessions.find(client_id);
  if (it != sessions.end()) deliver(it->second, msg, delay);
}

void Impl::broadcast(const Msg& msg, double delay) {
  for (auto& [id, s] : sessions) deliver(s, msg, delay);
}

void Impl::note(int client_id, const std::string& kind, int id, const Contract& c, const Order& o,
                const std::string& detail) {
  journal.push_back(JournalEntry{clock.now(), client_id, kind, id, c, o, detail});
}

// ---------------------------------------------------------------------------
// Gateway

Impl::Opened Impl::open_session(const std::string& host, int port, int client_id) {
  // Journaled before the checks, so refused and hanging attempts can be seen too.
  note(client_id, "connect", 0, {}, {}, host + ":" + std::to_string(port));
  Opened r;
  auto it = ports.find(port);
  bool local = host == "127.0.0.1" || host == "localhost" || host == "::1";
  // A host other than these three loopback names fails in the same way as a closed port.
  if (!local || it == ports.end() || it->second == PortMode::refuse) {
    r.code = err::CONNECT_FAIL;
    r.text = err::CONNECT_FAIL_TEXT;
    return r;
  }
  // Neither a session nor an error code is returned here, just the hang flag. A refusing port
  // still refuses while the gateway is frozen, because it is tested first.
  if (it->second == PortMode::hang || frozen) {
    r.hang = true;
    return r;
  }
  auto existing = sessions.find(client_id);
  // Two live connections cannot share a client id. A dead session still in the map does not count
  // and is replaced below.
  if (existing != sessions.end() && existing->second->alive) {
    r.code = err::CLIENT_ID_IN_USE;
    r.text = err::CLIENT_ID_IN_USE_TEXT;
    return r;
  }
  auto s = std::make_shared<Session>();
  s->client_id = client_id;
  s->port = port;
  sessions[client_id] = s;
  r.session = s;
  double d = opt.connect_latency;
  // The opening burst is built after the connect latency, so it shows the state at that moment.
  // The session is already in the map, and its client id taken, while this waits.
  schedule(d, [this, s] {
    // The client may have disconnected, or been dropped, during the latency.
    if (!s->alive) return;
    Msg hello = make_msg(MsgKind::handshake);
    for (const auto& a : accounts) hello.accounts.push_back(a.id);
    // The handshake message has no request of its own, so req_id carries the next order id.
    hello.req_id = next_order_id;
    deliver(s, hello);
    for (auto [code, text] : {std::pair{err::MD_FARM_OK, err::MD_FARM_OK_TEXT},
                              std::pair{err::HMDS_FARM_OK, err::HMDS_FARM_OK_TEXT},
                              std::pair{err::SECDEF_FARM_OK, err::SECDEF_FARM_OK_TEXT}}) {
      Msg e = make_msg(MsgKind::error);
      // Request id -1 marks a notice about the connection rather than an answer to a request.
      e.error = BrokerError{-1, code, text, std::nullopt};
      deliver(s, e);
    }
    for (const auto& a : accounts)
      for (const auto& [cid, p] : a.pos) {
        // Positions in the burst go straight to this session and do not wait for position_lag,
        // unlike those from send_position().
        if (p.qty == 0) continue;
        Msg pm = make_msg(MsgKind::position);
        pm.pos = Position{a.id, position_contract(p.contract), p.qty, p.avg_cost};
        deliver(s, pm);
      }
    for (const auto& [key, o] : orders) {
      // Open orders are reported to the client id that placed them. Orders not yet accepted are
      // left out, since accept() will report them itself.
      if (o.client_id != s->client_id || o.final() || !o.accepted) continue;
      send_open_order(o);
      send_status(o);
    }
    // Replays the whole list for this client id, including entries added as corrections by
    // echo_reports().
    for (const auto& e : executions) {
      if (e.client_id != s->client_id) continue;
      Msg em = make_msg(MsgKind::execution);
      em.exec = e;
      deliver(s, em);
    }
    // Has to come last: it tells the client that the state sent above is complete.
    deliver(s, make_msg(MsgKind::handshake_end));
  });
  return r;
}

void Impl::close_session(const SessionPtr& s) {
  if (!s) return;
  // The alive test keeps a repeated close, or a close after drop(), from being journaled as
  // another disconnect.
  if (s->alive) note(s->client_id, "disconnect", 0, {}, {}, "");
  s->alive = false;
  auto it = sessions.find(s->client_id);
  // The entry is erased only if it still is this session. The client id may have reconnected
  // meanwhile, and that newer session has to stay.
  if (it != sessions.end() && it->second == s) sessions.erase(it);
  touch();
}

void Impl::drop(int client_id) {
  auto it = sessions.find(client_id);
  if (it == sessions.end()) return;
  auto s = it->second;
  s->alive = false;
  // Pushed into the inbox directly because deliver() would discard it for a dead session. This
  // also lets the loss through while the gateway is frozen.
  s->inbox.push_back(make_msg(MsgKind::connection_lost));
  // With the entry gone, the same client id can connect again at once.
  sessions.erase(it);
  touch();
}

// Journals a request and decides whether the caller should answer it. False means that it is
// stalled, and gets no answer at all, or that a planned fault has already answered it.
bool Impl::begin_request(const SessionPtr& s, const std::string& kind, int req_id, const Contract& c,
                         const std::string& detail) {
  note(s->client_id, kind, req_id, c, {}, detail);
  // The empty kind stalls requests of every kind. Stalling is tested before the faults, so a
  // stalled request uses up no fault.
  if (stalled.count(kind) || stalled.count("")) return false;
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    // The first fault that fits is used, in the order they were added; one with an empty kind fits
    // every request. A fault with count 2 fails two matching requests and is then removed.
    if (it->count <= 0 || (!it->kind.empty() && it->kind != kind)) continue;
    --it->count;
    // The journal says which requests a fault answered, and when.
    note(s->client_id, "request_failed", req_id, c, {}, kind);
    respond_error(s, req_id, it->code, it->text);
    if (it->count <= 0) faults.erase(it);
    return false;
  }
  return true;
}

void Impl::respond(const SessionPtr& s, int req_id, std::shared_ptr<void> payload) {
  Msg r = make_msg(MsgKind::response);
  r.req_id = req_id;
  r.payload = std::move(payload);
  deliver(s, r, opt.request_latency);
}

// Sends two messages: the error itself, then a failed response that ends the request. Both have
// the same latency, and the running number in schedule() keeps the error first.
void Impl::respond_error(const SessionPtr& s, int req_id, int code, const std::string& text) {
  Msg e = make_msg(MsgKind::error);
  e.error = BrokerError{req_id, code, text, std::nullopt};
  deliver(s, e, opt.request_latency);
  Msg r = make_msg(MsgKind::response);
  r.req_id = req_id;
  r.failed = true;
  r.error = e.error;
  deliver(s, r, opt.request_latency);
}

// ---------------------------------------------------------------------------
// Accounts

Impl::Account* Impl::find_account(const std::string& id) {
  for (auto& a : accounts)
    if (a.id == id) return &a;
  return nullptr;
}

// Values the account at current marks. With 10000 in cash and 4000 in long stock, equity with loan
// is 14000, the initial margin 2000, available funds 12000 and excess liquidity 13000. Options
// count towards net liquidation but not towards equity with loan, so buying an option for 200
// lowers available funds by 200.
std::map<std::string, double> Impl::summary(const Account& a) const {
  double stock_long = 0, stock_short = 0, option_value = 0, unrealized = 0, gross = 0;
  for (const auto& [cid, p] : a.pos) {
    if (p.qty == 0) continue;
    double mult = p.contract.multiplier.empty() ? 1.0 : std::stod(p.contract.multiplier);
    double value = p.qty * mark(p.contract) * mult;
    // avg_cost already contains the multiplier, so it is multiplied by the quantity alone. For a
    // short position both terms are negative, and a falling price gives a profit.
    unrealized += value - p.qty * p.avg_cost;
    gross += std::fabs(value);
    if (p.contract.sec_type == "OPT")
      option_value += value;
    else if (value >= 0)
      stock_long += value;
    else
      stock_short += -value;
  }
  double net_liq = a.cash + stock_long - stock_short + option_value;
  double equity_with_loan = a.cash + stock_long - stock_short;
  double init_margin = 0.5 * (stock_long + stock_short);
  double maint_margin = 0.25 * (stock_long + stock_short);
  double available = equity_with_loan - init_margin;
  double excess = equity_with_loan - maint_margin;
  // Account ids starting with "U" or "DU" get four times their available funds as buying power,
  // others get one time.
  bool margin = a.id.rfind("DU", 0) == 0 || a.id.rfind("U", 0) == 0;
  // The cushion is set to 0 for an account worth nothing, which avoids a division by zero.
  return {{"NetLiquidation", net_liq},
          {"TotalCashValue", a.cash},
          {"EquityWithLoanValue", equity_with_loan},
          {"GrossPositionValue", gross},
          {"InitMarginReq", init_margin},
          {"MaintMarginReq", maint_margin},
          {"AvailableFunds", available},
          {"ExcessLiquidity", excess},
          {"FullExcessLiquidity", excess},
          {"BuyingPower", margin ? std::max(0.0, available) * 4.0 : std::max(0.0, available)},
          {"Cushion", net_liq != 0 ? excess / net_liq : 0.0},
          {"UnrealizedPnL", unrealized},
          {"RealizedPnL", a.realized}};
}

std::vector<AccountValue> Impl::summary_values(const Account& a) const {
  // Fixes the order in which the tags are sent; the map would give them alphabetically. A tag
  // added to summary() reaches clients only once it is listed here too.
  static const char* order[] = {"NetLiquidation", "TotalCashValue",    "EquityWithLoanValue", "GrossPositionValue",
                                "InitMarginReq",  "MaintMarginReq",    "AvailableFunds",      "ExcessLiquidity",
                                "FullExcessLiquidity", "BuyingPower",  "Cushion",             "UnrealizedPnL",
                                "RealizedPnL"};
  auto values = summary(a);
  std::vector<AccountValue> out;
  for (const char* tag : order) {
    // The cushion is a ratio, hence six decimals and no currency, where amounts have two decimals
    // and USD.
    bool cushion = std::string(tag) == "Cushion";
    out.push_back(AccountValue{a.id, tag, text::fixed(values[tag], cushion ? 6 : 2), cushion ? "" : "USD"});
  }
  return out;
}

void Impl::publish_account_to(const SessionPtr& s, const Account& a, double delay) {
  for (auto& v : summary_values(a)) {
    Msg m = make_msg(MsgKind::account_value);
    m.value = std::move(v);
    deliver(s, m, delay);
  }
}

void Impl::deliver_account_subscription(const SessionPtr& s, double delay) {
  for (const auto& a : accounts) publish_account_to(s, a, delay);
  // The end marker has the same delay as the values queued before it, so it arrives after them.
  Msg end;
  end.kind = MsgKind::account_summary_end;
  deliver(s, std::move(end), delay);
}

// Pushes fresh values to sessions whose account_summary flag is set. Callers invoke it after
// changing cash or positions.
void Impl::publish_account(const Account& a) {
  for (auto& [id, s] : sessions)
    if (s->account_summary) publish_account_to(s, a, 0.0);
}

void Impl::send_position(const Account& a, const Contract& c) {
  Msg m = make_msg(MsgKind::position);
  auto it = a.pos.find(c.con_id);
  // change_position() erases a flat position before calling this, and the missing entry is
  // reported as quantity 0, which tells clients that it was closed.
  double qty = it == a.pos.end() ? 0.0 : it->second.qty;
  double avg = it == a.pos.end() ? 0.0 : it->second.avg_cost;
  m.pos = Position{a.id, position_contract(c), qty, avg};
  const double now = clock.monotonic();
  // Keeps position reports in order when the lag is shortened. With a lag of 5 s a report made at
  // 100 is due at 105; if the lag then drops to 0, a report made at 101 is also held until 105, so
  // the older quantity cannot arrive last.
  last_position_due = std::max(now + std::max(0.0, opt.position_lag), last_position_due);
  broadcast(m, last_position_due - now);
}

// Books a trade of `delta` units, positive for a buy, into position, realized profit and cash. `c`
// must not refer to the contract stored in a.pos, because that entry may be erased before the
// report is sent. Callers that close a stored position pass a copy.
void Impl::change_position(Account& a, const Contract& c, double delta, double price) {
  double mult = c.multiplier.empty() ? 1.0 : std::stod(c.multiplier);
  auto& p = a.pos[c.con_id];
  p.contract = c;
  double unit_cost = price * mult;
  // Opening or adding averages the cost, kept per contract with the multiplier included. Two
  // options at 1.50 cost 150 each; one more at 3.00 makes 600 for three, an average of 200.
  if (p.qty == 0 || (p.qty > 0) == (delta > 0)) {
    double total = p.qty * p.avg_cost + delta * unit_cost;
    p.qty += delta;
    p.avg_cost = p.qty != 0 ? total / p.qty : 0.0;
  } else {
    // Reducing realizes profit on the closed part and leaves the average alone. Long 3 at 200,
    // selling 2 at a price of 2.50 realizes 2 * (250 - 200) = 100, and the last one stays at 200.
    double closing = std::min(std::fabs(delta), std::fabs(p.qty));
    double sign = p.qty > 0 ? 1.0 : -1.0;
    a.realized += sign * closing * (unit_cost - p.avg_cost);
    p.qty += delta;
    // Fractional quantities can leave a rounding remainder; without this snap to zero the position
    // would not be erased below.
    if (std::fabs(p.qty) < 1e-9) {
      p.qty = 0;
    } else if ((p.qty > 0) != (sign > 0)) {
      p.avg_cost = unit_cost;  // crossed through flat
    }
  }
  // Cash moves against the trade whether it opens or closes. Commission is not included; fill()
  // takes it separately.
  a.cash -= delta * unit_cost;
  // `p` is dangling after this erase, which is why the report is made from the account and the
  // contract.
  if (p.qty == 0) a.pos.erase(c.con_id);
  send_position(a, c);
}

// ---------------------------------------------------------------------------
// Contracts

void Impl::seed_contracts() {
  // Registers one underlying both by con_id, for resolve(), and by symbol, for quotes and options.
  // The two maps hold separate copies of the contract.
  auto add = [this](const std::string& sym, const std::string& type, long id, double price, const std::string& desc,
                    const std::string& primary, bool options, double vol) {
    Underlying u;
    u.contract.con_id = id;
    u.contract.symbol = sym;
    u.contract.sec_type = type;
    u.contract.exchange = type == "IND" ? "CBOE" : "SMART";
    u.contract.primary_exchange = primary;
    u.contract.currency = "USD";
    u.contract.local_symbol = sym;
    u.contract.trading_class = type == "IND" ? sym : primary == "ARCA" ? sym : "NMS";
    u.contract.description = desc;
    u.price = price;
    u.close = price;
    u.vol = vol;
    u.has_options = options;
    // SPX has two option classes, and lists_expiry() gives them different expiries. For the other
    // symbols the class is the symbol.
    if (options) u.classes = sym == "SPX" ? std::vector<std::string>{"SPX", "SPXW"} : std::vector<std::string>{sym};
    by_con_id[id] = u.contract;
    underlyings[sym] = u;
  };
  add("SPX", "IND", 416904, 5800.0, "S&P 500 Stock Index", "CBOE", true, 0.16);
  add("AAPL", "STK", 265598, 190.0, "APPLE INC", "NASDAQ", true, 0.28);
  add("MSFT", "STK", 272093, 410.0, "MICROSOFT CORP", "NASDAQ", true, 0.26);
  add("TSLA", "STK", 76792991, 250.0, "TESLA INC", "NASDAQ", true, 0.55);
  add("NVDA", "STK", 4815747, 120.0, "NVIDIA CORP", "NASDAQ", true, 0.5);
  add("SPY", "STK", 756733, 580.0, "SPDR S&P 500 ETF TRUST", "ARCA", true, 0.15);
  add("QQQ", "STK", 320227571, 500.0, "INVESCO QQQ TRUST SERIES 1", "NASDAQ", true, 0.2);
  add("IWM", "STK", 9579970, 220.0, "ISHARES RUSSELL 2000 ETF", "ARCA", true, 0.22);
}

std::string Impl::market_today() const { return timeutil::yyyymmdd(timeutil::in_market_zone(clock.now())); }

double Impl::close_epoch(const std::string& d) const {
  // Asked for every working option on every pass of the matching: the zone
  // conversion is done once a day.
  auto known = close_epochs.find(d);
  if (known != close_epochs.end()) return known->second;
  // The close is 16:00 market time unless set_session_close() gave the day another one.
  int h = 16, mi = 0;
  auto it = session_closes.find(d);
  if (it != session_closes.end()) std::tie(h, mi) = it->second;
  auto e = timeutil::from_zone(std::stoi(d.substr(0, 4)), std::stoi(d.substr(4, 2)), std::stoi(d.substr(6, 2)), h, mi,
                               0, timeutil::kMarketZone);
  // A failed conversion is cached as 0, which makes the day look long past. `d` has to start with
  // eight digits, or the parsing above throws. Changing a day's close requires erasing its cache
  // entry.
  return close_epochs[d] = e.value_or(0.0);
}

// Whether the day `ahead` days after today, `d`, lists an expiry of the class.
bool Impl::lists_expiry(const Underlying& u, const std::string& cls, int ahead, const std::string& d) const {
  // Expiries are listed from today up to 400 days ahead, on weekdays.
  if (ahead < 0 || ahead > 400) return false;
  int wd = sim::weekday_of(d);
  if (wd < 1 || wd > 5) return false;
  bool monthly = sim::is_third_friday(d);
  // Class SPX lists third Fridays over the whole range; the other SPX class lists each weekday up
  // to 60 days ahead.
  if (u.contract.symbol == "SPX") return cls == "SPX" ? monthly : ahead <= 60;
  // Other symbols list each Friday up to 60 days ahead and just the third Fridays after that.
  return wd == 5 && (ahead <= 60 || monthly);
}

std::vector<std::string> Impl::expirations(const Underlying& u, const std::string& cls) const {
  std::vector<std::string> out;
  std::string today = market_today();
  for (int i = 0; i <= 400; ++i) {
    std::string d = sim::add_days(today, i);
    if (lists_expiry(u, cls, i, d)) out.push_back(d);
  }
  return out;
}

// The list is kept per symbol and rebuilt when the underlying's price has changed. The returned
// reference shows the cached list, so a later rebuild for the same symbol replaces its contents.
const std::vector<double>& Impl::strike_list(const Underlying& u) const {
  StrikeList& list = strike_lists[u.contract.symbol];
  if (list.built && list.price == u.price) return list.strikes;
  std::vector<double> out;
  // The step is 5 from a price of 300 up, 2.5 from 100 to below 300, and 1 below 100. The list
  // spans about 30% either side of the price, widened to whole steps: at 190 it runs from 132.5 to
  // 247.5.
  double step = u.price >= 1000 ? 5.0 : u.price >= 100 ? 5.0 : 1.0;
  if (u.price < 300 && u.price >= 100) step = 2.5;
  double lo = std::floor(u.price * 0.7 / step) * step, hi = std::ceil(u.price * 1.3 / step) * step;
  // Starting no lower than one step keeps a zero strike out for very cheap underlyings. The small
  // tolerance saves the last strike from rounding in the repeated addition.
  for (double k = std::max(step, lo); k <= hi + 1e-9; k += step) out.push_back(text::round_cents(k));
  list = StrikeList{true, u.price, std::move(out)};
  return list.strikes;
}

std::vector<double> Impl::strikes(const Underlying& u) const { return strike_list(u); }

// Returns the contract of a listed option and assigns its con_id the first time it is asked for.
// Ids thus depend on the order of the requests. Nothing is returned for an unknown symbol, class,
// expiry, strike or right.
std::optional<Contract> Impl::make_option(const std::string& symbol, const std::string& cls, const std::string& expiry,
                                          double strike, const std::string& right) {
  auto uit = underlyings.find(symbol);
  if (uit == underlyings.end() || !uit->second.has_options) return std::nullopt;
  const auto& u = uit->second;
  if (std::find(u.classes.begin(), u.classes.end(), cls) == u.classes.end()) return std::nullopt;
  // The expiry and the strike are looked up, not searched for in the lists
  // of the whole chain: a look-up costs the same on every day of the year.
  auto today = sim::day_number(market_today());
  auto day = sim::day_number(expiry);
  // The day difference is clamped before it is narrowed to int. The bounds -1 and 401 both lie
  // outside what lists_expiry() accepts, so a far-off date stays refused.
  if (!today || !day || !lists_expiry(u, cls, static_cast<int>(std::clamp(*day - *today, -1L, 401L)), expiry))
    return std::nullopt;
  const auto& ks = strike_list(u);
  // Searching from just below the strike finds an entry that differs by a rounding error in either
  // direction; the next line checks that it is really close enough.
  auto near = std::lower_bound(ks.begin(), ks.end(), strike - 1e-6);
  bool strike_ok = near != ks.end() && std::fabs(*near - strike) < 1e-6;
  if (!strike_ok || (right != "C" && right != "P")) return std::nullopt;
  std::string key = symbol + "|" + cls + "|" + expiry + "|" + text::py_float(strike) + "|" + right;
  // The same option keeps its con_id. The listing checks above come first, so an option whose
  // strike has dropped out of the list can still be resolved by con_id, but no longer by its
  // terms.
  auto it = option_ids.find(key);
  if (it != option_ids.end()) return by_con_id.at(it->second);
  Contract c;
  c.con_id = next_con_id++;
  c.symbol = symbol;
  c.sec_type = "OPT";
  c.last_trade_date = expiry;
  c.strike = strike;
  c.right = right;
  c.multiplier = "100";
  c.exchange = "SMART";
  c.currency = "USD";
  c.trading_class = cls;
  c.local_symbol = sim::osi_symbol(cls, expiry, right, strike);
  option_ids[key] = c.con_id;
  by_con_id[c.con_id] = c;
  return c;
}

// Finds the contracts that fit a query, in one of three ways: by con_id, as an option by its
// terms, or as an underlying by symbol. An empty result means nothing fits, and several mean the
// query is ambiguous.
std::vector<Contract> Impl::resolve(const Contract& q) {
  std::vector<Contract> out;
  std::string exch = q.exchange;
  auto with_exchange = [&](Contract c) {
    if (!exch.empty()) c.exchange = exch;
    return c;
  };
  // A con_id decides alone; the other fields are not compared, and an unknown id does not fall
  // back to the symbol.
  if (q.con_id != 0) {
    auto it = by_con_id.find(q.con_id);
    if (it != by_con_id.end()) out.push_back(with_exchange(it->second));
    return out;
  }
  std::string sym = text::to_upper(text::trim(q.symbol));
  std::string type = text::to_upper(q.sec_type);
  bool option_query = type == "OPT" || (!q.right.empty() && q.strike != 0.0);
  if (option_query) {
    auto uit = underlyings.find(sym);
    if (uit == underlyings.end()) return out;
    // Just the first letter counts, so "CALL" and "c" both mean "C".
    std::string right = q.right.empty() ? "" : text::to_upper(q.right.substr(0, 1));
    // An option query needs expiry, right and strike; an incomplete one finds nothing and is not
    // expanded into a chain.
    if (q.last_trade_date.empty() || right.empty() || q.strike == 0.0) return out;
    // Without a trading class more than one class may fit. An SPX option on a third Friday within
    // 60 days exists as SPX and as SPXW, so two contracts come back and validate() refuses such an
    // order.
    for (const auto& cls : uit->second.classes) {
      if (!q.trading_class.empty() && text::to_upper(q.trading_class) != cls) continue;
      auto c = make_option(sym, cls, q.last_trade_date, q.strike, right);
      if (c && (q.local_symbol.empty() || q.local_symbol == c->local_symbol)) out.push_back(with_exchange(*c));
    }
    return out;
  }
  auto uit = underlyings.find(sym);
  if (uit == underlyings.end()) return out;
  const auto& u = uit->second.contract;
  if (!type.empty() && type != u.sec_type) return out;
  // The queried exchange replaces the underlying's own only if the query also names a security
  // type.
  out.push_back(type.empty() || exch.empty() ? u : with_exchange(u));
  return out;
}

std::vector<ContractDetails> Impl::details(const Contract& q) {
  std::vector<ContractDetails> out;
  for (const auto& c : resolve(q)) {
    ContractDetails d;
    d.contract = c;
    const Underlying* u = underlying_of(c);
    d.market_name = c.sec_type == "OPT" ? c.trading_class : c.symbol;
    d.long_name = u ? u->contract.description : c.description;
    // The smallest increment for the contract as a whole; orders are checked against tick_for(),
    // which also looks at the price.
    d.min_tick = c.sec_type == "OPT" ? (u && u->contract.sec_type == "IND" ? 0.05 : 0.01) : 0.01;
    d.under_con_id = c.sec_type == "OPT" && u ? u->contract.con_id : 0;
    d.time_zone_id = "US/Eastern";
    std::string day = market_today();
    std::string hours, liquid;
    // Builds trading hours for seven days starting today. Dates in YYYYMMDD form sort like text,
    // so the plain comparison finds the days after an option's last trade date.
    for (int i = 0; i < 7; ++i) {
      std::string dd = sim::add_days(day, i);
      if (!hours.empty()) {
        hours += ";";
        liquid += ";";
      }
      if (sim::weekday_of(dd) > 5 || (c.sec_type == "OPT" && dd > c.last_trade_date)) {
        hours += dd + ":CLOSED";
        liquid += dd + ":CLOSED";
        continue;
      }
      // A special close shortens both lists: a day closing at 13:00 gives 0400-1300 for trading
      // hours and 0930-1300 for liquid hours.
      auto cl = session_closes.count(dd) ? session_closes.at(dd) : std::pair{16, 0};
      char close_text[8];
      std::snprintf(close_text, sizeof close_text, "%02d%02d", cl.first, cl.second);
      hours += dd + ":0400-" + dd + ":" + close_text;
      liquid += dd + ":0930-" + dd + ":" + close_text;
    }
    d.trading_hours = hours;
    d.liquid_hours = liquid;
    out.push_back(d);
  }
  return out;
}

// Options carry the symbol of their underlying, so the same look-up serves both. The result is
// null for an unknown symbol.
const Impl::Underlying* Impl::underlying_of(const Contract& c) const {
  auto it = underlyings.find(c.symbol);
  return it == underlyings.end() ? nullptr : &it->second;
}

double Impl::tick_for(const Contract& c, double price) const {
  if (c.sec_type != "OPT") return 0.01;
  const Underlying* u = underlying_of(c);
  return sim::option_tick(u && u->contract.sec_type == "IND", price);
}

// Computes the quote of a contract at this moment; nothing is stored. Underlyings are quoted
// around their set price, options around a Black-Scholes value, and a quote from set_quote() is
// laid over the result. An unknown con_id gives an empty ticker.
Ticker Impl::live_quote(long con_id) const {
  Ticker t;
  auto cit = by_con_id.find(con_id);
  if (cit == by_con_id.end()) return t;
  const Contract& c = cit->second;
  t.contract = c;
  t.time = clock.now();
  t.market_data_type = 1;
  const Underlying* u = underlying_of(c);
  if (c.sec_type != "OPT" && u) {
    t.last = u->price;
    t.close = u->close;
    t.high = std::max(u->price, u->close);
    t.low = std::min(u->price, u->close);
    // An index has a last price but no bid or ask of its own, so match() finds no side to fill an
    // order against unless set_quote() supplies one.
    if (c.sec_type != "IND") {
      t.bid = text::round_cents(u->price - 0.01);
      t.ask = text::round_cents(u->price + 0.01);
      t.bid_size = 300;
      t.ask_size = 400;
      t.volume = 1.0e6 + static_cast<double>(con_id % 100000);
    }
  } else if (u) {
    double end = close_epoch(c.last_trade_date);
    // Time left is never negative; after the close the model gets zero years.
    double years = std::max(0.0, end - clock.now()) / YEAR_SECONDS;
    auto mv = sim::black_scholes(c.right == "C", u->price, c.strike, years, u->vol);
    double theo = mv.price;
    double tick = tick_for(c, theo);
    // The spread is 3% of the model price but at least one tick: a price of 10.00 gets 0.30, half
    // on each side, before rounding outward to ticks.
    double width = std::max(tick, theo * 0.03);
    double bid = sim::round_down(std::max(0.0, theo - width / 2.0), tick);
    double ask = sim::round_up(theo + width / 2.0, tick);
    // Ask is kept above bid, and not below 0.05, so even a worthless option has an offer. Its bid
    // can be 0, which match() takes as no buyer.
    if (ask <= bid) ask = text::round_cents(bid + tick);
    if (ask < 0.05) ask = 0.05;
    t.bid = bid;
    t.ask = ask;
    t.last = std::max(0.0, sim::round_down(theo + tick / 2.0, tick));
    t.close = t.last;
    t.bid_size = 10;
    t.ask_size = 12;
    t.volume = static_cast<double>(con_id % 5000);
    t.model_greeks = mv.greeks;
    // Sizes, volume and open interest are constants or derived from the con_id, so they stay the
    // same from one quote to the next.
    double oi = static_cast<double>((con_id * 7) % 20000);
    if (c.right == "C")
      t.call_open_interest = oi;
    else
      t.put_open_interest = oi;
  }
  auto q = quotes.find(con_id);
  if (q != quotes.end()) {
    const SimQuote& s = q->second;
    auto put = [](double& field, double v) {
      // Only fields that hold a value replace the computed ones. A script can fix just the bid
      // while the ask goes on following the underlying.
      if (has_value(v)) field = v;
    };
    put(t.bid, s.bid);
    put(t.ask, s.ask);
    put(t.last, s.last);
    put(t.close, s.close);
    put(t.volume, s.volume);
    put(t.bid_size, s.bid_size);
    put(t.ask_size, s.ask_size);
    if (s.greeks) t.model_greeks = s.greeks;
    if (has_value(s.open_interest)) (c.right == "P" ? t.put_open_interest : t.call_open_interest) = s.open_interest;
  }
  return t;
}

// The price used to value positions: the midpoint if there is one, else a positive last, else a
// positive close, else 0. An unknown contract is therefore worth nothing in summary().
double Impl::mark(const Contract& c) const {
  Ticker t = live_quote(c.con_id);
  double mid = t.midpoint();
  if (has_value(mid)) return mid;
  if (has_value(t.last) && t.last > 0) return t.last;
  if (has_value(t.close) && t.close > 0) return t.close;
  return 0.0;
}

// Returns bars that lie between end - duration and `end`. Generated bars hang on the current mark,
// so a later price change shifts a contract's whole generated history.
std::vector<Bar> Impl::make_bars(const Contract& c, double end, double duration, double bar, bool use_rth) const {
  std::vector<Bar> out;
  auto scripted = bars.find(c.con_id);
  double base = mark(c);
  // Without a usable mark the series is drawn around 1.0, so that prices are not all zero.
  if (!(base > 0)) base = 1.0;
  for (int attempt = 0; attempt < 6 && out.empty(); ++attempt) {
    // Each attempt reaches one day further back with the same end. A short request made on a
    // weekend with regular hours only would otherwise come back empty; this way it reaches the
    // last trading day.
    double start = end - duration - attempt * 86400.0;
    if (scripted != bars.end()) {
      // Bars from set_bars() are returned unchanged for the range asked, even if none of them fall
      // in it.
      for (const auto& b : scripted->second)
        if (b.time >= start && b.time < end) out.push_back(b);
      if (attempt == 0) return out;
      continue;
    }
    // Bars start at whole multiples of the bar length, so two requests with different ends share
    // the same boundaries. A first bar that would begin before `start` is skipped below.
    double t0 = std::floor(start / bar) * bar;
    for (double t = t0; t + bar <= end + 1e-6 && out.size() < 20000; t += bar) {
      if (t < start - 1e-6) continue;
      if (use_rth && bar < 86400.0) {
        auto z = timeutil::in_market_zone(t);
        int minutes = z.hour * 60 + z.minute;
        // The limits are minutes since midnight in market time: 570 is 9:30 and 960 is 16:00. The
        // start of the bar is tested, so one beginning at 16:00 is left out.
        if (z.weekday > 5 || minutes < 570 || minutes >= 960) continue;
      } else if (use_rth && timeutil::in_market_zone(t).weekday > 5) {
        continue;
      }
      Bar b;
      b.time = t;
      b.open = base * (1.0 + wave(t, c.con_id));
      // The close uses the same curve point as the next bar's open, so neighbouring bars join
      // without a gap.
      b.close = base * (1.0 + wave(t + bar, c.con_id));
      b.high = std::max(b.open, b.close) * 1.0008;
      b.low = std::min(b.open, b.close) * 0.9992;
      for (double* v : {&b.open, &b.close, &b.high, &b.low}) *v = text::round_cents(*v);
      b.volume = 1000.0 + static_cast<double>(static_cast<long>(t) % 977);
      b.wap = text::round_cents((b.high + b.low) / 2.0);
      b.count = static_cast<int>(b.volume / 10);
      out.push_back(b);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Orders

void Impl::send_status(const SimOrder& o, const std::string& message) {
  if (o.muted) return;
  Msg m = make_msg(MsgKind::order_status);
  // With hide_price set, the average and last fill prices are reported as 0 although the order
  // keeps the real ones; the price_fix step turns this off and reports again.
  m.status = OrderStatus{o.order.order_id, o.status, o.filled, o.remaining(), o.hide_price ? 0.0 : o.avg,
                         o.order.perm_id, o.order.parent_id, o.hide_price ? 0.0 : o.last_fill, o.client_id, ""};
  // A waiting child order tells the client why it is held.
  if (o.status == "PreSubmitted" && o.order.parent_id != 0) m.status.why_held = "child";
  m.log_message = message;
  deliver_to_client(o.client_id, m);
}

void Impl::send_open_order(const SimOrder& o) {
  if (o.muted) return;
  Msg m = make_msg(MsgKind::open_order);
  m.contract = o.contract;
  m.order = o.order;
  m.status.status = o.status;
  deliver_to_client(o.client_id, m);
}

// Takes a new order, or a revision if the client already used this id. Both are journaled at once
// and take effect after order_latency. The client id is taken from the session, not from the order
// sent in.
void Impl::client_place(const SessionPtr& s, const Contract& c, const Order& in) {
  Order o = in;
  o.client_id = s->client_id;
  const OrderKey key{o.order_id, s->client_id};
  // Finished orders stay in the map, so reusing their id also goes to modify(), which refuses it.
  if (orders.count(key)) {
    note(s->client_id, "modify_order", o.order_id, c, o, o.action + " " + text::py_float(o.total_quantity));
    schedule(opt.order_latency, [this, key, c, o] { modify(key, c, o); });
    return;
  }
  note(s->client_id, "place_order", o.order_id, c, o, o.action + " " + text::py_float(o.total_quantity));
  SimOrder so;
  so.client_id = s->client_id;
  so.contract = c;
  // The permanent id must be set before the order is copied into `so`, or reports would go out
  // without it.
  o.perm_id = next_perm_id++;
  so.order = o;
  // One script plays the order; scripts of only repeated reports ride along
  // with it (their delay counts from the fill, so they are armed now). A
  // script's test runs only while it could still take the order.
  auto repeated = [](const OrderStep& step) {
    return step.kind == OrderStep::Kind::repeat_exec || step.kind == OrderStep::Kind::correct_exec ||
           step.kind == OrderStep::Kind::stale_status;
  };
  bool played = false;
  for (auto sit = scripts.begin(); sit != scripts.end();) {
    const bool rider = !sit->steps.empty() && std::all_of(sit->steps.begin(), sit->steps.end(), repeated);
    // `played` is tested before the script's own match function, so that function is not called
    // for an order that another script has already taken.
    if ((played && !rider) || (sit->match && !sit->match(c, o))) {
      ++sit;
      continue;
    }
    // Sorts the steps by trigger: stale statuses wait for the complete fill, repeated executions
    // for the first fill, and the rest run in sequence from acceptance.
    for (const auto& step : sit->steps) {
      if (step.kind == OrderStep::Kind::stale_status)
        so.on_filled.push_back(step);
      else if (repeated(step))
        so.on_fill.push_back(step);
      else
        so.steps.push_back(step);
    }
    // A script with no steps is not a rider either. It marks the order as scripted, so match()
    // leaves it alone and it keeps working until it is filled by hand, cancelled or expired.
    if (!rider) {
      so.scripted = true;
      played = true;
    }
    // A script serves one order and is then gone.
    sit = scripts.erase(sit);
  }
  // A mute without delay at the very start is applied now; left to run_step(), it would come after
  // the first status had gone out.
  if (so.scripted && !so.steps.empty() && so.steps.front().kind == OrderStep::Kind::mute &&
      so.steps.front().delay <= 0) {
    so.muted = true;
    so.steps.pop_front();
  }
  so.status = "PendingSubmit";
  orders[key] = so;
  // match() goes through this set, not through the full order map, so finished orders do not slow
  // down its passes.
  unfinished.insert(key);
  send_status(so);
  schedule(opt.order_latency, [this, key] { accept(key); });
}

// Checks an order and returns the error to report, or nothing if it is good. It also writes into
// the order: the full contract, upper-case action, type and time in force, the default account and
// the expiry time. `ord` refers to the same object, so later checks see those values.
std::optional<std::pair<int, std::string>> Impl::validate(SimOrder& o) {
  using R = std::pair<int, std::string>;
  const Order& ord = o.order;
  if (read_only) return R{err::VALIDATION, err::READ_ONLY_TEXT};
  // One planned rejection is used up per order that gets this far; the suffix rules below stay in
  // force until clear_rejections().
  if (reject_next > 0) {
    --reject_next;
    return R{reject_code, reject_text.empty() ? err::GENERIC_REJECT_TEXT : reject_text};
  }
  for (const auto& r : ref_rules)
    if (ends_with(ord.order_ref, r.suffix)) return R{r.code, r.text.empty() ? err::GENERIC_REJECT_TEXT : r.text};
  // A gateway routes nothing without an exchange; a position's contract has none.
  if (text::trim(o.contract.exchange).empty()) return R{err::VALIDATION, err::MISSING_EXCHANGE_TEXT};
  auto found = resolve(o.contract);
  // Exactly one match is required, so an ambiguous contract is refused like an unknown one.
  if (found.size() != 1) return R{err::NO_SECURITY_DEFINITION, err::NO_SECURITY_DEFINITION_TEXT};
  o.contract = found.front();
  o.order.client_id = o.client_id;
  if (o.contract.sec_type == "OPT" && clock.now() >= close_epoch(o.contract.last_trade_date))
    return R{err::REJECTED, "Order rejected - reason:Order is already expired."};
  std::string action = text::to_upper(ord.action);
  if (action != "BUY" && action != "SELL")
    return R{err::VALIDATION, "Error validating request.-'bN' : cause - Invalid action."};
  o.order.action = action;
  // Written as a negated comparison so that NaN is refused as well; the price checks below do the
  // same.
  if (!(ord.total_quantity > 0)) return R{err::VALIDATION, err::BAD_QUANTITY_TEXT};
  std::string type = text::to_upper(ord.order_type);
  o.order.order_type = type;
  bool has_limit = type == "LMT" || type == "STP LMT";
  bool has_stop = type == "STP" || type == "STP LMT";
  // A trailing stop (a user's own, say) carries its trailing amount in aux_price.
  bool trail = type == "TRAIL";
  if (!has_limit && !has_stop && !trail && type != "MKT") return R{err::VALIDATION, err::BAD_ORDER_TYPE_TEXT};
  if (trail && !(ord.aux_price > 0))
    return R{err::VALIDATION, "Error validating request.-'bN' : cause - Missing or invalid trailing amount."};
  if (has_limit && !(ord.lmt_price > 0))
    return R{err::VALIDATION, "Error validating request.-'bN' : cause - Missing or invalid limit price."};
  if (has_stop && !(ord.aux_price > 0))
    return R{err::VALIDATION, "Error validating request.-'bN' : cause - Missing or invalid stop price."};
  // Account.
  if (ord.account.empty()) {
    // An order without an account is accepted only if there is no choice to make.
    if (accounts.size() > 1) return R{err::ALLOCATION_REQUIRED, err::ALLOCATION_REQUIRED_TEXT};
    o.order.account = accounts.front().id;
  } else if (!find_account(ord.account)) {
    return R{err::VALIDATION, "Error validating request.-'bN' : cause - Invalid account code " + ord.account + "."};
  }
  std::string tif = text::to_upper(ord.tif);
  o.order.tif = tif;
  if (tif == "GTD") {
    auto when = parse_gtd(ord.good_till_date);
    if (!when) return R{err::VALIDATION, err::BAD_GTD_TEXT};
    if (*when <= clock.now()) return R{err::REJECTED, err::GTD_PAST_TEXT};
    o.gtd = *when;
  }
  // The tick can depend on the price level, so limit and stop are each checked against the tick
  // for their own price.
  if (has_limit && !sim::on_grid(ord.lmt_price, tick_for(o.contract, ord.lmt_price)))
    return R{err::PRICE_VARIATION, err::PRICE_VARIATION_TEXT};
  if (has_stop && !sim::on_grid(ord.aux_price, tick_for(o.contract, ord.aux_price)))
    return R{err::PRICE_VARIATION, err::PRICE_VARIATION_TEXT};
  // Cannot be null: the account was either filled in from the list or found just above.
  Account& acct = *find_account(o.order.account);
  double mult = o.contract.multiplier.empty() ? 1.0 : std::stod(o.contract.multiplier);
  if (action == "BUY" && o.contract.sec_type == "OPT") {
    // The account's working SELLs on the same option block a new BUY of it.
    bool blocked = false;
    // The order itself is skipped, since on a revision its earlier version is still among the
    // working orders.
    each_working([&](const OrderKey& k, const SimOrder& other) {
      if (k == key_of(o) || !other.accepted || other.order.action != "SELL" ||
          other.contract.con_id != o.contract.con_id || other.order.account != o.order.account)
        return;
      blocked = true;
    });
    if (blocked) return R{err::REJECTED, sim::OPPOSITE_SIDE_TEXT};
  }
  if (action == "BUY") {
    auto pit = acct.pos.find(o.contract.con_id);
    // Buying back a short needs no funds. With 2 short, an order to buy 5 opens 3, and only those
    // are paid for.
    double short_qty = pit != acct.pos.end() && pit->second.qty < 0 ? -pit->second.qty : 0.0;
    double opening = std::max(0.0, ord.total_quantity - short_qty);
    Ticker q = live_quote(o.contract.con_id);
    // Without a limit the cost is estimated at the ask, or at the mark if there is no ask; a plain
    // stop uses its trigger price if that is higher.
    double price = has_limit ? ord.lmt_price : has_value(q.ask) && q.ask > 0 ? q.ask : mark(o.contract);
    if (has_stop && !has_limit) price = std::max(price, ord.aux_price);
    // Options are paid in full, stock at the 50% initial margin used in summary(): 3 options at
    // 1.20 cost 360.
    double cost = opening * price * mult * (o.contract.sec_type == "OPT" ? 1.0 : 0.5);
    auto values = summary(acct);
    if (cost > 0 && cost > values["AvailableFunds"])
      return R{err::REJECTED, err::insufficient_funds_text(values["EquityWithLoanValue"], cost)};
  } else if (o.contract.sec_type == "OPT" && !opt.uncovered_sells) {
    auto pit = acct.pos.find(o.contract.con_id);
    double held = pit == acct.pos.end() ? 0.0 : pit->second.qty;
    // Working SELLs of the contract: one OCA group counts once, at its largest member.
    std::map<std::string, double> groups;
    double loose = 0.0;
    each_working([&](const OrderKey& k, const SimOrder& other) {
      if (k == key_of(o) || !other.accepted || other.order.action != "SELL" ||
          other.contract.con_id != o.contract.con_id || other.order.account != o.order.account)
        return;
      // Members of one OCA group compete for the same position, so a target and a stop of 5 each
      // commit 5 together, not 10. With 5 held, one more ungrouped sell of 1 makes 6 and is
      // refused.
      if (other.order.oca_group.empty())
        loose += other.remaining();
      else
        groups[other.order.oca_group] = std::max(groups[other.order.oca_group], other.remaining());
    });
    // The new order joins the count under the same rule, so a further member of an existing group
    // adds only what it has beyond the largest one.
    if (!ord.oca_group.empty()) groups[ord.oca_group] = std::max(groups[ord.oca_group], ord.total_quantity);
    else loose += ord.total_quantity;
    double committed = loose;
    for (const auto& [g, q] : groups) committed += q;
    if (held <= 0 || committed > held + 1e-9) return R{err::REJECTED, err::UNCOVERED_TEXT};
  }
  return std::nullopt;
}

// Sends the error before the status, so the client knows the reason by the time the order ends. A
// muted order gets neither.
void Impl::reject(SimOrder& o, int code, const std::string& text, const std::string& status) {
  Msg e = make_msg(MsgKind::error);
  e.error = BrokerError{o.order.order_id, code, text, o.contract};
  if (!o.muted) deliver_to_client(o.client_id, e);
  o.status = status;
  send_status(o);
}

// Runs when the order arrives at the exchange, order_latency after it was placed. An order that
// ended in the meantime, or was already accepted, is left as it is.
void Impl::accept(const OrderKey& key) {
  auto it = orders.find(key);
  if (it == orders.end()) return;
  SimOrder& o = it->second;
  if (o.final() || o.accepted) return;
  if (auto bad = validate(o)) {
    reject(o, bad->first, bad->second);
    return;
  }
  o.accepted = true;
  o.accepted_at = clock.now();
  bool stop = o.order.order_type == "STP" || o.order.order_type == "STP LMT" || o.order.order_type == "TRAIL";
  // Stops show as PreSubmitted until triggered, like orders that wait for their parent or for
  // transmission.
  o.status = held_back(o) || stop ? "PreSubmitted" : "Submitted";
  send_open_order(o);
  send_status(o);
  // The empty item does nothing itself; it makes an agenda entry fall due at the expiry, so that a
  // pass of match() takes place then and cancels the order.
  if (o.gtd > 0) schedule(o.gtd - clock.now(), [] {});
  // The delay of a script's first step counts from acceptance, not from placing.
  if (o.scripted && !o.steps.empty()) schedule(o.steps.front().delay, [this, key] { run_step(key); });
  if (o.order.transmit && o.order.parent_id != 0) {
    // Transmitting the last child sends the untransmitted parent chain too.
    auto p = orders.find(OrderKey{o.order.parent_id, o.client_id});
    if (p != orders.end() && !p->second.order.transmit) {
      p->second.order.transmit = true;
      if (!held_back(p->second) && p->second.status == "PreSubmitted" && p->second.order.order_type != "STP" &&
          p->second.order.order_type != "STP LMT") {
        p->second.status = "Submitted";
        send_status(p->second);
      }
    }
  }
}

// An order may not fill while it is untransmitted or its parent is not completely filled. A parent
// that cannot be found holds the child back too.
bool Impl::held_back(const SimOrder& o) const {
  if (!o.order.transmit) return true;
  if (o.order.parent_id == 0) return false;
  auto p = orders.find(OrderKey{o.order.parent_id, o.client_id});
  return p == orders.end() || p->second.status != "Filled";
}

// Applies a client's revision after order_latency. Of the incoming order only quantity, prices,
// time in force, expiry, outside_rth and transmit are taken; contract, side and type stay as first
// accepted.
void Impl::modify(const OrderKey& key, const Contract& c, const Order& in) {
  auto it = orders.find(key);
  if (it == orders.end()) return;
  const int id = key.order_id;
  SimOrder& o = it->second;
  (void)c;
  if (o.final() || !o.accepted) {
    // A filled order has its own error; another ended or not yet accepted order is reported as a
    // duplicate id.
    int code = o.status == "Filled" ? err::CANT_MODIFY_FILLED : err::DUPLICATE_ORDER_ID;
    Msg e = make_msg(MsgKind::error);
    e.error = BrokerError{id, code, code == err::CANT_MODIFY_FILLED ? err::CANT_MODIFY_FILLED_TEXT
                                                                    : err::DUPLICATE_ORDER_ID_TEXT,
                          o.contract};
    deliver_to_client(o.client_id, e);
    return;
  }
  // Revising a member of an OCA group is refused and also cancels that order. The error above
  // stands in for the usual cancellation message.
  if (!o.order.oca_group.empty()) {
    Msg e = make_msg(MsgKind::error);
    e.error = BrokerError{id, err::OCA_REVISION, err::OCA_REVISION_TEXT, o.contract};
    deliver_to_client(o.client_id, e);
    cancel_now(o, false, "OCA group revision refused");
    return;
  }
  // validate() rewrites what it checks, so it works on a copy. After a failure the working order
  // is exactly as before.
  SimOrder trial = o;
  trial.order.total_quantity = in.total_quantity;
  trial.order.lmt_price = in.lmt_price;
  trial.order.aux_price = in.aux_price;
  trial.order.tif = in.tif;
  trial.order.good_till_date = in.good_till_date;
  trial.order.outside_rth = in.outside_rth;
  trial.order.transmit = in.transmit;
  // Planned rejections are meant for new orders. Setting the counter aside keeps a revision from
  // being hit by one or using one up; suffix rules still apply.
  int saved_reject = reject_next;
  reject_next = 0;
  auto bad = validate(trial);
  reject_next = saved_reject;
  if (bad) {
    Msg e = make_msg(MsgKind::error);
    e.error = BrokerError{id, bad->first, bad->second, o.contract};
    deliver_to_client(o.client_id, e);
    return;
  }
  // A reduction stops at what is already filled: an order for 10 with 4 filled, cut to 3, becomes
  // 4.
  if (trial.order.total_quantity < o.filled) trial.order.total_quantity = o.filled;
  o.order = trial.order;
  o.gtd = trial.gtd;
  if (o.gtd > 0) schedule(o.gtd - clock.now(), [] {});
  send_open_order(o);
  send_status(o);
}

// Cancels in two stages: after order_latency the order becomes PendingCancel, after the cancel
// latency it is cancelled. It can still fill in between. The state is looked up again at each
// stage because it may have changed.
void Impl::client_cancel(const SessionPtr& s, int id) {
  const OrderKey key{id, s->client_id};
  auto it = orders.find(key);
  // A cancel for an unknown order is journaled too, with an empty contract and order.
  Contract c = it != orders.end() ? it->second.contract : Contract{};
  Order ord = it != orders.end() ? it->second.order : Order{};
  note(s->client_id, "cancel_order", id, c, ord, "");
  int cid = s->client_id;
  schedule(opt.order_latency, [this, id, cid, key] {
    auto oit = orders.find(key);
    if (oit == orders.end()) {
      Msg e = make_msg(MsgKind::error);
      e.error = BrokerError{id, err::CANCEL_NOT_FOUND, err::cancel_not_found_text(id), std::nullopt};
      deliver_to_client(cid, e);
      return;
    }
    SimOrder& o = oit->second;
    if (o.final()) {
      Msg e = make_msg(MsgKind::error);
      e.error = BrokerError{id, err::CANCEL_REFUSED, err::cancel_refused_text(id, o.status), o.contract};
      deliver_to_client(cid, e);
      return;
    }
    // A repeated cancel is ignored while the first is under way, so one order gets one
    // confirmation.
    if (o.status == "PendingCancel") return;
    o.status = "PendingCancel";
    send_status(o);
    // A latency from set_cancel_latency() overrides the general one for this order id, whichever
    // client uses it.
    auto own = cancel_latency_by_order.find(id);
    schedule(own != cancel_latency_by_order.end() ? own->second : opt.cancel_latency, [this, key] {
      auto p = orders.find(key);
      // The order may have filled while the cancel was pending; the fill then stands.
      if (p != orders.end() && !p->second.final()) cancel_now(p->second, true, "");
    });
  });
}

// Ends an order at once, with its children. `send_202` decides whether the cancellation message
// goes out before the status, while `why` travels with the status as log text. An already ended
// order is left alone, which also ends the recursion.
void Impl::cancel_now(SimOrder& o, bool send_202, const std::string& why) {
  if (o.final()) return;
  o.status = "Cancelled";
  if (send_202 && !o.muted) {
    Msg e = make_msg(MsgKind::error);
    e.error = BrokerError{o.order.order_id, err::CANCELLED, err::CANCELLED_TEXT, o.contract};
    deliver_to_client(o.client_id, e);
  }
  send_status(o, why);
  // Children of a cancelled parent go with it.
  each_working([&](const OrderKey&, SimOrder& child) {
    if (child.client_id == o.client_id && child.order.parent_id == o.order.order_id)
      cancel_now(child, send_202, "parent cancelled");
  });
}

// Plays the next step of an order's script and queues the one after it.
void Impl::run_step(const OrderKey& key) {
  auto it = orders.find(key);
  if (it == orders.end() || it->second.steps.empty()) return;
  SimOrder& o = it->second;
  // The step is copied and removed before it runs, so the queue already points to the next step
  // whatever the step does to the order.
  OrderStep step = o.steps.front();
  o.steps.pop_front();
  switch (step.kind) {
    case OrderStep::Kind::fill: {
      // A quantity of 0 means the rest of the order, and a larger one is cut to the rest.
      double qty = step.qty > 0 ? std::min(step.qty, o.remaining()) : o.remaining();
          fill(key, qty, step.price);
      break;
    }
    case OrderStep::Kind::cancel:
      cancel_now(o, true, "");
      break;
    case OrderStep::Kind::reject:
      reject(o, step.code ? step.code : err::REJECTED, step.text.empty() ? err::GENERIC_REJECT_TEXT : step.text);
      break;
    case OrderStep::Kind::status:
      // Sets the status text as given; filled quantity, position and cash do not change.
      o.status = step.text;
      send_status(o);
      break;
    case OrderStep::Kind::match:
      // Hands the order over to match(), which from now on fills it from quotes like an unscripted
      // one.
      o.scripted = false;
      break;
    case OrderStep::Kind::mute:
      o.muted = true;
      break;
    case OrderStep::Kind::unmute:
      o.muted = false;
      send_status(o);
      break;
    case OrderStep::Kind::fill_unpriced: {
      double qty = step.qty > 0 ? std::min(step.qty, o.remaining()) : o.remaining();
      // The prices stay hidden in later reports too, until a price_fix step.
      o.hide_price = true;
      fill(key, qty, step.price);
      break;
    }
    case OrderStep::Kind::price_fix:
      o.hide_price = false;
      send_status(o);
      break;
    case OrderStep::Kind::repeat_exec:
    case OrderStep::Kind::correct_exec:
    case OrderStep::Kind::stale_status:
      break;  // armed when the order was placed
  }
  // The remaining steps go on even if the order has ended, so a script can, for example, fill an
  // order after its cancel. Each delay counts from the step before it.
  auto again = orders.find(key);
  if (again != orders.end() && !again->second.steps.empty())
    schedule(again->second.steps.front().delay, [this, key] { run_step(key); });
}

// Books one execution: order totals, commission, cash, position and reports. It requires
// acceptance but not that the order is still working, so a cancelled order can receive a late
// fill. Limits and holds are not checked here; match() does that before calling.
void Impl::fill(const OrderKey& key, double qty, double price) {
  auto it = orders.find(key);
  const int id = key.order_id;
  if (it == orders.end() || !(qty > 0)) return;
  SimOrder& o = it->second;
  if (!o.accepted) return;
  bool buy = o.order.action == "BUY";
  // Without a given price a limit order fills at its limit, another order at the ask or bid. If
  // that side is missing, the stop price is used, then the mark.
  if (!(price > 0)) {
    Ticker q = live_quote(o.contract.con_id);
    bool limit = o.order.order_type == "LMT" || o.order.order_type == "STP LMT";
    double side = buy ? q.ask : q.bid;
    if (limit)
      price = o.order.lmt_price;
    else if (has_value(side) && side > 0)
      price = side;
    else
      price = o.order.aux_price > 0 ? o.order.aux_price : mark(o.contract);
  }
  Account* acct = find_account(o.order.account);
  if (!acct) return;
  double before = o.filled;
  o.filled += qty;
  // Average weighted by quantity: 2 at 1.00 followed by 3 at 1.50 give 6.50 / 5 = 1.30.
  o.avg = (o.avg * before + price * qty) / o.filled;
  o.last_fill = price;
  // The stock minimum applies to each execution, so an order filled in several lots can pay it
  // several times.
  double commission = o.contract.sec_type == "OPT"
                          ? opt.option_commission * qty
                          : std::max(opt.stock_commission_min, opt.stock_commission * qty);
  Execution e;
  char buf[48];
  // The last part of the id is the correction count that echo_reports() raises.
  std::snprintf(buf, sizeof buf, "0000e0d5.%08llx.01.01", static_cast<unsigned long long>(++exec_seq));
  e.exec_id = buf;
  e.time = clock.now();
  e.account = acct->id;
  e.exchange = o.contract.sec_type == "OPT" ? "CBOE" : "ISLAND";
  e.side = buy ? "BOT" : "SLD";
  e.shares = qty;
  e.price = price;
  e.perm_id = o.order.perm_id;
  e.client_id = o.client_id;
  e.order_id = id;
  e.cum_qty = o.filled;
  e.avg_price = o.avg;
  e.order_ref = o.order.order_ref;
  e.commission = commission;
  e.contract = o.contract;
  executions.push_back(e);
  Msg em = make_msg(MsgKind::execution);
  em.exec = e;
  // Only the message loses its prices; the recorded execution keeps them.
  if (o.hide_price) em.exec.price = em.exec.avg_price = 0.0;
  deliver_to_client(o.client_id, em);
  acct->cash -= commission;
  acct->realized -= commission;
  change_position(*acct, o.contract, buy ? qty : -qty, price);
  // A late fill of a cancelled order leaves it cancelled unless it completes the quantity.
  // PendingCancel is kept as well, so the cancel under way still goes on.
  bool was_final = o.final();
  if (o.remaining() <= 1e-9) o.status = "Filled";
  else if (!was_final && o.status != "PendingCancel") o.status = "Submitted";
  // The order of these steps matters. The status must be updated before echo_reports() and
  // release_children(), which both depend on Filled, and the account values go last so that they
  // include the trade.
  send_status(o);
  echo_reports(o, e);
  oca_after_fill(o, qty);
  if (o.status == "Filled") release_children(key);
  publish_account(*acct);
}

// Queues the repeated or corrected reports that scripts attached to the order. Both lists are
// cleared once used, so just the first fill is echoed. The account is not booked again.
void Impl::echo_reports(SimOrder& o, const Execution& e) {
  const int id = o.order.order_id;
  const OrderKey key = key_of(o);
  for (const auto& step : o.on_fill) {
    Execution again = e;
    if (step.kind == OrderStep::Kind::correct_exec) {
      // The last part of the id counts the corrections.
      const auto dot = again.exec_id.rfind('.');
      // An id ending in .01 becomes one ending in .02; an id without a dot gets the part appended.
      const int n = dot == std::string::npos ? 1 : std::atoi(again.exec_id.c_str() + dot + 1);
      char part[16];
      std::snprintf(part, sizeof part, ".%02d", n + 1);
      again.exec_id = (dot == std::string::npos ? again.exec_id : again.exec_id.substr(0, dot)) + part;
    }
    const bool listed = step.kind == OrderStep::Kind::correct_exec;
    // The epoch is captured so that clear_repeated_reports() can silence reports that are already
    // queued: it raises the counter, and they then find it changed.
    schedule(step.delay, [this, id, key, again, listed, epoch = reports_epoch] {
      auto it = orders.find(key);
      if (it == orders.end() || epoch != reports_epoch) return;
      // A correction is recorded as an execution of its own and is therefore replayed on
      // reconnect; a plain repeat is not.
      if (listed) executions.push_back(again);
      note(it->second.client_id, "report_repeated", id, it->second.contract, it->second.order,
           (listed ? "correction " : "execution ") + again.exec_id);
      Msg em = make_msg(MsgKind::execution);
      em.exec = again;
      if (it->second.hide_price) em.exec.price = em.exec.avg_price = 0.0;
      deliver_to_client(it->second.client_id, em);
    });
  }
  o.on_fill.clear();
  if (o.status != "Filled") return;
  for (const auto& step : o.on_filled) {
    const std::string status = step.text.empty() ? "Submitted" : step.text;
    schedule(step.delay, [this, id, key, status, epoch = reports_epoch] {
      auto it = orders.find(key);
      if (it == orders.end() || it->second.muted || epoch != reports_epoch) return;
      const SimOrder& so = it->second;
      note(so.client_id, "report_repeated", id, so.contract, so.order, "status " + status);
      Msg m = make_msg(MsgKind::order_status);
      // An outdated report: nothing filled, the whole quantity remaining. The stored order keeps
      // its Filled status.
      m.status = OrderStatus{id, status, 0.0, so.order.total_quantity, 0.0, so.order.perm_id, so.order.parent_id,
                             0.0, so.client_id, ""};
      deliver_to_client(so.client_id, m);
    });
  }
  o.on_filled.clear();
}

// Adjusts the rest of an OCA group after a fill. Members are found by group name alone, whichever
// client or account they belong to.
void Impl::oca_after_fill(const SimOrder& filled, double qty) {
  if (filled.order.oca_group.empty()) return;
  each_working([&](const OrderKey& k, SimOrder& other) {
    if (k == key_of(filled) || other.order.oca_group != filled.order.oca_group) return;
    // Type 1 cancels the others even after a partial fill.
    if (filled.order.oca_type == 1) {
      cancel_now(other, false, "OCA group cancelled");
    } else if (filled.order.oca_type == 2 || filled.order.oca_type == 3) {
      // Types 2 and 3 shrink the others by the filled quantity: after a fill of 2, an order for 5
      // becomes 3. It does not go below what that order has filled itself.
      other.order.total_quantity = std::max(other.filled, other.order.total_quantity - qty);
      if (other.remaining() <= 1e-9)
        cancel_now(other, false, "OCA group reduced to zero");
      else
        send_status(other);
    }
  });
}

// Runs when a parent has filled completely. Plain children start working now, while STP and STP
// LMT children stay PreSubmitted until match() triggers them. A child not yet accepted finds its
// parent filled when accept() gets to it.
void Impl::release_children(const OrderKey& parent) {
  each_working([&](const OrderKey&, SimOrder& child) {
    if (child.client_id != parent.client_id || child.order.parent_id != parent.order_id || !child.accepted) return;
    bool stop = child.order.order_type == "STP" || child.order.order_type == "STP LMT";
    if (!stop && child.status == "PreSubmitted") {
      child.status = "Submitted";
      send_status(child);
    }
  });
}

// One matching pass over unfinished orders: expires GTD orders, triggers stops and fills what the
// quote allows. Note that the local `quotes` hides the member of that name, which holds the
// scripted quotes.
void Impl::match() {
  double mono = clock.monotonic();
  double now = clock.now();
  // One quote per contract a pass: the pass is one instant.
  std::map<long, Ticker> quotes;
  for (auto uit = unfinished.begin(); uit != unfinished.end();) {
    const OrderKey id = *uit;
    auto oit = orders.find(id);
    // Ended orders are removed here rather than where they end, so fills and cancels need not
    // touch the set. Scripted ones stay even after they end.
    if (oit == orders.end() || (oit->second.final() && !oit->second.scripted)) {
      uit = unfinished.erase(uit);
      continue;
    }
    ++uit;
    SimOrder& o = oit->second;
    if (!o.accepted || o.final()) continue;
    // Tested before the script, connection and hold conditions, so an order that cannot fill at
    // the moment still expires.
    if (o.gtd > 0 && now >= o.gtd) {
      cancel_now(o, true, "GTD expired");
      continue;
    }
    if (o.scripted || !connectivity_ok || held_back(o)) continue;
    auto qit = quotes.find(o.contract.con_id);
    if (qit == quotes.end()) qit = quotes.emplace(o.contract.con_id, live_quote(o.contract.con_id)).first;
    const Ticker& q = qit->second;
    bool buy = o.order.action == "BUY";
    const std::string& type = o.order.order_type;
    // Trailing stops are carried and shown as working; the simulator does not trail them.
    if (type == "TRAIL") continue;
    if ((type == "STP" || type == "STP LMT") && !o.triggered) {
      // A buy stop triggers when ask or last reaches the stop price. A sell stop looks at the bid,
      // and at the last price only if there is no bid.
      bool hit = buy ? (has_value(q.ask) && q.ask >= o.order.aux_price) || (has_value(q.last) && q.last >= o.order.aux_price)
                     : (has_value(q.bid) && q.bid <= o.order.aux_price) ||
                           (!has_value(q.bid) && has_value(q.last) && q.last <= o.order.aux_price);
      if (!hit) continue;
      // Triggering is permanent: the order stays active if the price moves back. It can fill in
      // this same pass.
      o.triggered = true;
      if (o.status == "PreSubmitted") {
        o.status = "Submitted";
        send_status(o);
      }
    }
    bool limit = type == "LMT" || type == "STP LMT";
    double side = buy ? q.ask : q.bid;
    // Without a positive price on the opposite side nobody is there to trade with, and the order
    // waits.
    if (!has_value(side) || !(side > 0)) continue;
    // A buy limit needs the ask at or below it, a sell limit the bid at or above it. The fill is
    // made at the quote, so a buy limit of 1.50 with the ask at 1.40 pays 1.40.
    if (limit && (buy ? side > o.order.lmt_price + 1e-9 : side < o.order.lmt_price - 1e-9)) continue;
    if (mono < o.next_lot) continue;
    double qty = o.remaining();
    // With fill_lot set, an order fills in pieces fill_interval apart: 10 with a lot of 4 gives 4,
    // 4 and 2. The empty item scheduled below makes a pass fall due for the next piece.
    if (opt.fill_lot > 0) qty = std::min(qty, opt.fill_lot);
    fill(id, qty, side);
    if (opt.fill_lot > 0 && !o.final()) {
      o.next_lot = mono + opt.fill_interval;
      schedule(opt.fill_interval, [] {});
    }
  }
}

// ---------------------------------------------------------------------------
// Market data and expiry

void Impl::req_mkt(const SessionPtr& s, int req_id, const Contract& c, const std::string& generic, bool snapshot) {
  note(s->client_id, "req_mkt_data", req_id, c, {},
       "generic=" + generic + (snapshot ? " snapshot" : "") + " type=" + std::to_string(s->market_data_type));
  if (!opt.live_data_entitled) {
    Msg e = make_msg(MsgKind::error);
    // Without live data, a session that asked for delayed types 3 or above gets a notice and then
    // data. Others get the error and no subscription.
    bool delayed = s->market_data_type >= 3;
    e.error = BrokerError{req_id, delayed ? err::DELAYED_INSTEAD : err::NOT_SUBSCRIBED,
                          delayed ? err::DELAYED_INSTEAD_TEXT : err::NOT_SUBSCRIBED_TEXT, c};
    deliver(s, e, opt.market_data_latency);
    if (!delayed) return;
  }
  // There is one line per contract and session, so a second request for the same contract replaces
  // the first.
  auto& line = s->lines[c.con_id];
  line.snapshot = snapshot;
  line.generic_ticks = generic;
  // Keeps publish_ticks() away from this line until the first tick has gone out after the latency.
  line.has_sent = false;
  long con_id = c.con_id;
  schedule(opt.market_data_latency, [this, s, con_id] {
    // Looked up again because the subscription may have been cancelled in the meantime.
    auto it = s->lines.find(con_id);
    if (it == s->lines.end() || !s->alive) return;
    Msg m = make_msg(MsgKind::tick);
    m.ticker = line_ticker(*s, con_id);
    m.ticker.snapshot_done = it->second.snapshot;
    it->second.has_sent = true;
    it->second.last_sent = m.ticker;
    // A snapshot is a single tick, so its line is removed right after it.
    if (it->second.snapshot) s->lines.erase(it);
    deliver(s, m);
  });
}

void Impl::cancel_mkt(const SessionPtr& s, const Contract& c) {
  note(s->client_id, "cancel_mkt_data", 0, c, {}, "");
  s->lines.erase(c.con_id);
}

Ticker Impl::line_ticker(const Session& s, long con_id) const {
  Ticker t = live_quote(con_id);
  // The ticker carries the data type actually given: 3 or 4 without live data; with it, 2 for a
  // session that chose 2 and otherwise 1, even if delayed data was asked for.
  if (!opt.live_data_entitled || s.market_data_type >= 3)
    t.market_data_type = opt.live_data_entitled ? 1 : (s.market_data_type == 4 ? 4 : 3);
  else
    t.market_data_type = s.market_data_type == 2 ? 2 : 1;
  return t;
}

void Impl::publish_ticks() {
  // NaN stands for a missing price and is unequal to itself; a plain comparison would send a tick
  // on each pass for such a field.
  auto same = [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
  for (auto& [cid, s] : sessions) {
    for (auto it = s->lines.begin(); it != s->lines.end();) {
      auto& line = it->second;
      if (!line.has_sent) {
        ++it;
        continue;  // the first tick is on its way
      }
      Ticker t = line_ticker(*s, it->first);
      const Ticker& p = line.last_sent;
      double dp = t.model_greeks && p.model_greeks ? t.model_greeks->delta - p.model_greeks->delta : 0.0;
      // Compares with the last tick sent, not with the last pass, so small moves in delta add up
      // until they pass 0.0001 and are reported. Changes in sizes or volume alone send nothing.
      bool changed = !same(t.bid, p.bid) || !same(t.ask, p.ask) || !same(t.last, p.last) || !same(t.close, p.close) ||
                     std::fabs(dp) > 1e-4 || t.model_greeks.has_value() != p.model_greeks.has_value();
      if (changed && !line.snapshot) {
        Msg m = make_msg(MsgKind::tick);
        m.ticker = t;
        line.last_sent = t;
        deliver(s, m);
      }
      ++it;
    }
  }
  quotes_dirty = false;
}

// Finds the next close after now, today's or that of a following day, and queues an empty item so
// that a pass falls due at that time.
void Impl::plan_cutoff() {
  std::string day = market_today();
  double c = close_epoch(day);
  for (int i = 1; c <= clock.now() && i < 10; ++i) c = close_epoch(sim::add_days(day, i));
  next_cutoff = c;
  schedule(c - clock.now(), [] {});
}

void Impl::process_cutoff() {
  // The day is taken from the planned cutoff, not from the current time, so a pass that runs late
  // still settles the day it was planned for.
  std::string day = timeutil::yyyymmdd(timeutil::in_market_zone(next_cutoff - 1.0));
  for (auto& a : accounts) {
    // Collected as copies first, because change_position() erases entries from the map this loop
    // walks over. Positions left over from earlier expiries are picked up too.
    std::vector<PosRec> expired;
    for (const auto& [cid, p] : a.pos)
      if (p.contract.sec_type == "OPT" && p.contract.last_trade_date <= day) expired.push_back(p);
    for (const auto& p : expired) {
      const Underlying* u = underlying_of(p.contract);
      double spot = u ? u->price : 0.0;
      // Expiry is settled in cash at intrinsic value, without delivering shares. A long 5800 call
      // with the underlying at 5825 closes at 25.00, which is 2500 per contract; a short one pays
      // the same amount.
      double intrinsic = p.contract.right == "C" ? std::max(0.0, spot - p.contract.strike)
                                                 : std::max(0.0, p.contract.strike - spot);
      change_position(a, p.contract, -p.qty, intrinsic);
    }
    if (!expired.empty()) publish_account(a);
  }
  for (auto& [id, o] : orders) {
    if (o.final()) continue;
    bool expired = o.contract.sec_type == "OPT" && !o.contract.last_trade_date.empty() && o.contract.last_trade_date <= day;
    // An empty time in force counts as DAY. An order accepted after the close belongs to the next
    // session and survives.
    bool day_order = (o.order.tif.empty() || o.order.tif == "DAY") && o.accepted_at < next_cutoff;
    if (expired || day_order) cancel_now(o, true, expired ? "contract expired" : "DAY order expired");
  }
  // Comes last because the code above still needs the old next_cutoff.
  plan_cutoff();
}

// ---------------------------------------------------------------------------
// Public operations

SimExchange::SimExchange(Clock& clock, SimOptions options) : _impl(std::make_unique<Impl>(*this, clock, options)) {}
// Defined here, where Impl is a complete type; destroying the unique_ptr needs that.
SimExchange::~SimExchange() = default;

// Needs no lock: the reference is set once at construction.
Clock& SimExchange::clock() const { return _impl->clock; }

SimOptions SimExchange::options() const {
  std::lock_guard<std::mutex> g(_impl->m);
  return _impl->opt;
}

void SimExchange::set_options(const SimOptions& options) {
  std::lock_guard<std::mutex> g(_impl->m);
  // Work already queued keeps the delay it was queued with, and start_cash no longer affects
  // accounts that exist.
  _impl->opt = options;
  _impl->touch();
}

void SimExchange::set_port(int port, PortMode mode) {
  std::lock_guard<std::mutex> g(_impl->m);
  // Affects later connection attempts; sessions already open on the port stay.
  _impl->ports[port] = mode;
}

std::vector<int> SimExchange::connected_clients() const {
  std::lock_guard<std::mutex> g(_impl->m);
  std::vector<int> out;
  for (const auto& [id, s] : _impl->sessions)
    if (s->alive) out.push_back(id);
  return out;
}

void SimExchange::drop_client(int client_id) {
  std::lock_guard<std::mutex> g(_impl->m);
  _impl->drop(client_id);
}

void SimExchange::drop_all_clients() {
  std::lock_guard<std::mutex> g(_impl->m);
  // The ids are collected first because drop() erases from the map.
  std::vector<int> ids;
  for (const auto& [id, s] : _impl->sessions) ids.push_back(id);
  for (int id : ids) _impl->drop(id);
}

void SimExchange::freeze() {
  std::lock_guard<std::mutex> g(_impl->m);
  _impl->frozen = true;
}

void SimExchange::unfreeze() {
  std::lock_guard<std::mutex> g(_impl->m);
  auto& I = *_impl;
  // Must be cleared before redelivery, or deliver() would put the messages straight back on hold.
  // They go out in their original order, and those of closed sessions are dropped.
  I.frozen = false;
  auto held = std::move(I.held);
  I.held.clear();
  for (auto& [s, m] : held) I.deliver(s, std::move(m));
  I.touch();
}

void SimExchange::freeze_for(double seconds) {
  // freeze() takes the lock itself, so it has to be called before this method locks.
  freeze();
  std::lock_guard<std::mutex> g(_impl->m);
  // Queued as external because unfreeze() locks. Each call queues its own thaw, so of two
  // overlapping freezes the one due first ends both.
  _impl->schedule_external(seconds, [](SimExchange& ex) { ex.unfreeze(); });
}

void SimExchange::connectivity_lost() {
  std::lock_guard<std::mutex> g(_impl->m);
  // Also stops match() from filling, though GTD orders still expire. Sessions stay connected, and
  // scripts and fill_order() can still fill.
  _impl->connectivity_ok = false;
  Msg e = make_msg(MsgKind::error);
  e.error = BrokerError{-1, err::CONNECTIVITY_LOST, err::CONNECTIVITY_LOST_TEXT, std::nullopt};
  _impl->broadcast(e);
}

void SimExchange::connectivity_restored(bool data_lost) {
  std::lock_guard<std::mutex> g(_impl->m);
  _impl->connectivity_ok = true;
  Msg e = make_msg(MsgKind::error);
  e.error = data_lost ? BrokerError{-1, err::RESTORED_DATA_LOST, err::RESTORED_DATA_LOST_TEXT, std::nullopt}
                      : BrokerError{-1, err::RESTORED_DATA_KEPT, err::RESTORED_DATA_KEPT_TEXT, std::nullopt};
  _impl->broadcast(e);
}

void SimExchange::send_error(int client_id, int req_id, int code, const std::string& text) {
  std::lock_guard<std::mutex> g(_impl->m);
  Msg e = make_msg(MsgKind::error);
  e.error = BrokerError{req_id, code, text, std::nullopt};
  // Client id 0 means every connected client.
  if (client_id == 0)
    _impl->broadcast(e);
  else
    _impl->deliver_to_client(client_id, e);
}

void SimExchange::fail_requests(const std::string& kind, int count, int code, const std::string& text) {
  std::lock_guard<std::mutex> g(_impl->m);
  _impl->faults.push_back(Impl::Fault{kind, count, code, text});
}

void SimExchange::stall_requests(const std::string& kind, bool stalled) {
  std::lock_guard<std::mutex> g(_impl->m);
  auto& I = *_impl;
  if (stalled)
    I.stalled.insert(kind);
  else
    I.stalled.erase(kind);
  // Account subscriptions restarted during a stall wait for this moment. They stay held as long as
  // either their own kind or the empty kind is stalled.
  if (I.stalled.count("account_summary") || I.stalled.count("")) return;
  // Taken out of the list before delivery; sessions that closed or unsubscribed meanwhile are
  // skipped.
  for (const auto& s : std::exchange(I.account_restarts_held, {}))
    if (s->alive && s->account_summary) I.deliver_account_subscription(s, 0.0);
}

// Makes subscribed clients go through their account subscription again and returns how many there
// were. During a stall they get the restart marker now and the values only when stall_requests()
// lifts it.
int SimExchange::restart_account_subscriptions() {
  std::lock_guard<std::mutex> g(_impl->m);
  auto& I = *_impl;
  const bool held = I.stalled.count("account_summary") || I.stalled.count("");
  int n = 0;
  for (const auto& [id, s] : I.sessions) {
    if (!s->alive || !s->account_summary) continue;
    ++n;
    I.deliver(s, make_msg(MsgKind::account_summary_restart), 0.0);
    if (held)
      I.account_restarts_held.push_back(s);
    else
      I.deliver_account_subscription(s, 0.0);
  }
  return n;
}

void SimExchange::fail_position_reads(int count) {
  std::lock_guard<std::mutex> g(_impl->m);
  _impl->failing_position_reads = count;
}

void SimExchange::add_account(const std::string& account, double cash) {
  std::lock_guard<std::mutex> g(_impl->m);
  auto& I = *_impl;
  // The first account added replaces the built-in one together with its positions; later calls add
  // to the list.
  if (I.default_account) {
    I.accounts.clear();
    I.default_account = false;
  }
  if (Impl::Account* a = I.find_account(account)) {
    // Adding an account that exists just resets its cash; clients are not told, unlike with
    // set_cash().
    a->cash = cash;
    return;
  }
  Impl::Account a;
  a.id = account;
  a.cash = cash;
  I.accounts.push_back(a);
}

std::vector<std::string> SimExchange::accounts() const {
  std::lock_guard<std::mutex> g(_impl->m);
  std::vector<std::string> out;
  for (const auto& a : _impl->accounts) out.push_back(a.id);
  return out;
}

void SimExchange::set_cash(const std::string& account, double cash) {
  std::lock_guard<std::mutex> g(_impl->m);
  if (Impl::Account* a = _impl->find_account(account)) {
    a->cash = cash;
    _impl->publish_account(*a);
  }
}

double SimExchange::account_value(const std::string& account, const std::string& tag) const {
  std::lock_guard<std::mutex> g(_impl->m);
  // An empty account name means the first account. An unknown account or tag gives NaN.
  Impl::Account* a = _impl->find_account(account.empty() ? _impl->accounts.front().id : account);
  if (!a) return NaN;
  auto values = _impl->summary(*a);
  auto it = values.find(tag);
  return it == values.end() ? NaN : it->second;
}

void SimExchange::set_read_only(bool read_only) {
  std::lock_guard<std::mutex> g(_impl->m);
  _impl->read_only = read_only;
}

void SimExchange::add_underlying(const std::string& symbol, const std::string& sec_type, long con_id, double price,
                                 const std::string& description, const std::string& primary_exchange,
                                 bool has_options, double volatility) {
  std::lock_guard<std::mutex> g(_impl->m);
  Impl::Underlying u;
  u.contract.con_id = con_id;
  u.contract.symbol = text::to_upper(symbol);
  u.contract.sec_type = sec_type;
  u.contract.exchange = sec_type == "IND" ? primary_exchange : "SMART";
  u.contract.primary_exchange = primary_exchange;
  u.contract.currency = "USD";
  u.contract.local_symbol = u.contract.symbol;
  u.contract.trading_class = u.contract.symbol;
  u.contract.description = description;
  u.price = price;
  u.close = price;
  u.vol = volatility;
  u.has_options = has_options;
  // The single option class is the symbol itself, so expiries follow the Friday rule in
  // lists_expiry(). Adding a known symbol again replaces its entry.
  if (has_options) u.classes = {u.contract.symbol};
  _impl->by_con_id[con_id] = u.contract;
  _impl->underlyings[u.contract.symbol] = u;
}

void SimExchange::set_underlying_price(const std::string& symbol, double price) {
  std::lock_guard<std::mutex> g(_impl->m);
  auto it = _impl->underlyings.find(text::to_upper(symbol));
  if (it == _impl->underlyings.end()) return;
  it->second.price = price;
  // Orders are not matched here; the new price takes effect on the next pass of advance().
  _impl->quotes_dirty = true;
  _impl->touch();
}

double SimExchange::underlying_price(const std::string& symbol) const {
  std::lock_guard<std::mutex> g(_impl->m);
  auto it = _impl->underlyings.find(text::to_upper(symbol));
  return it == _impl->underlyings.end() ? NaN : it->second.price;
}

void SimExchange::set_volatility(const std::string& symbol, double volatility) {
  std::lock_guard<std::mutex> g(_impl->m);
  auto it = _impl->underlyings.find(text::to_upper(symbol));
  if (it == _impl->underlyings.end()) return;
  it->second.vol = volatility;
  _impl->quotes_dirty = true;
  _impl->touch();
}

Contract SimExchange::option(const std::string& symbol, const std::string& expiry, double strike,
                             const std::string& right, const std::string& trading_class) {
  std::lock_guard<std::mutex> g(_impl->m);
  std::string sym = text::to_upper(symbol);
  // The class defaults to the symbol, so an SPX expiry other than a third Friday needs "SPXW" to
  // be given. An unlisted option comes back as an empty contract.
  std::string cls = trading_class.empty() ? sym : text::to_upper(trading_class);
  auto c = _impl->make_option(sym, cls, expiry, strike, text::to_upper(right.substr(0, 1)));
  return c.value_or(Contract{});
}

std::optional<Contract> SimExchange::underlying(const std::string& symbol) const {
  std::lock_guard<std::mutex> g(_impl->m);
  auto it = _impl->underlyings.find(text::to_upper(symbol));
  if (it == _impl->underlyings.end()) return std::nullopt;
  return it->second.contract;
}

std::string SimExchange::today() const {
  std::lock_guard<std::mutex> g(_impl->m);
  return _impl->market_today();
}

void SimExchange::set_quote(const Contract& contract, const SimQuote& quote) {
  std::lock_guard<std::mutex> g(_impl->m);
  // Replaces an earlier scripted quote as a whole; fields set before and left out now go back to
  // computed values.
  _impl->quotes[contract.con_id] = quote;
  _impl->quotes_dirty = true;
  _impl->touch();
}

void SimExchange::clear_quote(const Contract& contract) {
  std::lock_guard<std::mutex> g(_impl->m);
  _impl->quotes.erase(contract.con_id);
  _impl->quotes_dirty = true;
  _impl->touch();
}

Ticker SimExchange::quote(const Contract& contract) const {
  std::lock_guard<std::mutex> g(_impl->m);
  return _impl->live_quote(contract.con_id);
}

void SimExchange::set_bars(const Contract& contract, std::vector<Bar> bars) {
  std::lock_guard<std::mutex> g(_impl->m);
  _impl->bars[contract.con_id] = std::move(bars);
}

void SimExchange::set_session_close(const std::string& yyyymmdd, int hour, int minute) {
  std::lock_guard<std::mutex> g(_impl->m);
  _impl->session_closes[yyyymmdd] = {hour, minute};
  // The cached close must go before the cutoff is planned again, since plan_cutoff() reads it. The
  // wake-up for the old time stays queued but does nothing, as advance() compares with
  // next_cutoff.
  _impl->close_epochs.erase(yyyymmdd);
  _impl->plan_cutoff();
}

double SimExchange::session_close(const std::string& yyyymmdd) const {
  std::lock_guard<std::mutex> g(_impl->m);
  return _impl->close_epoch(yyyymmdd);
}

void SimExchange::add_script(OrderScript script) {
  std::lock_guard<std::mutex> g(_impl->m);
  // New orders try the scripts in the order they were added.
  _impl->scripts.push_back(std::move(script));
}

void SimExchange::reject_next_orders(int count, int code, const std::string& text) {
  std::lock_guard<std::mutex> g(_impl->m);
  // Replaces a count that is still open instead of adding to it.
  _impl->reject_next = count;
  _impl->reject_code = code;
  _impl->reject_text = text;
}

void SimExchange::reject_orders_with_ref_suffix(const std::string& suffix, int code, const std::string& text) {
  std::lock_guard<std::mutex> g(_impl->m);
  _impl->ref_rules.push_back(Impl::RefRule{suffix, code, text});
}

void SimExchange::clear_rejections() {
  std::lock_guard<std::mutex> g(_impl->m);
  _impl->reject_next = 0;
  _impl->ref_rules.clear();
}

void SimExchange::clear_repeated_reports() {
  std::lock_guard<std::mutex> g(_impl->m);
  // Raising the epoch disarms reports already queued; clearing the lists handles those still
  // waiting for a fill.
  ++_impl->reports_epoch;
  for (auto& [id, o] : _impl->orders) {
    o.on_fill.clear();
    o.on_filled.clear();
  }
}

void SimExchange::fill_order(int order_id, double qty, double price) {
  std::lock_guard<std::mutex> g(_impl->m);
  auto it = _impl->find_order(order_id);
  // Fills regardless of quote, limit or hold, with the quantity as given. An order not yet
  // accepted is left alone.
  if (it != _impl->orders.end()) _impl->fill(it->first, qty, price);
}

void SimExchange::set_cancel_latency(int order_id, double seconds) {
  std::lock_guard<std::mutex> g(_impl->m);
  _impl->cancel_latency_by_order[order_id] = seconds;
}

void SimExchange::modify_order_at_exchange(int order_id, double lmt_price, double aux_price) {
  std::lock_guard<std::mutex> g(_impl->m);
  auto it = _impl->find_order(order_id);
  if (it == _impl->orders.end() || it->second.final()) return;
  Impl::SimOrder& o = it->second;
  // NaN leaves a price as it is. The new prices are not validated, and the client learns of them
  // from the reports below.
  if (has_value(lmt_price)) o.order.lmt_price = lmt_price;
  if (has_value(aux_price)) o.order.aux_price = aux_price;
  _impl->note(o.client_id, "modify_at_exchange", order_id, o.contract, o.order, "");
  _impl->send_open_order(o);
  _impl->send_status(o);
}

bool SimExchange::resize_order_at_exchange(int order_id, double total_quantity) {
  std::lock_guard<std::mutex> g(_impl->m);
  auto it = _impl->find_order(order_id);
  // The new total must exceed what is filled, so the order keeps something to work; NaN fails this
  // test too.
  if (it == _impl->orders.end() || it->second.final() || !(total_quantity > it->second.filled)) return false;
  Impl::SimOrder& o = it->second;
  o.order.total_quantity = total_quantity;
  _impl->note(o.client_id, "modify_at_exchange", order_id, o.contract, o.order, "quantity");
  _impl->send_open_order(o);
  _impl->send_status(o);
  return true;
}

void SimExchange::set_next_order_id(int id) {
  std::lock_guard<std::mutex> g(_impl->m);
  // Clients hear the number in the handshake, so those already connected are not told.
  _impl->next_order_id = std::max(1, id);
}

void SimExchange::cancel_order_at_exchange(int order_id) {
  std::lock_guard<std::mutex> g(_impl->m);
  auto it = _impl->find_order(order_id);
  // Takes effect at once, without the latencies or the PendingCancel stage of a client's own
  // cancel.
  if (it != _impl->orders.end()) _impl->cancel_now(it->second, true, "");
}

namespace {
SimOrderView view_of(const Impl::SimOrder& o) {
  return SimOrderView{o.client_id, o.contract, o.order, o.status, o.filled, o.avg, o.scripted};
}
}  // namespace

std::optional<SimOrderView> SimExchange::order(int order_id) const {
  std::lock_guard<std::mutex> g(_impl->m);
  auto it = _impl->find_order(order_id);
  if (it == _impl->orders.end()) return std::nullopt;
  return view_of(it->second);
}

std::vector<SimOrderView> SimExchange::orders() const {
  std::lock_guard<std::mutex> g(_impl->m);
  std::vector<SimOrderView> out;
  for (const auto& [id, o] : _impl->orders) out.push_back(view_of(o));
  return out;
}

std::vector<SimOrderView> SimExchange::working_orders() const {
  std::lock_guard<std::mutex> g(_impl->m);
  std::vector<SimOrderView> out;
  for (const auto& [id, o] : _impl->orders)
    if (!o.final()) out.push_back(view_of(o));
  return out;
}

// Sets a position directly, without a trade: cash and realized profit stay as they are. A quantity
// of 0 removes the position, and clients are told about it as zero.
void SimExchange::set_position(const std::string& account, const Contract& contract, double qty, double avg_cost) {
  std::lock_guard<std::mutex> g(_impl->m);
  auto& I = *_impl;
  Impl::Account* a = I.find_account(account.empty() ? I.accounts.front().id : account);
  if (!a) return;
  Contract c = contract;
  auto found = I.resolve(contract);
  // The full contract is stored if the query is unambiguous; otherwise it is kept as given.
  if (found.size() == 1) c = found.front();
  if (qty == 0) {
    a->pos.erase(c.con_id);
  } else {
    a->pos[c.con_id] = Impl::PosRec{c, qty, avg_cost};
  }
  I.send_position(*a, c);
  I.publish_account(*a);
}

// Closes a position as if it were done outside this system: no order, execution or commission, but
// cash, realized profit and the position report change.
void SimExchange::external_close(const std::string& account, const Contract& contract, double price) {
  std::lock_guard<std::mutex> g(_impl->m);
  auto& I = *_impl;
  Impl::Account* a = I.find_account(account.empty() ? I.accounts.front().id : account);
  if (!a) return;
  auto it = a->pos.find(contract.con_id);
  if (it == a->pos.end()) return;
  // A copy, because change_position() erases the stored entry.
  Impl::PosRec p = it->second;
  if (!has_value(price)) {
    Ticker q = I.live_quote(p.contract.con_id);
    // A long position is sold at the bid and a short one bought back at the ask, with the mark as
    // a fallback.
    double side = p.qty > 0 ? q.bid : q.ask;
    price = has_value(side) ? side : I.mark(p.contract);
  }
  I.change_position(*a, p.contract, -p.qty, price);
  I.publish_account(*a);
}

double SimExchange::position(const Contract& contract, const std::string& account) const {
  std::lock_guard<std::mutex> g(_impl->m);
  auto& I = *_impl;
  Impl::Account* a = I.find_account(account.empty() ? I.accounts.front().id : account);
  if (!a) return 0.0;
  auto it = a->pos.find(contract.con_id);
  return it == a->pos.end() ? 0.0 : it->second.qty;
}

std::vector<Position> SimExchange::positions() const {
  std::lock_guard<std::mutex> g(_impl->m);
  std::vector<Position> out;
  for (const auto& a : _impl->accounts)
    for (const auto& [cid, p] : a.pos)
      if (p.qty != 0) out.push_back(Position{a.id, position_contract(p.contract), p.qty, p.avg_cost});
  return out;
}

std::vector<Execution> SimExchange::executions() const {
  std::lock_guard<std::mutex> g(_impl->m);
  return _impl->executions;
}

void SimExchange::after(double seconds, std::function<void(SimExchange&)> action) {
  std::lock_guard<std::mutex> g(_impl->m);
  _impl->schedule_external(seconds, std::move(action));
}

void SimExchange::poll() {
  std::vector<Impl::External> due;
  {
    std::lock_guard<std::mutex> g(_impl->m);
    due = _impl->advance();
  }
  // Run after the lock is released, since these actions call the public methods, which take it.
  // They come after this pass's matching, so a price set here is matched on a later poll.
  for (auto& fn : due) fn(*this);
}

std::vector<JournalEntry> SimExchange::journal(const std::string& kind) const {
  std::lock_guard<std::mutex> g(_impl->m);
  if (kind.empty()) return _impl->journal;
  std::vector<JournalEntry> out;
  for (const auto& e : _impl->journal)
    if (e.kind == kind) out.push_back(e);
  return out;
}

int SimExchange::count(const std::string& kind, const std::function<bool(const JournalEntry&)>& pred) const {
  int n = 0;
  // journal() returns a copy under its own lock, so `pred` runs unlocked and may itself query the
  // exchange. Locking here as well would deadlock.
  for (const auto& e : journal(kind))
    if (!pred || pred(e)) ++n;
  return n;
}

void SimExchange::clear_journal() {
  std::lock_guard<std::mutex> g(_impl->m);
  _impl->journal.clear();
}

}  // namespace morvane::broker
