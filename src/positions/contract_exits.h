#pragma once
// The working exits of one contract at the broker: a position whose row was
// lost (a damaged database) or never had one (adopted) keeps the take-profit
// and stop-loss it was given. Adoption and repair take them over with the
// row instead of placing a second set beside them, which the broker would
// refuse as selling more than is held.
#include <optional>
#include <string>
#include <vector>

#include "broker/types.h"
#include "common/json.h"

namespace morvane::positions {

struct ContractExits {
  std::optional<broker::TradeView> tp;
  std::optional<broker::TradeView> sl;
  std::string oca_group;
  bool found() const { return tp || sl; }
};

// Among `orders` (the broker's open orders), the working SELL exits of the
// contract named by `keys` (position keys) that none of the `others` (open
// trade rows besides the one asking) owns by order id, OCA group or order
// reference. The first OCA group holding both sides wins, else the first
// holding either. Without any group, `loose` allows the first ungrouped
// take-profit and stop-loss of the contract instead.
ContractExits find_contract_exits(const std::vector<broker::TradePtr>& orders, const std::vector<std::string>& keys,
                                  const std::vector<Json>& others, bool loose);

// The row's fields for them: order ids, prices (a trailing stop has no
// trigger price) and the OCA group.
Json contract_exit_fields(const ContractExits& exits);

// "TP order N, SL order M, OCA G" for the log.
std::string describe_contract_exits(const ContractExits& exits);

}  // namespace morvane::positions
