#pragma once
// An SPXW call with every field the wire carries for a contract. Kept free of
// the test libraries: the fuzz seed writer, built apart, uses it too.
#include "broker/types.h"

namespace morvane::test {

inline broker::Contract wire_spxw_call() {
  broker::Contract c;
  c.con_id = 700000123;
  c.symbol = "SPX";
  c.sec_type = "OPT";
  c.last_trade_date = "20260310";
  c.strike = 5800;
  c.right = "C";
  c.multiplier = "100";
  c.exchange = "SMART";
  c.currency = "USD";
  c.local_symbol = "SPXW  260310C05800000";
  c.trading_class = "SPXW";
  return c;
}

}  // namespace morvane::test
