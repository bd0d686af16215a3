#include "broker/wire/messages.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "common/time_util.h"

namespace morvane::broker::wire {

namespace tick {
int live_type(int t) {
  switch (t) {
    case DELAYED_BID: return BID;
    case DELAYED_ASK: return ASK;
    case DELAYED_LAST: return LAST;
    case DELAYED_BID_SIZE: return BID_SIZE;
    case DELAYED_ASK_SIZE: return ASK_SIZE;
    case DELAYED_LAST_SIZE: return LAST_SIZE;
    case DELAYED_HIGH: return HIGH;
    case DELAYED_LOW: return LOW;
    case DELAYED_VOLUME: return VOLUME;
    case DELAYED_CLOSE: return CLOSE;
    case DELAYED_MODEL_OPTION: return MODEL_OPTION;
    default: return t;
  }
}
int delayed_type(int t) {
  switch (t) {
    case BID: return DELAYED_BID;
    case ASK: return DELAYED_ASK;
    case LAST: return DELAYED_LAST;
    case BID_SIZE: return DELAYED_BID_SIZE;
    case ASK_SIZE: return DELAYED_ASK_SIZE;
    case LAST_SIZE: return DELAYED_LAST_SIZE;
    case HIGH: return DELAYED_HIGH;
    case LOW: return DELAYED_LOW;
    case VOLUME: return DELAYED_VOLUME;
    case CLOSE: return DELAYED_CLOSE;
    case MODEL_OPTION: return DELAYED_MODEL_OPTION;
    default: return t;
  }
}
}  // namespace tick

namespace {

// One field layout serves both directions: Out writes each field, In reads
// it into the same member. Pads are fields this program does not use: Out
// writes their neutral value, In checks their form and drops them.
struct Out {
  FieldWriter& w;
  int v() const { return w.version(); }
  static constexpr bool reading = false;
  void s(std::string& x) { w.str(x); }
  void esc(std::string& x) { w.str(escape_unicode(x)); }
  void i(int& x) { w.integer(x); }
  void l(long& x) { w.integer(x); }
  void imax(int& x) { w.int_max(x); }
  void d(double& x) { w.dbl(x); }
  void dmax(double& x) { w.dbl(x); }
  void sz(double& x) { w.dbl(x); }
  void b(bool& x) { w.boolean(x); }
  void perm(long& x) { w.integer(x); }
  void lit(int value) { w.integer(value); }
  int n(int count, std::size_t) {
    w.integer(count);
    return count;
  }
  void ps() { w.str(""); }
  void pi(int value = 0) { w.integer(value); }
  void pb() { w.boolean(false); }
  void pd() { w.str("0"); }
  void pmax() { w.str(""); }
};

struct In {
  FieldReader& r;
  int v() const { return r.version(); }
  static constexpr bool reading = true;
  void s(std::string& x) { x = r.str(); }
  void esc(std::string& x) { x = unescape_unicode(r.raw()); }
  void i(int& x) { x = r.integer(); }
  void l(long& x) { x = static_cast<long>(r.long_integer()); }
  void imax(int& x) { x = r.int_max(); }
  void d(double& x) { x = r.dbl(); }
  void dmax(double& x) { x = r.dbl_max(); }
  void sz(double& x) { x = r.dbl_max(); }
  void b(bool& x) { x = r.boolean(); }
  void perm(long& x) {
    if (v() >= gate::PERM_ID_AS_LONG) {
      x = static_cast<long>(r.long_integer());
    } else {
      x = r.integer();
    }
  }
  void lit(int) { r.integer(); }
  int n(int, std::size_t per_item) { return r.count(per_item); }
  void ps() { r.raw(); }
  void pi(int = 0) { r.integer(); }
  void pb() { r.boolean(); }
  void pd() { r.dbl(); }
  void pmax() { r.dbl_max(); }
};

// conId .. tradingClass. Requests carry the primary exchange; open orders,
// executions and positions do not.
template <class IO>
void contract_fields(IO& io, Contract& c, bool with_primary_exchange) {
  io.l(c.con_id);
  io.s(c.symbol);
  io.s(c.sec_type);
  io.s(c.last_trade_date);
  io.d(c.strike);
  io.s(c.right);
  io.s(c.multiplier);
  io.s(c.exchange);
  if (with_primary_exchange) io.s(c.primary_exchange);
  io.s(c.currency);
  io.s(c.local_symbol);
  io.s(c.trading_class);
}

template <class IO>
void request_contract(IO& io, Contract& c) {
  contract_fields(io, c, true);
}

template <class IO>
void message_contract(IO& io, Contract& c) {
  contract_fields(io, c, false);
}

// Limit and stop prices: unset (0 in an Order) travels empty.
template <class IO>
void order_prices(IO& io, Order& o) {
  double lmt = o.lmt_price == 0.0 && !IO::reading ? NaN : o.lmt_price;
  double aux = o.aux_price == 0.0 && !IO::reading ? NaN : o.aux_price;
  io.dmax(lmt);
  io.dmax(aux);
  if constexpr (IO::reading) {
    o.lmt_price = std::isnan(lmt) ? 0.0 : lmt;
    o.aux_price = std::isnan(aux) ? 0.0 : aux;
  }
}

// The delta-neutral order type and aux price, and when a type is set its
// eight fields (con id .. designated location).
template <class IO>
void delta_neutral_order(IO& io) {
  std::string dn_type;
  io.s(dn_type);
  io.pmax();  // delta-neutral aux price
  if (!dn_type.empty())
    for (int f = 0; f < 8; ++f) io.ps();
}

// Hedge type and, when set, its parameter.
template <class IO>
void hedge(IO& io) {
  std::string hedge_type;
  io.s(hedge_type);
  if (!hedge_type.empty()) io.ps();
}

// Algo strategy and, when set, its tag/value pairs.
template <class IO>
void algo(IO& io) {
  std::string strategy;
  io.s(strategy);
  if (!strategy.empty()) {
    int n = io.n(0, 2);
    for (int k = 0; k < 2 * n; ++k) io.ps();
  }
}

// The reference fields of a pegged-to-benchmark order.
template <class IO>
void peg_bench(IO& io, const Order& o) {
  if (o.order_type != "PEG BENCH") return;
  io.pi(0);
  io.pb();
  io.pd();
  io.pd();
  io.ps();
}

bool is_bag(const Contract& c) { return c.sec_type == "BAG"; }

// Combo legs of a request, which this program never sends: read and dropped.
template <class IO>
void request_combo_legs(IO& io, const Contract& c, std::size_t fields_per_leg) {
  if (!is_bag(c)) return;
  int n = io.n(0, fields_per_leg);
  for (int k = 0; k < n; ++k)
    for (std::size_t f = 0; f < fields_per_leg; ++f) io.ps();
}

// The delta-neutral contract of a request or open order: a flag and, when
// set, conId, delta and price.
template <class IO>
void delta_neutral_contract(IO& io) {
  bool has = false;
  io.b(has);
  if (has) {
    io.pi();
    io.pd();
    io.pd();
  }
}

// --- Requests ------------------------------------------------------------------

template <class IO>
void fields(IO& io, StartApi& m) {
  io.lit(2);
  io.i(m.client_id);
  io.s(m.optional_capabilities);
}
template <class IO>
void fields(IO& io, ReqIds& m) {
  io.lit(1);
  io.i(m.num_ids);
}
template <class IO>
void fields(IO& io, ReqManagedAccts&) {
  io.lit(1);
}
template <class IO>
void fields(IO& io, ReqCurrentTime&) {
  io.lit(1);
}
template <class IO>
void fields(IO& io, ReqMktData& m) {
  io.lit(11);
  io.i(m.req_id);
  request_contract(io, m.contract);
  request_combo_legs(io, m.contract, 4);
  delta_neutral_contract(io);
  io.s(m.generic_ticks);
  io.b(m.snapshot);
  io.b(m.regulatory_snapshot);
  io.ps();  // market data options
}
template <class IO>
void fields(IO& io, CancelMktData& m) {
  io.lit(1);
  io.i(m.req_id);
}
template <class IO>
void fields(IO& io, ReqMarketDataType& m) {
  io.lit(1);
  io.i(m.market_data_type);
}

// Order conditions: type, conjunction, then the fields of the type.
template <class IO>
void order_conditions(IO& io) {
  int n = io.n(0, 3);
  for (int k = 0; k < n; ++k) {
    int type = 0;
    io.i(type);
    io.ps();  // conjunction
    int extra = 0;
    switch (type) {
      case 1: extra = 5; break;  // price
      case 3: extra = 2; break;  // time
      case 4: extra = 2; break;  // margin
      case 5: extra = 3; break;  // execution
      case 6: extra = 4; break;  // volume
      case 7: extra = 4; break;  // percent change
      default:
        if constexpr (IO::reading) throw DecodeError("bad order condition type " + std::to_string(type));
    }
    for (int f = 0; f < extra; ++f) io.ps();
  }
  if (n > 0) {
    io.pb();  // conditions ignore RTH
    io.pb();  // conditions cancel order
  }
}

template <class IO>
void fields(IO& io, PlaceOrder& m) {
  Contract& c = m.contract;
  Order& o = m.order;
  io.i(o.order_id);
  request_contract(io, c);
  io.ps();  // sec id type
  io.ps();  // sec id
  io.s(o.action);
  io.sz(o.total_quantity);
  io.s(o.order_type);
  order_prices(io, o);
  io.s(o.tif);
  io.s(o.oca_group);
  io.s(o.account);
  io.s(o.open_close);
  io.pi(0);  // origin: customer
  io.s(o.order_ref);
  io.b(o.transmit);
  io.i(o.parent_id);
  io.pb();   // block order
  io.pb();   // sweep to fill
  io.pmax(); // display size
  io.pi(0);  // trigger method
  io.b(o.outside_rth);
  io.pb();   // hidden
  request_combo_legs(io, c, 8);
  if (is_bag(c)) {
    int n = io.n(0, 1);  // order combo leg prices
    for (int k = 0; k < n; ++k) io.pmax();
    int p = io.n(0, 2);  // smart combo routing params
    for (int k = 0; k < 2 * p; ++k) io.ps();
  }
  io.ps();  // deprecated shares allocation
  io.pd();  // discretionary amount
  io.ps();  // good after time
  io.s(o.good_till_date);
  io.ps();  // advisor group
  io.ps();  // advisor method
  io.ps();  // advisor percentage
  if (io.v() < gate::FA_PROFILE_DESUPPORT) io.ps();  // advisor profile
  io.ps();  // model code
  io.pi(0); // short sale slot
  io.ps();  // designated location
  io.pi(-1);  // exempt code
  io.i(o.oca_type);
  io.ps();   // rule 80A
  io.ps();   // settling firm
  io.pb();   // all or none
  io.pmax(); // min qty
  io.pmax(); // percent offset
  io.pb();   // e-trade only
  io.pb();   // firm quote only
  io.pmax(); // NBBO price cap
  io.pmax(); // auction strategy
  io.pmax(); // starting price
  io.pmax(); // stock ref price
  io.pmax(); // delta
  io.pmax(); // stock range lower
  io.pmax(); // stock range upper
  io.pb();   // override percentage constraints
  io.pmax(); // volatility
  io.pmax(); // volatility type
  delta_neutral_order(io);
  io.pi(0);  // continuous update
  io.pmax(); // reference price type
  io.pmax(); // trail stop price
  io.pmax(); // trailing percent
  io.pmax(); // scale init level size
  io.pmax(); // scale subs level size
  std::string scale_increment;
  io.s(scale_increment);
  if constexpr (IO::reading)
    if (!scale_increment.empty()) parse_double(scale_increment);
  if (!scale_increment.empty()) {
    for (int f = 0; f < 7; ++f) io.ps();  // scale price adjust value .. random percent
  }
  io.ps();  // scale table
  io.ps();  // active start time
  io.ps();  // active stop time
  hedge(io);
  io.pb();  // opt out of SMART routing
  io.ps();  // clearing account
  io.ps();  // clearing intent
  io.pb();  // not held
  delta_neutral_contract(io);
  algo(io);
  io.ps();  // algo id
  io.pb();  // what-if
  io.ps();  // order misc options
  io.pb();  // solicited
  io.pb();  // randomize size
  io.pb();  // randomize price
  peg_bench(io, o);
  order_conditions(io);
  io.ps();   // adjusted order type
  io.pmax(); // trigger price
  io.pmax(); // limit price offset
  io.pmax(); // adjusted stop price
  io.pmax(); // adjusted stop limit price
  io.pmax(); // adjusted trailing amount
  io.pi(0);  // adjustable trailing unit
  io.ps();   // external operator
  io.ps();   // soft dollar tier name
  io.ps();   // soft dollar tier value
  io.pmax(); // cash quantity
  io.ps();   // MiFID II decision maker
  io.ps();   // MiFID II decision algo
  io.ps();   // MiFID II execution trader
  io.ps();   // MiFID II execution algo
  io.pb();   // don't use auto price for hedge
  io.pb();   // OMS container
  io.pb();   // discretionary up to limit price
  io.pb();   // use price management algo
  io.pmax(); // duration
  io.pmax(); // post to ATS
  io.pb();   // auto cancel parent
  io.ps();   // advanced error override
  io.ps();   // manual order time
  if (c.exchange == "IBKRATS") io.pmax();  // min trade qty
  if (o.order_type == "PEG BEST") {
    io.pmax();  // min compete size
    std::string offset;
    io.s(offset);  // compete against best offset; the mid offsets follow "up to mid"
    if (offset == "Infinity" || offset == "inf") {
      io.pmax();
      io.pmax();
    }
  } else if (o.order_type == "PEG MID") {
    io.pmax();  // mid offset at whole
    io.pmax();  // mid offset at half
  }
  if (io.v() >= gate::CUSTOMER_ACCOUNT) io.ps();
  if (io.v() >= gate::PROFESSIONAL_CUSTOMER) io.pb();
  if (has_rfq_fields(io.v())) {
    io.ps();    // RFQ id
    io.pmax();  // RFQ reply
  }
  if (io.v() >= gate::INCLUDE_OVERNIGHT) io.pb();
  if (io.v() >= gate::CME_TAGGING_FIELDS) io.pmax();  // manual order indicator
}

template <class IO>
void fields(IO& io, CancelOrder& m) {
  if (io.v() < gate::CME_TAGGING_FIELDS) io.lit(1);
  io.i(m.order_id);
  io.s(m.manual_cancel_time);
  if (has_rfq_fields(io.v())) {
    io.ps();
    io.ps();
    io.pmax();
  }
  if (io.v() >= gate::CME_TAGGING_FIELDS) {
    io.s(m.ext_operator);
    io.imax(m.manual_order_indicator);
  }
}
template <class IO>
void fields(IO& io, ReqOpenOrders&) {
  io.lit(1);
}
template <class IO>
void fields(IO& io, ReqAllOpenOrders&) {
  io.lit(1);
}
template <class IO>
void fields(IO& io, ReqAutoOpenOrders& m) {
  io.lit(1);
  io.b(m.auto_bind);
}
template <class IO>
void fields(IO& io, ReqGlobalCancel& m) {
  if (io.v() < gate::CME_TAGGING_FIELDS) io.lit(1);
  if (io.v() >= gate::CME_TAGGING_FIELDS) {
    io.s(m.ext_operator);
    io.imax(m.manual_order_indicator);
  }
}
template <class IO>
void fields(IO& io, ReqExecutions& m) {
  io.lit(3);
  io.i(m.req_id);
  io.i(m.filter.client_id);
  io.s(m.filter.account);
  io.s(m.filter.time);
  io.s(m.filter.symbol);
  io.s(m.filter.sec_type);
  io.s(m.filter.exchange);
  io.s(m.filter.side);
}
template <class IO>
void fields(IO& io, ReqContractDetails& m) {
  io.lit(8);
  io.i(m.req_id);
  request_contract(io, m.contract);
  io.b(m.include_expired);
  io.s(m.sec_id_type);
  io.s(m.sec_id);
  if (io.v() >= gate::BOND_ISSUERID) io.s(m.issuer_id);
}
template <class IO>
void fields(IO& io, ReqSecDefOptParams& m) {
  io.i(m.req_id);
  io.s(m.underlying_symbol);
  io.s(m.fut_fop_exchange);
  io.s(m.underlying_sec_type);
  io.l(m.underlying_con_id);
}
template <class IO>
void fields(IO& io, ReqMatchingSymbols& m) {
  io.i(m.req_id);
  io.s(m.pattern);
}
template <class IO>
void fields(IO& io, ReqPositions&) {
  io.lit(1);
}
template <class IO>
void fields(IO& io, CancelPositions&) {
  io.lit(1);
}
template <class IO>
void fields(IO& io, ReqAccountSummary& m) {
  io.lit(1);
  io.i(m.req_id);
  io.s(m.group);
  io.s(m.tags);
}
template <class IO>
void fields(IO& io, CancelAccountSummary& m) {
  io.lit(1);
  io.i(m.req_id);
}
template <class IO>
void fields(IO& io, ReqHistoricalData& m) {
  io.i(m.req_id);
  request_contract(io, m.contract);
  io.b(m.include_expired);
  io.s(m.end_date_time);
  io.s(m.bar_size);
  io.s(m.duration);
  io.b(m.use_rth);
  io.s(m.what_to_show);
  io.i(m.format_date);
  request_combo_legs(io, m.contract, 4);
  io.b(m.keep_up_to_date);
  io.s(m.chart_options);
}
template <class IO>
void fields(IO& io, CancelHistoricalData& m) {
  io.lit(1);
  io.i(m.req_id);
}

// --- Server messages -------------------------------------------------------------

template <class IO>
void fields(IO& io, NextValidId& m) {
  io.lit(1);
  io.i(m.order_id);
}
template <class IO>
void fields(IO& io, ManagedAccounts& m) {
  io.lit(1);
  std::string joined;
  if constexpr (!IO::reading) {
    for (std::size_t k = 0; k < m.accounts.size(); ++k) joined += (k ? "," : "") + m.accounts[k];
  }
  io.s(joined);
  if constexpr (IO::reading) {
    m.accounts.clear();
    std::size_t start = 0;
    while (start <= joined.size() && !joined.empty()) {
      auto comma = joined.find(',', start);
      std::string a = joined.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (!a.empty()) m.accounts.push_back(a);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
}
template <class IO>
void fields(IO& io, ErrorMessage& m) {
  io.lit(2);
  io.i(m.req_id);
  io.i(m.code);
  io.esc(m.text);
  io.esc(m.advanced_order_reject);
}
template <class IO>
void fields(IO& io, CurrentTime& m) {
  io.lit(1);
  io.l(m.time);
}
template <class IO>
void fields(IO& io, ContractData& m) {
  Contract& c = m.details.contract;
  io.i(m.req_id);
  io.s(c.symbol);
  io.s(c.sec_type);
  io.s(c.last_trade_date);
  if (io.v() >= gate::LAST_TRADE_DATE) io.s(m.last_trade_date);
  io.d(c.strike);
  io.s(c.right);
  io.s(c.exchange);
  io.s(c.currency);
  io.s(c.local_symbol);
  io.s(m.details.market_name);
  io.s(c.trading_class);
  io.l(c.con_id);
  io.d(m.details.min_tick);
  io.s(c.multiplier);
  io.s(m.order_types);
  io.s(m.valid_exchanges);
  io.i(m.price_magnifier);
  io.l(m.details.under_con_id);
  io.esc(m.details.long_name);
  io.s(c.primary_exchange);
  io.s(m.contract_month);
  io.s(m.industry);
  io.s(m.category);
  io.s(m.subcategory);
  io.s(m.details.time_zone_id);
  io.s(m.details.trading_hours);
  io.s(m.details.liquid_hours);
  io.s(m.ev_rule);
  io.d(m.ev_multiplier);
  int n = io.n(static_cast<int>(m.sec_ids.size()), 2);
  if constexpr (IO::reading) m.sec_ids.resize(static_cast<std::size_t>(n));
  for (auto& [tag, value] : m.sec_ids) {
    io.s(tag);
    io.s(value);
  }
  io.imax(m.agg_group);
  io.s(m.under_symbol);
  io.s(m.under_sec_type);
  io.s(m.market_rule_ids);
  io.s(m.real_expiration_date);
  io.s(m.stock_type);
  io.sz(m.min_size);
  io.sz(m.size_increment);
  io.sz(m.suggested_size_increment);
  if (io.v() >= gate::FUND_DATA_FIELDS && c.sec_type == "FUND") {
    m.fund_fields.resize(17);
    for (std::size_t k = 0; k < 17; ++k) {
      if (k >= 7 && k <= 9) {
        bool flag = m.fund_fields[k] == "1";
        io.b(flag);
        m.fund_fields[k] = flag ? "1" : "0";
      } else {
        io.s(m.fund_fields[k]);
      }
    }
  }
  if (io.v() >= gate::INELIGIBILITY_REASONS) {
    int r = io.n(static_cast<int>(m.ineligibility_reasons.size()), 2);
    if constexpr (IO::reading) m.ineligibility_reasons.resize(static_cast<std::size_t>(r));
    for (auto& [id, text] : m.ineligibility_reasons) {
      io.s(id);
      io.s(text);
    }
  }
}
template <class IO>
void fields(IO& io, ContractDataEnd& m) {
  io.lit(1);
  io.i(m.req_id);
}
template <class IO>
void fields(IO& io, SecDefOptParameter& m) {
  OptionChain& ch = m.chain;
  io.i(m.req_id);
  io.s(ch.exchange);
  io.l(ch.underlying_con_id);
  io.s(ch.trading_class);
  io.s(ch.multiplier);
  int e = io.n(static_cast<int>(ch.expirations.size()), 1);
  if constexpr (IO::reading) ch.expirations.resize(static_cast<std::size_t>(e));
  for (auto& x : ch.expirations) io.s(x);
  int s = io.n(static_cast<int>(ch.strikes.size()), 1);
  if constexpr (IO::reading) ch.strikes.resize(static_cast<std::size_t>(s));
  for (auto& x : ch.strikes) io.d(x);
}
template <class IO>
void fields(IO& io, SecDefOptParameterEnd& m) {
  io.i(m.req_id);
}
template <class IO>
void fields(IO& io, SymbolSamples& m) {
  io.i(m.req_id);
  int n = io.n(static_cast<int>(m.descriptions.size()), 6);
  if constexpr (IO::reading) m.descriptions.resize(static_cast<std::size_t>(n));
  for (auto& d : m.descriptions) {
    io.l(d.contract.con_id);
    io.s(d.contract.symbol);
    io.s(d.contract.sec_type);
    io.s(d.contract.primary_exchange);
    io.s(d.contract.currency);
    int k = io.n(static_cast<int>(d.derivative_sec_types.size()), 1);
    if constexpr (IO::reading) d.derivative_sec_types.resize(static_cast<std::size_t>(k));
    for (auto& t : d.derivative_sec_types) io.s(t);
    if (io.v() >= gate::BOND_ISSUERID) {
      io.s(d.description);
      io.ps();  // issuer id
    }
  }
}
template <class IO>
void fields(IO& io, TickPrice& m) {
  io.lit(6);
  io.i(m.req_id);
  io.i(m.tick_type);
  io.d(m.price);
  io.sz(m.size);
  io.i(m.attr_mask);
}
template <class IO>
void fields(IO& io, TickSize& m) {
  io.lit(6);
  io.i(m.req_id);
  io.i(m.tick_type);
  io.sz(m.size);
}
template <class IO>
void fields(IO& io, TickGeneric& m) {
  io.lit(6);
  io.i(m.req_id);
  io.i(m.tick_type);
  io.d(m.value);
}
template <class IO>
void fields(IO& io, TickString& m) {
  io.lit(6);
  io.i(m.req_id);
  io.i(m.tick_type);
  io.s(m.value);
}

// "Not computed" values of an option computation: -1 for prices and
// volatility, -2 for the Greeks.
template <class IO>
void computed(IO& io, double& x, double not_computed) {
  double w = std::isnan(x) ? not_computed : x;
  io.d(w);
  if constexpr (IO::reading) x = w == not_computed ? NaN : w;
}

template <class IO>
void fields(IO& io, TickOptionComputation& m) {
  OptionGreeks& g = m.greeks;
  io.i(m.req_id);
  io.i(m.tick_type);
  io.i(m.tick_attrib);
  computed(io, g.implied_vol, -1.0);
  computed(io, g.delta, -2.0);
  computed(io, g.opt_price, -1.0);
  computed(io, m.pv_dividend, -1.0);
  computed(io, g.gamma, -2.0);
  computed(io, g.vega, -2.0);
  computed(io, g.theta, -2.0);
  computed(io, g.und_price, -1.0);
}
template <class IO>
void fields(IO& io, TickSnapshotEnd& m) {
  io.lit(1);
  io.i(m.req_id);
}
template <class IO>
void fields(IO& io, TickReqParams& m) {
  io.i(m.req_id);
  io.d(m.min_tick);
  io.s(m.bbo_exchange);
  io.i(m.snapshot_permissions);
}
template <class IO>
void fields(IO& io, MarketDataType& m) {
  io.lit(1);
  io.i(m.req_id);
  io.i(m.market_data_type);
}
template <class IO>
void fields(IO& io, OrderStatusMessage& m) {
  OrderStatus& s = m.status;
  io.i(s.order_id);
  io.s(s.status);
  io.sz(s.filled);
  io.sz(s.remaining);
  io.d(s.avg_fill_price);
  io.perm(s.perm_id);
  io.i(s.parent_id);
  io.d(s.last_fill_price);
  io.i(s.client_id);
  io.s(s.why_held);
  io.d(m.mkt_cap_price);
}

template <class IO>
void fields(IO& io, OpenOrder& m) {
  Contract& c = m.contract;
  Order& o = m.order;
  io.i(o.order_id);
  message_contract(io, c);
  io.s(o.action);
  io.sz(o.total_quantity);
  io.s(o.order_type);
  order_prices(io, o);
  io.s(o.tif);
  io.s(o.oca_group);
  io.s(o.account);
  io.s(o.open_close);
  io.pi(0);  // origin
  io.s(o.order_ref);
  io.i(o.client_id);
  io.perm(o.perm_id);
  io.b(o.outside_rth);
  io.pi(0);  // hidden
  io.pd();   // discretionary amount
  io.ps();   // good after time
  io.ps();   // deprecated shares allocation
  io.ps();   // advisor group
  io.ps();   // advisor method
  io.ps();   // advisor percentage
  if (io.v() < gate::FA_PROFILE_DESUPPORT) io.ps();  // advisor profile
  io.ps();   // model code
  io.s(o.good_till_date);
  io.ps();   // rule 80A
  io.pmax(); // percent offset
  io.ps();   // settling firm
  io.pi(0);  // short sale slot
  io.ps();   // designated location
  io.pi(-1); // exempt code
  io.pi(0);  // auction strategy
  io.pmax(); // starting price
  io.pmax(); // stock ref price
  io.pmax(); // delta
  io.pmax(); // stock range lower
  io.pmax(); // stock range upper
  io.pmax(); // display size
  io.pb();   // block order
  io.pb();   // sweep to fill
  io.pb();   // all or none
  io.pmax(); // min qty
  io.i(o.oca_type);
  io.pb();   // e-trade only
  io.pb();   // firm quote only
  io.pmax(); // NBBO price cap
  io.i(o.parent_id);
  io.pi(0);  // trigger method
  io.pmax(); // volatility
  io.pi(0);  // volatility type
  delta_neutral_order(io);
  io.pi(0);  // continuous update
  io.pi(0);  // reference price type
  io.pmax(); // trail stop price
  io.pmax(); // trailing percent
  io.pmax(); // basis points
  io.pmax(); // basis points type
  io.ps();   // combo legs description
  int legs = io.n(0, 8);
  for (int k = 0; k < 8 * legs; ++k) io.ps();
  int leg_prices = io.n(0, 1);
  for (int k = 0; k < leg_prices; ++k) io.pmax();
  int routing = io.n(0, 2);
  for (int k = 0; k < 2 * routing; ++k) io.ps();
  io.pmax(); // scale init level size
  io.pmax(); // scale subs level size
  double scale_increment = NaN;
  io.dmax(scale_increment);
  if (scale_increment > 0.0) {
    for (int f = 0; f < 7; ++f) io.ps();
  }
  hedge(io);
  io.pb();  // opt out of SMART routing
  io.ps();  // clearing account
  io.ps();  // clearing intent
  io.pb();  // not held
  delta_neutral_contract(io);
  algo(io);
  io.pb();  // solicited
  io.pb();  // what-if
  io.s(m.status);
  for (int f = 0; f < 9; ++f) io.pmax();  // margins before, change and after
  io.dmax(m.commission);
  io.dmax(m.min_commission);
  io.dmax(m.max_commission);
  io.s(m.commission_currency);
  io.s(m.warning_text);
  io.pb();  // randomize size
  io.pb();  // randomize price
  peg_bench(io, o);
  order_conditions(io);
  io.ps();   // adjusted order type
  io.pmax(); // trigger price
  io.pmax(); // trail stop price
  io.pmax(); // limit price offset
  io.pmax(); // adjusted stop price
  io.pmax(); // adjusted stop limit price
  io.pmax(); // adjusted trailing amount
  io.pi(0);  // adjustable trailing unit
  io.ps();   // soft dollar tier name
  io.ps();   // soft dollar tier value
  io.ps();   // soft dollar tier display name
  io.pmax(); // cash quantity
  io.pb();   // don't use auto price for hedge
  io.pb();   // OMS container
  io.pb();   // discretionary up to limit price
  io.pb();   // use price management algo
  io.pmax(); // duration
  io.pmax(); // post to ATS
  io.pb();   // auto cancel parent
  io.pmax(); // min trade qty
  io.pmax(); // min compete size
  io.pmax(); // compete against best offset
  io.pmax(); // mid offset at whole
  io.pmax(); // mid offset at half
  if (io.v() >= gate::CUSTOMER_ACCOUNT) io.ps();
  if (io.v() >= gate::PROFESSIONAL_CUSTOMER) io.pb();
  if (io.v() >= gate::BOND_ACCRUED_INTEREST) io.ps();
  if (io.v() >= gate::INCLUDE_OVERNIGHT) io.pb();
  if (io.v() >= gate::CME_TAGGING_FIELDS_IN_OPEN_ORDER) {
    io.ps();    // external operator
    io.pmax();  // manual order indicator
  }
}
template <class IO>
void fields(IO& io, OpenOrderEnd&) {
  io.lit(1);
}
template <class IO>
void fields(IO& io, ExecutionData& m) {
  Execution& e = m.exec;
  Contract& c = e.contract;
  io.i(m.req_id);
  io.i(e.order_id);
  message_contract(io, c);
  io.s(e.exec_id);
  if constexpr (!IO::reading)
    if (m.time_text.empty()) m.time_text = format_exec_time(e.time);
  io.s(m.time_text);
  if constexpr (IO::reading) {
    auto t = parse_wire_time(m.time_text);
    if (!t) throw DecodeError("bad execution time '" + m.time_text.substr(0, 40) + "'");
    e.time = *t;
  }
  io.s(e.account);
  io.s(e.exchange);
  io.s(e.side);
  io.sz(e.shares);
  io.d(e.price);
  io.perm(e.perm_id);
  io.i(e.client_id);
  io.pi(0);  // liquidation
  io.sz(e.cum_qty);
  io.d(e.avg_price);
  io.s(e.order_ref);
  io.ps();   // EV rule
  io.pd();   // EV multiplier
  io.ps();   // model code
  io.pi(0);  // last liquidity
  if (io.v() >= gate::PENDING_PRICE_REVISION) io.pb();
}
template <class IO>
void fields(IO& io, ExecutionDataEnd& m) {
  io.lit(1);
  io.i(m.req_id);
}
template <class IO>
void fields(IO& io, CommissionReport& m) {
  io.lit(1);
  io.s(m.exec_id);
  io.d(m.commission);
  io.s(m.currency);
  io.dmax(m.realized_pnl);
  io.dmax(m.yield);
  io.i(m.yield_redemption_date);
}
template <class IO>
void fields(IO& io, PositionData& m) {
  Position& p = m.position;
  Contract& c = p.contract;
  io.lit(3);
  io.s(p.account);
  message_contract(io, c);
  io.sz(p.position);
  io.d(p.avg_cost);
}
template <class IO>
void fields(IO& io, PositionEnd&) {
  io.lit(1);
}
template <class IO>
void fields(IO& io, AccountSummaryData& m) {
  io.lit(1);
  io.i(m.req_id);
  io.s(m.value.account);
  io.s(m.value.tag);
  io.s(m.value.value);
  io.s(m.value.currency);
}
template <class IO>
void fields(IO& io, AccountSummaryEnd& m) {
  io.lit(1);
  io.i(m.req_id);
}
template <class IO>
void fields(IO& io, HistoricalData& m) {
  io.i(m.req_id);
  io.s(m.start);
  io.s(m.end);
  int n = io.n(static_cast<int>(m.bars.size()), 8);
  if constexpr (IO::reading) m.bars.resize(static_cast<std::size_t>(n));
  for (auto& hb : m.bars) {
    io.s(hb.date);
    if constexpr (IO::reading) {
      auto t = parse_wire_time(hb.date);
      if (!t) throw DecodeError("bad bar date '" + hb.date.substr(0, 40) + "'");
      hb.bar.time = *t;
    }
    io.d(hb.bar.open);
    io.d(hb.bar.high);
    io.d(hb.bar.low);
    io.d(hb.bar.close);
    io.sz(hb.bar.volume);
    io.sz(hb.bar.wap);
    io.i(hb.bar.count);
  }
}

// --- Ids ---------------------------------------------------------------------

template <class T> struct Id;
#define MORVANE_WIRE_ID(T, value) \
  template <>                     \
  struct Id<T> {                  \
    static constexpr int id = value; \
  };
MORVANE_WIRE_ID(StartApi, req::START_API)
MORVANE_WIRE_ID(ReqIds, req::REQ_IDS)
MORVANE_WIRE_ID(ReqManagedAccts, req::REQ_MANAGED_ACCTS)
MORVANE_WIRE_ID(ReqCurrentTime, req::REQ_CURRENT_TIME)
MORVANE_WIRE_ID(ReqMktData, req::REQ_MKT_DATA)
MORVANE_WIRE_ID(CancelMktData, req::CANCEL_MKT_DATA)
MORVANE_WIRE_ID(ReqMarketDataType, req::REQ_MARKET_DATA_TYPE)
MORVANE_WIRE_ID(PlaceOrder, req::PLACE_ORDER)
MORVANE_WIRE_ID(CancelOrder, req::CANCEL_ORDER)
MORVANE_WIRE_ID(ReqOpenOrders, req::REQ_OPEN_ORDERS)
MORVANE_WIRE_ID(ReqAllOpenOrders, req::REQ_ALL_OPEN_ORDERS)
MORVANE_WIRE_ID(ReqAutoOpenOrders, req::REQ_AUTO_OPEN_ORDERS)
MORVANE_WIRE_ID(ReqGlobalCancel, req::REQ_GLOBAL_CANCEL)
MORVANE_WIRE_ID(ReqExecutions, req::REQ_EXECUTIONS)
MORVANE_WIRE_ID(ReqContractDetails, req::REQ_CONTRACT_DATA)
MORVANE_WIRE_ID(ReqSecDefOptParams, req::REQ_SEC_DEF_OPT_PARAMS)
MORVANE_WIRE_ID(ReqMatchingSymbols, req::REQ_MATCHING_SYMBOLS)
MORVANE_WIRE_ID(ReqPositions, req::REQ_POSITIONS)
MORVANE_WIRE_ID(CancelPositions, req::CANCEL_POSITIONS)
MORVANE_WIRE_ID(ReqAccountSummary, req::REQ_ACCOUNT_SUMMARY)
MORVANE_WIRE_ID(CancelAccountSummary, req::CANCEL_ACCOUNT_SUMMARY)
MORVANE_WIRE_ID(ReqHistoricalData, req::REQ_HISTORICAL_DATA)
MORVANE_WIRE_ID(CancelHistoricalData, req::CANCEL_HISTORICAL_DATA)
MORVANE_WIRE_ID(NextValidId, msg::NEXT_VALID_ID)
MORVANE_WIRE_ID(ManagedAccounts, msg::MANAGED_ACCTS)
MORVANE_WIRE_ID(ErrorMessage, msg::ERR_MSG)
MORVANE_WIRE_ID(CurrentTime, msg::CURRENT_TIME)
MORVANE_WIRE_ID(ContractData, msg::CONTRACT_DATA)
MORVANE_WIRE_ID(ContractDataEnd, msg::CONTRACT_DATA_END)
MORVANE_WIRE_ID(SecDefOptParameter, msg::SECURITY_DEFINITION_OPTION_PARAMETER)
MORVANE_WIRE_ID(SecDefOptParameterEnd, msg::SECURITY_DEFINITION_OPTION_PARAMETER_END)
MORVANE_WIRE_ID(SymbolSamples, msg::SYMBOL_SAMPLES)
MORVANE_WIRE_ID(TickPrice, msg::TICK_PRICE)
MORVANE_WIRE_ID(TickSize, msg::TICK_SIZE)
MORVANE_WIRE_ID(TickGeneric, msg::TICK_GENERIC)
MORVANE_WIRE_ID(TickString, msg::TICK_STRING)
MORVANE_WIRE_ID(TickOptionComputation, msg::TICK_OPTION_COMPUTATION)
MORVANE_WIRE_ID(TickSnapshotEnd, msg::TICK_SNAPSHOT_END)
MORVANE_WIRE_ID(TickReqParams, msg::TICK_REQ_PARAMS)
MORVANE_WIRE_ID(MarketDataType, msg::MARKET_DATA_TYPE)
MORVANE_WIRE_ID(OrderStatusMessage, msg::ORDER_STATUS)
MORVANE_WIRE_ID(OpenOrder, msg::OPEN_ORDER)
MORVANE_WIRE_ID(OpenOrderEnd, msg::OPEN_ORDER_END)
MORVANE_WIRE_ID(ExecutionData, msg::EXECUTION_DATA)
MORVANE_WIRE_ID(ExecutionDataEnd, msg::EXECUTION_DATA_END)
MORVANE_WIRE_ID(CommissionReport, msg::COMMISSION_REPORT)
MORVANE_WIRE_ID(PositionData, msg::POSITION)
MORVANE_WIRE_ID(PositionEnd, msg::POSITION_END)
MORVANE_WIRE_ID(AccountSummaryData, msg::ACCOUNT_SUMMARY)
MORVANE_WIRE_ID(AccountSummaryEnd, msg::ACCOUNT_SUMMARY_END)
MORVANE_WIRE_ID(HistoricalData, msg::HISTORICAL_DATA)
#undef MORVANE_WIRE_ID

template <class Variant>
std::string encode_variant(const Variant& v, int version) {
  return std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        FieldWriter w(version);
        w.integer(Id<T>::id);
        T copy = m;
        Out out{w};
        fields(out, copy);
        return w.payload();
      },
      v);
}

template <class Variant, std::size_t I = 0>
Variant decode_variant(int id, FieldReader& r) {
  if constexpr (I == std::variant_size_v<Variant>) {
    throw UnknownMessage(id);
  } else {
    using T = std::variant_alternative_t<I, Variant>;
    if (Id<T>::id != id) return decode_variant<Variant, I + 1>(id, r);
    T m;
    In in{r};
    fields(in, m);
    if (!r.at_end()) throw DecodeError("unread fields after message " + std::to_string(id));
    return Variant(std::move(m));
  }
}

template <class Variant>
Variant decode_payload(std::string_view payload, int version) {
  FieldReader r(payload, version);
  int id = static_cast<int>(parse_int(r.raw(), 1, 100000));
  return decode_variant<Variant>(id, r);
}

}  // namespace

std::string encode_request(const Request& request, int version) { return encode_variant(request, version); }
std::string encode_server_message(const ServerMessage& message, int version) {
  return encode_variant(message, version);
}
Request decode_request(std::string_view payload, int version) { return decode_payload<Request>(payload, version); }
ServerMessage decode_server_message(std::string_view payload, int version) {
  return decode_payload<ServerMessage>(payload, version);
}

int peek_message_id(std::string_view payload) {
  auto end = payload.find('\0');
  if (end == std::string_view::npos) return 0;
  try {
    return static_cast<int>(parse_int(payload.substr(0, end), 1, 100000));
  } catch (const DecodeError&) {
    return 0;
  }
}

std::string format_exec_time(double epoch) {
  auto z = timeutil::in_market_zone(std::floor(epoch));
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d %02d:%02d:%02d US/Eastern", z.year, z.month, z.day, z.hour, z.minute,
                z.second);
  return buf;
}

std::optional<double> parse_wire_time(std::string_view t) {
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > t.size()) return std::nullopt;
    int v = 0;
    for (std::size_t k = at; k < at + n; ++k) {
      if (t[k] < '0' || t[k] > '9') return std::nullopt;
      v = v * 10 + (t[k] - '0');
    }
    return v;
  };
  if (t.empty()) return std::nullopt;
  bool digits_only = t.find_first_not_of("0123456789") == std::string_view::npos;
  if (digits_only && t.size() == 8) {  // a day: its start in the market zone
    auto y = digits(0, 4), mo = digits(4, 2), d = digits(6, 2);
    return timeutil::from_zone(*y, *mo, *d, 0, 0, 0, timeutil::kMarketZone);
  }
  if (digits_only && t.size() <= 12) return static_cast<double>(parse_int(t, 0, 999999999999LL));
  if (t.size() < 17 || (t[8] != ' ' && t[8] != '-') || t[11] != ':' || t[14] != ':') return std::nullopt;
  auto y = digits(0, 4), mo = digits(4, 2), d = digits(6, 2), h = digits(9, 2), mi = digits(12, 2),
       s = digits(15, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  std::string zone = "UTC";
  if (t[8] == ' ') {
    std::string_view rest = t.substr(17);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (!rest.empty()) zone = std::string(rest);
    if (zone == "US/Eastern" || zone == "EST" || zone == "EDT") zone = timeutil::kMarketZone;
  } else if (t.size() != 17) {
    return std::nullopt;
  }
  return timeutil::from_zone(*y, *mo, *d, *h, *mi, *s, zone);
}

}  // namespace morvane::broker::wire
