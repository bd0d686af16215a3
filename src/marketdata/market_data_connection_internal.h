#pragma once
// Contract builders and the tick conversion shared by the streams and the
// lookups of the market-data connection.
#include <optional>
#include <string>
#include <vector>

#include "broker/types.h"
#include "common/json.h"
#include "marketdata/market_data_cache.h"

namespace morvane::mdc_detail {

bool is_spx(const std::string& symbol);
// The index SPX on CBOE in USD.
broker::Contract spx_index();
// The stock on SMART in USD.
broker::Contract stock(const std::string& symbol);
// A streamed option: SPX and SPXW as SPX of class SPXW, any other symbol
// upper-cased; right C or P; exchange SMART. Throws when the strike is no number.
broker::Contract option_contract(const std::string& symbol, const std::string& expiry, const Json& strike,
                                 const std::string& right);
// A feed value as a number, or null (NaN or infinite).
Json num(double value);
std::optional<double> positive(double value);
// One updated ticker into the cache: the SPX entry, an underlying, or an option.
void write_tick(market_data_cache::Cache& cache, const broker::Ticker& t);
// From ascending strikes: the max(2, around) nearest the spot (the lower
// first at equal distance), ascending; without a spot the middle ones.
std::vector<double> select_strikes(const std::vector<double>& strikes, std::optional<double> spot, int around);
// A bar series as cache bars: time as whole epoch seconds.
market_data_cache::Bars to_price_bars(const std::vector<broker::Bar>& bars);

}  // namespace morvane::mdc_detail
