// The sibling trades of a manual re-entry: their exits come down before the
// BUY goes out and are given back once the entry has ended. The entry's own
// exits are the exit service's (exit_orders.h).
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#include "bridge/ib_bridge.h"
#include "common/text_format.h"
#include "common/value_read.h"
#include "execution/exit_editor.h"
#include "execution/exit_placement_lock.h"
#include "execution/order_manager.h"
#include "execution/order_manager_internal.h"
#include "storage/local_db.h"

namespace morvane {

using order_manager_detail::logger;

// --- Sibling suspension of a manual re-entry ------------------------------------

std::vector<SuspendedSibling> OrderManager::_suspend_sibling_exits_if_needed() {
  const std::string id8 = text::id8(signal_id);
  const std::string symbol = value::text_of(signal.value("symbol", Json("SPXW")));
  const Json strike = signal.value("strike", Json(0));
  const std::string right = value::text_of(signal.value("right", Json("CALL")));
  const std::string expiry = value::text_of(signal.value("expiry", Json("")));
  LocalDB::Rows rows = db.get_open_trades_for_contract(symbol, strike, right, expiry, signal_id);
  std::vector<SuspendedSibling> out;
  if (rows.empty()) return out;
  // A cancel accepted while the siblings were read: their exits stay as they are.
  if (_cancel_requested) return out;
  MLOG_INFO(logger(), "Re-entry {}: suspending TP/SL on {} sibling trade(s) for {} {} {}", id8, rows.size(), symbol,
            text::py_str(strike), right);
  bool any_sent = false;
  for (const auto& listed : rows) {
    if (_cancel_requested) break;
    SuspendedSibling s;
    s.signal_id = value::text_of(listed.value("signal_id", Json()));
    // An edit or a placement running on the sibling ends first, and its row is
    // read again under the lock: ids read before it would take down exits
    // already replaced and leave the new ones working beside the BUY.
    ExitPlacementLock placing(_placements, s.signal_id);
    std::optional<Json> fresh;
    try {
      fresh = db.get_trade(s.signal_id);
    } catch (...) {
      MLOG_WARNING(logger(), "Failed to read sibling {} again: {}", text::id8(s.signal_id),
                   log::exception_message(std::current_exception()));
    }
    const Json& r = fresh && fresh->is_object() ? *fresh : listed;
    const std::string now_state = value::text_of(r.value("state", Json()));
    if (fresh && now_state != "filled" && now_state != "placing_exits" && now_state != "monitoring") {
      out.push_back(std::move(s));
      continue;
    }
    s.tp_price = r.value("tp_price", Json());
    s.sl_price = r.value("sl_price", Json());
    s.tp_removed = value::truthy(r.value("tp_user_removed", Json(false)));
    s.sl_removed = value::truthy(r.value("sl_user_removed", Json(false)));
    const std::string sib8 = text::id8(s.signal_id);
    Json fields = Json::object();
    // Only a cancel really sent frees a side; otherwise the order still
    // works and keeps its id (and the group) on the row.
    auto take_down = [&](const char* key, const char* label) {
      const int id = static_cast<int>(value::read_whole(r.value(key, Json())).value_or(0));
      if (id <= 0) return true;
      if (_cancel_requested) return false;
      try {
        auto sent = ib.cancel_order_by_id(id);
        if (sent == true) {
          fields[key] = nullptr;
          return true;
        }
        MLOG_WARNING(logger(), "Failed to cancel sibling {} {} for {}: {}", label, id, sib8,
                     sent.ok() ? std::string("cancel not sent") : sent.error().message());
      } catch (...) {
        MLOG_WARNING(logger(), "Failed to cancel sibling {} {} for {}: {}", label, id, sib8,
                     log::exception_message(std::current_exception()));
      }
      return false;
    };
    const bool tp_gone = take_down("tp_order_id", "TP");
    const bool sl_gone = take_down("sl_order_id", "SL");
    auto cancelled_id = [&](const char* key) {
      return fields.contains(key) ? static_cast<int>(value::read_whole(r.value(key, Json())).value_or(0)) : 0;
    };
    s.tp_cancelled_id = cancelled_id("tp_order_id");
    s.sl_cancelled_id = cancelled_id("sl_order_id");
    if (!s.canceled_ids().empty()) {
      any_sent = true;
      if (tp_gone && sl_gone) fields["oca_group"] = nullptr;
      fields["reject_reason"] = std::string(SIBLING_SUSPEND_MARKER);
      std::string st = value::text_of(r.value("state", Json()));
      if (st.empty()) st = "monitoring";
      try {
        db.update_trade_state(s.signal_id, std::string_view(st), fields);
      } catch (...) {
        MLOG_WARNING(logger(), "Failed to mark sibling {} suspended: {}", sib8,
                     log::exception_message(std::current_exception()));
      }
    }
    out.push_back(std::move(s));
  }
  // Through the bridge, so the cancels are processed before the BUY.
  if (any_sent) _pause(1.5);
  MLOG_INFO(logger(), "Re-entry {}: {} sibling(s) suspended", id8, out.size());
  return out;
}

void OrderManager::_restore_sibling_exits(const std::vector<SuspendedSibling>& siblings) {
  if (siblings.empty()) return;
  MLOG_INFO(logger(), "Re-entry {}: restoring TP/SL on {} sibling trade(s)", text::id8(signal_id), siblings.size());
  std::unique_ptr<ExitEditor> editor;
  try {
    if (!exit_editor_factory) throw std::runtime_error("position editor not available");
    editor = exit_editor_factory(ib, db);
    if (!editor) throw std::runtime_error("position editor not available");
  } catch (...) {
    MLOG_ERROR(logger(), "Cannot import PositionEditor for sibling restore: {}",
               log::exception_message(std::current_exception()));
    return;
  }
  // A new exit beside an old one whose cancel is still on its way would put
  // more SELLs out than the position holds.
  std::vector<int> cancelled;
  for (const auto& s : siblings)
    for (int id : s.canceled_ids()) cancelled.push_back(id);
  const std::map<int, ExitService::Ended> old_exits = ExitService::await_ended(ib, _clock, cancelled);
  for (const auto& s : siblings) {
    // A sibling nothing was taken from was never marked: its row, and any
    // close running on it, are left as they are.
    if (s.canceled_ids().empty()) continue;
    const std::string sib8 = text::id8(s.signal_id);
    // An old exit that sold while its cancel was pending took that part of
    // the long: exits sized to the trade's fill would oversell what is left.
    bool sold = false;
    for (int id : s.canceled_ids()) {
      auto it = old_exits.find(id);
      if (it == old_exits.end() || !it->second.sold) continue;
      sold = true;
      MLOG_WARNING(logger(), "Sibling {}: old exit order {} filled {}x before its cancel took effect — TP/SL not "
                   "restored, position_tracker will reconcile", sib8, id, it->second.executed);
    }
    auto unconfirmed = [&](int id, const char* label) {
      if (id <= 0) return false;
      auto it = old_exits.find(id);
      if (it != old_exits.end() && it->second.final) return false;
      MLOG_WARNING(logger(), "Sibling {}: cancel of old {} order {} not confirmed by IB within {}s — {} not restored, "
                   "position_tracker will repair", sib8, label, id, text::fixed(ExitService::CANCEL_CONFIRM_WAIT, 0), label);
      return true;
    };
    const bool tp_waiting = !sold && !s.tp_removed && unconfirmed(s.tp_cancelled_id, "TP");
    const bool sl_waiting = !sold && !s.sl_removed && unconfirmed(s.sl_cancelled_id, "SL");
    try {
      db.update_trade_state(s.signal_id, std::string_view("monitoring"),
                            {{"close_method", ""},
                             {"close_initiated_by", ""},
                             {"reject_reason", "split_complete:sibling_reentry_restored"}});
      // A side whose cancel was not sent still works: restoring it would
      // put more SELLs out than the position holds.
      auto restore = [&](const Json& price, bool skip, const char* label, bool tp) {
        auto p = value::read_number(price);
        if (!p || !(*p > 0) || skip) return;
        ExitEditResult r = tp ? editor->add_tp(s.signal_id, *p) : editor->add_sl(s.signal_id, *p);
        if (r.success)
          MLOG_INFO(logger(), "Sibling {}: {} restored @ ${}", sib8, label, text::fixed(*p, 2));
        else
          MLOG_ERROR(logger(), "Sibling {}: {} restore failed: {}", sib8, label, r.error);
      };
      if (sold) continue;
      restore(s.tp_price, s.tp_removed || s.tp_cancelled_id <= 0 || tp_waiting, "TP", true);
      restore(s.sl_price, s.sl_removed || s.sl_cancelled_id <= 0 || sl_waiting, "SL", false);
    } catch (...) {
      MLOG_ERROR(logger(),
                 "CRITICAL: Failed to restore TP/SL for sibling {}: {}. Position is UNPROTECTED — position_tracker "
                 "will repair.",
                 sib8, log::exception_message(std::current_exception()));
    }
  }
}

}  // namespace morvane
