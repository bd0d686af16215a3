#pragma once
// What the editor's files share: the plan of one exit change and the logger.
#include <optional>
#include <string>

#include "broker/types.h"
#include "common/json.h"
#include "common/logging.h"
#include "execution/exit_orders.h"
#include "positions/position_editor.h"

namespace morvane::positions {

namespace editor_detail {

inline log::Logger& lg() {
  static log::Logger l = log::get("core.position_editor");
  return l;
}

inline Json failure(const std::string& error) { return Json{{"success", false}, {"error", error}}; }

inline Json id_or_null(const std::optional<int>& id) { return id ? Json(*id) : Json(); }

// ": <cause>" after a message, nothing without one.
inline std::string with_cause(const std::string& cause) { return cause.empty() ? cause : ": " + cause; }

// Why nothing may follow an exit whose cancel was sent ("<order> filled {n}x
// before its cancel took effect", "<order> did not end at IB after its
// cancel"); empty once it ended unsold. `order` names it: "Old SL order 12".
std::string cancel_not_done(const std::string& order, const ExitService::Ended& ended);

// A broker order id from the row; anything but a positive whole number is absent.
std::optional<int> order_id_field(const Json& row, const std::string& key);

}  // namespace editor_detail

struct PositionEditor::Plan {
  Json trade;
  std::string signal_id;
  std::string id8;
  std::string side;        // "tp" or "sl"
  std::string other_side;  // the other one
  std::string SIDE;        // "TP" or "SL"
  std::string OTHER;
  double price = 0.0;  // on the grid
  int qty = 0;
  broker::Contract contract;
  std::optional<int> existing;  // this side's order id
  std::optional<int> sibling;   // the other side's order id
  std::optional<double> stored_price;
  std::optional<double> sibling_price;
  std::string oca_group;  // the row's

  Plan(const Json& row, const std::string& exit_side);
};

}  // namespace morvane::positions
