/*
 * Confirms at the broker that two exit orders work as a linked pair, and holds the helpers around
 * that: naming a group, cancelling the surviving exit and recording a failed check. Verification
 * and the cancel wait both poll through the same order snapshot and pause between reads, so they
 * block the calling thread. Broker read errors become empty or absent snapshots instead of
 * exceptions, and callers judge by the status text alone.
 */
#include "execution/oca_manager.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <random>

#include "bridge/ib_bridge.h"
#include "common/logging.h"
#include "common/text_format.h"
#include "execution/exit_orders.h"
#include "storage/local_db.h"

namespace morvane {
namespace {

log::Logger& logger() {
  static log::Logger lg = log::get("core.oca_manager");
  return lg;
}

bool nonlive(const std::string& s) {
  const auto& v = OCAManager::NONLIVE_FINAL_STATUSES();
  return std::find(v.begin(), v.end(), s) != v.end();
}

// An absent snapshot, a missing key and a non-string value such as the null oca_type all read as
// empty text, so callers can compare without checking first.
std::string text_at(const std::optional<Json>& snap, const char* key) {
  if (!snap) return {};
  auto it = snap->find(key);
  return it != snap->end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

const std::vector<std::string>& OCAManager::NONLIVE_FINAL_STATUSES() {
  static const std::vector<std::string> v{"Filled", "Inactive", "Cancelled", "ApiCancelled"};
  return v;
}

OCAManager::OCAManager(IBBridge& ib, LocalDB& db, Clock& clock) : _ib(ib), _db(db), _clock(clock) {}

// Looks through the open orders first, since only they carry group, type and action. Otherwise it
// asks for the bare status and leaves those fields blank: such a snapshot can show that an order
// is live but cannot pass the group and shape tests of verify_oca_group. Nullopt comes back for a
// non-positive id or when the status read throws.
std::optional<Json> OCAManager::_get_live_order_snapshot(int order_id) {
  if (order_id <= 0) return std::nullopt;
  try {
    auto orders = _ib.get_open_orders();
    if (!orders.ok()) MLOG_DEBUG(logger(), "Open order read failed for {}: {}", order_id, orders.error().message());
    for (const auto& t : orders.value_or({})) {
      if (!t || t->order_id() != order_id) continue;
      const std::string status = t->status();
      // An open order without a status yet is passed over, which leads to the status lookup below.
      if (status.empty()) continue;
      const broker::Order o = t->order();
      return Json{{"order_id", order_id},
                  {"status", status},
                  {"oca_group", o.oca_group},
                  {"oca_type", o.oca_type},
                  {"order_type", text::to_upper(o.order_type)},
                  {"action", text::to_upper(o.action)}};
    }
  } catch (const std::exception& e) {
    MLOG_DEBUG(logger(), "Open order read failed for {}: {}", order_id, e.what());
  }
  try {
    const std::string status = _ib.get_order_status(order_id).value_or("");
    return Json{{"order_id", order_id}, {"status", status},    {"oca_group", ""},
                {"oca_type", nullptr},  {"order_type", ""},    {"action", ""}};
  } catch (const std::exception& e) {
    MLOG_DEBUG(logger(), "Order status read failed for {}: {}", order_id, e.what());
  }
  return std::nullopt;
}

void OCAManager::_sleep_safe(double seconds) {
  try {
    _ib.sleep(seconds);
  } catch (...) {
    // Without a link the bridge cannot pump; the pause still has to pass.
    _clock.sleep_for(seconds);
  }
}

bool OCAManager::verify_oca_group(int tp_id, int sl_id, const std::string& group, const std::string& signal_id) {
  const std::string sid = signal_id.empty() ? std::string("unknown") : text::first_chars(signal_id, 8);
  // The monotonic clock keeps the window independent of wall-clock steps. With 8.0 s and a 0.5 s
  // pause there are about 16 rounds, fewer when the broker reads are slow.
  const double deadline = _clock.monotonic() + OCA_VERIFY_TIMEOUT;
  // An empty status means nothing is known about the order, so it counts as not live.
  auto live = [](const std::optional<Json>& s) {
    const std::string st = text_at(s, "status");
    return !st.empty() && !nonlive(st);
  };
  // An empty expected group must match nothing; otherwise the blank oca_group of a status-only
  // snapshot would equal it.
  auto grouped = [&](const std::optional<Json>& s) { return !group.empty() && text_at(s, "oca_group") == group; };
  auto tp_shape = [](const std::optional<Json>& s) {
    return text_at(s, "action") == "SELL" && is_tp_type(text_at(s, "order_type"));
  };
  auto sl_shape = [](const std::optional<Json>& s) {
    return text_at(s, "action") == "SELL" && is_sl_type(text_at(s, "order_type"));
  };
  while (_clock.monotonic() < deadline) {
    // Checked on each round, so a lost link ends the wait at once instead of using up the window.
    if (!_ib.connected()) {
      MLOG_WARNING(logger(), "OCA verify aborted for {}: IB disconnected", sid);
      return false;
    }
    auto tp = _get_live_order_snapshot(tp_id);
    auto sl = _get_live_order_snapshot(sl_id);
    // Both orders must pass in the same round; a good reading of one side is not carried over to
    // the next.
    if (live(tp) && live(sl) && grouped(tp) && grouped(sl) && tp_shape(tp) && sl_shape(sl)) {
      MLOG_INFO(logger(), "OCA group verified for {}: group={} TP={} SL={}", sid, group, tp_id, sl_id);
      return true;
    }
    _sleep_safe(OCA_VERIFY_POLL_INTERVAL);
  }
  auto report = [&](const char* side, int id, const std::optional<Json>& s, bool shape_ok) {
    if (!s)
      MLOG_WARNING(logger(), "OCA verify failed for {}: {} order {} not found (expected group={})", sid, side, id,
                   group);
    else if (!live(s))
      MLOG_WARNING(logger(), "OCA verify failed for {}: {} order {} not live (status={}, group={})", sid, side, id,
                   text_at(s, "status"), text_at(s, "oca_group"));
    else if (!grouped(s))
      MLOG_WARNING(logger(), "OCA verify failed for {}: {} order {} group mismatch (expected={}, actual={})", sid,
                   side, id, group, text_at(s, "oca_group"));
    else if (!shape_ok)
      MLOG_WARNING(logger(), "OCA verify failed for {}: {} order {} shape mismatch (action={}, type={})", sid, side,
                   id, text_at(s, "action"), text_at(s, "order_type"));
  };
  // This last read serves only the log. The answer stays false even if the pair looks right by
  // now, and then neither side logs a line.
  auto tp = _get_live_order_snapshot(tp_id);
  auto sl = _get_live_order_snapshot(sl_id);
  report("TP", tp_id, tp, tp_shape(tp));
  report("SL", sl_id, sl, sl_shape(sl));
  return false;
}

// Whitespace goes before the cut to eight characters: "ab cd-1234-x" at 14:05:09 UTC with the
// random value 0xab12 gives "SIG_abcd-123_140509_00ab12".
std::string OCAManager::generate_oca_group(const std::string& signal_id) const {
  std::string compact;
  for (char c : signal_id)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') compact += c;
  compact = compact.empty() ? std::string("unknown") : text::first_chars(compact, 8);
  const std::time_t t = static_cast<std::time_t>(_clock.now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char hms[8];
  std::snprintf(hms, sizeof hms, "%02d%02d%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  static std::mt19937 gen{std::random_device{}()};
  static std::mutex m;
  unsigned v = 0;
  {
    // The generator is shared by all managers in the process and is not thread-safe by itself, so
    // each draw takes the mutex.
    std::lock_guard<std::mutex> g(m);
    // 24 bits are at most six hex digits, which with the terminator fit the buffer below.
    v = static_cast<unsigned>(gen()) & 0xFFFFFFu;
  }
  char hex[8];
  std::snprintf(hex, sizeof hex, "%06x", v);
  return "SIG_" + compact + "_" + hms + "_" + hex;
}

bool OCAManager::cancel_other_exit(int other_order_id) {
  if (other_order_id <= 0) return false;
  try {
    _ib.cancel_order_by_id(other_order_id);
  } catch (const std::exception& e) {
    MLOG_WARNING(logger(), "OCA fallback cancel of {} failed: {}", other_order_id, e.what());
    return false;
  }
  for (int i = 0; i < 10; ++i) {
    auto s = _get_live_order_snapshot(other_order_id);
    const std::string st = text_at(s, "status");
    // PendingCancel still counts as working, because an order can fill until the broker confirms
    // its cancel.
    if (st != "PendingSubmit" && st != "Submitted" && st != "PreSubmitted" && st != "PendingCancel") return true;
    _sleep_safe(OCA_VERIFY_POLL_INTERVAL);
  }
  return false;
}

void OCAManager::mark_oca_failed(const std::string& signal_id, int tp_order_id, int sl_order_id,
                                 const std::string& reason) {
  // The row's merge keeps the earlier entries and appends this one.
  try {
    Json fields = Json::object();
    // Only real ids are written, so a missing one does not put a zero on the row.
    if (tp_order_id > 0) fields["tp_order_id"] = tp_order_id;
    if (sl_order_id > 0) fields["sl_order_id"] = sl_order_id;
    fields["reject_reason"] = reason;
    _db.update_trade_state(signal_id, std::string_view("monitoring"), fields);
  } catch (const std::exception& e) {
    MLOG_WARNING(logger(), "OCA mark failed for {}: {}", text::id8(signal_id), e.what());
  }
}

}  // namespace morvane
