/*
 * Picks a contract's working take-profit and stop-loss out of the broker's open orders and turns
 * them into row fields or a log text. find_contract_exits() first filters the orders into
 * snapshots, then sorts these by OCA group and chooses one group. The other two functions only
 * read its result.
 */
#include "positions/contract_exits.h"

#include <algorithm>

#include "common/text_format.h"
#include "common/value_read.h"
#include "execution/exit_orders.h"
#include "positions/position_keys.h"

namespace morvane::positions {

namespace {

// Points into the views vector of find_contract_exits(), which must not change while a Pair is in
// use.
struct Pair {
  const broker::TradeView* tp = nullptr;
  const broker::TradeView* sl = nullptr;
};

// One match is enough: a non-zero order id, the OCA group, or an order reference that starts with
// the first 16 characters of the signal id and an underscore. Blank groups and ids are skipped,
// since they would match unrelated orders.
bool owned_by(const broker::TradeView& v, const Json& row) {
  const int id = v.order.order_id;
  for (const char* k : {"entry_order_id", "tp_order_id", "sl_order_id"})
    if (id != 0 && value::read_whole(row.value(k, Json())).value_or(0) == id) return true;
  const std::string group = text::trim(value::text_of(row.value("oca_group", Json())));
  if (!group.empty() && v.order.oca_group == group) return true;
  const std::string sid = value::text_of(row.value("signal_id", Json()));
  return !sid.empty() && v.order.order_ref.rfind(text::first_chars(sid, 16) + "_", 0) == 0;
}

}  // namespace

ContractExits find_contract_exits(const std::vector<broker::TradePtr>& orders, const std::vector<std::string>& keys,
                                  const std::vector<Json>& others, bool loose) {
  std::vector<broker::TradeView> views;
  for (const auto& t : orders) {
    if (!t) continue;
    broker::TradeView v = t->snapshot();
    if (v.order.order_id == 0 || text::to_upper(v.order.action) != "SELL") continue;
    // An order with no status yet is not counted as working.
    if (v.order_status.status.empty() || broker::is_final_status(v.order_status.status)) continue;
    const std::string key =
        position_key(v.contract.symbol, v.contract.last_trade_date, v.contract.strike, v.contract.right);
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
    if (adopted_exit_side_of_type(text::to_upper(v.order.order_type)) == ExitSide::none) continue;
    if (std::any_of(others.begin(), others.end(), [&](const Json& row) { return owned_by(v, row); })) continue;
    views.push_back(std::move(v));
  }
  // Groups in the order their first member came.
  std::vector<std::pair<std::string, Pair>> groups;
  Pair ungrouped;
  for (const auto& v : views) {
    const ExitSide side = adopted_exit_side_of_type(text::to_upper(v.order.order_type));
    Pair* p = &ungrouped;
    if (!v.order.oca_group.empty()) {
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == v.order.oca_group; });
      if (it == groups.end()) it = groups.insert(groups.end(), {v.order.oca_group, Pair{}});
      // Looked up afresh for each order, because an insert may move the pairs already stored.
      p = &it->second;
    }
    // The first order of a side keeps the slot: with take-profits 11 and 12 in one group, 11 is
    // used.
    if (side == ExitSide::tp && !p->tp) p->tp = &v;
    if (side == ExitSide::sl && !p->sl) p->sl = &v;
  }
  auto chosen = std::find_if(groups.begin(), groups.end(), [](const auto& g) { return g.second.tp && g.second.sl; });
  // With group A holding only a take-profit and a later group B holding both sides, B is chosen;
  // without B it would be A.
  if (chosen == groups.end()) chosen = groups.begin();
  ContractExits out;
  const Pair* pick = nullptr;
  if (chosen != groups.end()) {
    pick = &chosen->second;
    out.oca_group = chosen->first;
  } else if (loose) {
    pick = &ungrouped;
  }
  if (pick) {
    // Copied out, since the snapshots end with this function.
    if (pick->tp) out.tp = *pick->tp;
    if (pick->sl) out.sl = *pick->sl;
  }
  return out;
}

// Only what is known is set: a missing side, a price that is not positive or an empty group leaves
// its key out.
Json contract_exit_fields(const ContractExits& exits) {
  Json f = Json::object();
  if (exits.tp) {
    f["tp_order_id"] = exits.tp->order.order_id;
    if (exits.tp->order.lmt_price > 0) f["tp_price"] = exits.tp->order.lmt_price;
  }
  if (exits.sl) {
    f["sl_order_id"] = exits.sl->order.order_id;
    // Tests with exit_side_of_type(), not the adopted variant used in the search, so a stop that
    // only the latter recognises gets its id here but no price.
    if (exit_side_of_type(text::to_upper(exits.sl->order.order_type)) == ExitSide::sl && exits.sl->order.aux_price > 0)
      f["sl_price"] = exits.sl->order.aux_price;
  }
  if (!exits.oca_group.empty()) f["oca_group"] = exits.oca_group;
  return f;
}

std::string describe_contract_exits(const ContractExits& exits) {
  std::string s = "TP order " + (exits.tp ? std::to_string(exits.tp->order.order_id) : std::string("none")) +
                  ", SL order " + (exits.sl ? std::to_string(exits.sl->order.order_id) : std::string("none"));
  if (!exits.oca_group.empty()) s += ", OCA " + exits.oca_group;
  return s;
}

}  // namespace morvane::positions
