/*
 * Splits a held position in stages, each of which depends on the one before. split_position takes
 * the row's close lock and turns exceptions into failure results; _split_inner then runs _refusal,
 * sets the closing mark, cancels the old exits under the edit lock, creates the new rows, shrinks
 * the original row and places fresh exits. The prices and removal flags read before the cancel
 * travel in a Noted, which serves both parts that inherit a price and the restore in _abort_split.
 * Once the rows exist, trouble with exits becomes a warning and no longer undoes the split.
 */
#include "positions/position_splitter.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <random>
#include <stdexcept>

#include "bridge/ib_bridge.h"
#include "common/logging.h"
#include "common/text_format.h"
#include "common/value_read.h"
#include "positions/edit_locks.h"
#include "positions/position_closer.h"
#include "positions/position_closer_internal.h"

namespace morvane::positions {

using closer_detail::failure;
using closer_detail::money2;
using closer_detail::quantity_field;
using closer_detail::state_of;
using closer_detail::text_field;
using closer_detail::whole_field;

namespace {

log::Logger& lg() {
  static log::Logger l = log::get("core.position_splitter");
  return l;
}

// A part that is not an object reads as null under every key, so its quantity counts 0 and
// _refusal turns it away.
Json part_field(const SplitPart& part, const char* key) {
  if (!part.is_object()) return Json();
  return part.value(key, Json());
}

// A missing or unreadable quantity counts 0.
double part_qty(const SplitPart& part) {
  auto v = value::read_number(part_field(part, "qty"));
  return v ? *v : 0.0;
}

bool is_whole(double v) { return std::isfinite(v) && std::floor(v) == v && std::fabs(v) < 1e9; }

// Whole values print without a decimal point, so a sum of 3.0 appears as "3" in the refusal text.
std::string number_text(double v) { return is_whole(v) ? std::to_string(static_cast<long long>(v)) : text::py_float(v); }

// A price given for a part: null (inherit) or a finite number of at least 0.
bool valid_part_price(const Json& v) {
  if (v.is_null()) return true;
  auto p = value::read_number(v);
  return p && std::isfinite(*p) && *p >= 0;
}

// Each thread seeds its own generator once, so splits running at the same time share no generator
// state. The buffer holds 16 zero-padded hex digits and the closing NUL.
std::string new_split_id() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016" PRIx64, static_cast<std::uint64_t>(gen()));
  return std::string("split-") + buf;
}

// The prefix counts wherever it stands in the reason, not just at the start.
bool has_transient_marker(const std::string& reason) {
  for (auto prefix : TRANSIENT_MARKER_PREFIXES)
    if (reason.find(prefix) != std::string::npos) return true;
  return false;
}

// Releases the edit lock on every way out of the cancel step.
struct EditLockRelease {
  // now() empties the function after calling it, so the destructor does nothing when the lock was
  // already given back. An empty function is skipped, which covers a lock that was never taken.
  std::function<void()> release;
  void now() {
    if (release) release();
    release = nullptr;
  }
  ~EditLockRelease() { now(); }
};

// _refusal turns away a row in which either field is non-blank, so the split writes these empty
// values both when it finishes and when it aborts.
const Json CLEARED_FLAGS{{"close_method", ""}, {"close_initiated_by", ""}};

}  // namespace

PositionSplitter::PositionSplitter(IBBridge& bridge, LocalDB& db, PositionCloser& closer, ExitEditorFactory editors,
                                   Clock& clock)
    : _bridge(bridge), _db(db), _closer(closer), _editors(std::move(editors)), _clock(clock) {
  edit_lock = [this](const std::string& signal_id, double seconds) -> std::function<void()> {
    // std::function needs a copyable target and the lock must outlive this call, so the holder
    // lives in a shared_ptr owned by the returned release function.
    auto held = std::make_shared<EditLockHolder>(_closer.locks().edit.acquire(signal_id, _clock, seconds));
    if (!*held) return nullptr;
    return [held] { held->release(); };
  };
}

SplitResult PositionSplitter::split_position(const std::string& signal_id, const std::vector<SplitPart>& splits,
                                             const std::string& initiated_by) {
  // Checked before the row's own lock is requested, so a split during Close All fails at once
  // instead of waiting.
  if (_closer.close_all_lock().held()) return failure("Close All is in progress — cannot split");
  auto lock = _closer.close_lock(signal_id);
  if (!lock->lock_for(_clock, LOCK_WAIT_SEC)) return failure("Another close/split operation is in progress");
  SplitResult result;
  try {
    // A std::exception becomes a failure result here, so the unlock below still runs and the
    // caller gets the error as text.
    result = _split_inner(signal_id, splits, initiated_by);
  } catch (const std::exception& e) {
    MLOG_ERROR(lg(), "SPLIT {}: error: {}", text::id8(signal_id), e.what());
    result = failure(e.what());
  }
  lock->unlock();
  return result;
}

// The first failed check decides the message. The row is judged first, then the parts, then the
// connection and the marks of other operations. Nothing is written here, so a refusal leaves the
// row as it was.
std::optional<std::string> PositionSplitter::_refusal(const std::optional<Json>& trade,
                                                      const std::vector<SplitPart>& splits) const {
  if (!trade) return "Trade not found";
  const std::string state = state_of(*trade);
  if (state != "monitoring" && state != "filled") return "Cannot split: state is '" + state + "'";
  const int total = quantity_field(*trade, "fill_qty");
  // Each part needs at least one whole contract, so a position of one cannot be divided.
  if (total < 2) return "Cannot split: position has only " + std::to_string(total) + " contract(s)";
  if (splits.size() < 2) return std::string("Split requires at least 2 sub-positions");
  double sum = 0.0;
  // For a position of 5, parts of 2 and 3 pass and parts of 2 and 2 are refused with a sum of 4.
  // Parts of 2.5 and 2.5 pass this sum and are caught by the next loop.
  for (const auto& part : splits) sum += part_qty(part);
  if (!(sum == total))
    return "Split quantities (" + number_text(sum) + ") must equal position quantity (" + std::to_string(total) + ")";
  for (std::size_t i = 0; i < splits.size(); ++i) {
    // The lower bound also stops parts that balance out through a negative count, such as 6 and -1
    // for a position of 5.
    const double qty = part_qty(splits[i]);
    // A fractional count could add up to the total yet name no real contracts.
    if (qty < 1 || !is_whole(qty))
      return "Split part " + std::to_string(i + 1) + " has invalid quantity: " + number_text(qty);
  }
  for (std::size_t i = 0; i < splits.size(); ++i) {
    for (auto [key, side] : {std::pair{"tp_price", "TP"}, std::pair{"sl_price", "SL"}}) {
      Json v = part_field(splits[i], key);
      if (!valid_part_price(v))
        return "Split part " + std::to_string(i + 1) + " has invalid " + side + " price: " + text::py_str(v);
    }
  }
  if (!_bridge.connected()) return std::string("IB is not connected");
  const std::string reason = text_field(*trade, "reject_reason");
  if (has_transient_marker(reason)) return "Another operation is in progress: " + text::first_chars(reason, 60);
  // Trimming makes a field of blanks count as unset.
  const std::string cm = text::trim(text_field(*trade, "close_method"));
  const std::string ci = text::trim(text_field(*trade, "close_initiated_by"));
  if (!cm.empty() || !ci.empty())
    return "Close flags are set (method=" + cm + ", initiated_by=" + ci +
           "). Wait for the current operation to complete.";
  return std::nullopt;
}

// Runs with the close lock held by split_position. The qtys, splits and ids lists share one index,
// and index 0 is the original row.
SplitResult PositionSplitter::_split_inner(const std::string& signal_id, const std::vector<SplitPart>& splits,
                                           const std::string& initiated_by) {
  const std::string id8 = text::id8(signal_id);
  auto read = _db.get_trade(signal_id);
  if (auto refused = _refusal(read, splits)) return failure(*refused);
  Json trade = *read;
  const int total = quantity_field(trade, "fill_qty");
  std::vector<int> qtys;
  Json listed = Json::array();
  for (const auto& part : splits) {
    // The cast loses nothing, because _refusal has already required a whole number from 1 to below
    // 1e9.
    qtys.push_back(static_cast<int>(part_qty(part)));
    listed.push_back(qtys.back());
  }

  MLOG_INFO(lg(), "SPLIT {}: {} contracts → {}", id8, total, text::py_repr(listed));
  // Set only after _refusal has passed, so a refused split never leaves a closing mark behind.
  _closer.mark_trade_closing(signal_id, "user_split", "split");

  // No edit may place an exit while the exits are being cancelled: the row is
  // read again under the edit lock, so ids an edit just wrote are cancelled too.
  EditLockRelease edit;
  // An empty edit_lock function skips this locking altogether, while a taker that returns an empty
  // release aborts the split.
  if (edit_lock) {
    edit.release = edit_lock(signal_id, EDIT_LOCK_WAIT_SEC);
    if (!edit.release) {
      MLOG_WARNING(lg(), "SPLIT ABORT {}: position is being edited — exits left in place", id8);
      // No exit has been touched yet, so resetting the flags and noting the reason is enough to
      // give the position back.
      Json fields = CLEARED_FLAGS;
      fields["reject_reason"] = "split_aborted";
      _db.update_trade_state(signal_id, TradeState::Monitoring, fields);
      return failure("Position is being edited — split aborted. Original position unchanged.");
    }
  }
  // If the second read finds no row, the first copy stays in use.
  if (auto again = _db.get_trade(signal_id)) trade = *again;

  // Taken from the fresh row, so a price an edit has just changed is the one that parts inherit
  // and an abort restores.
  const Noted noted{trade.value("tp_price", Json()), trade.value("sl_price", Json()),
                    value::truthy(trade.value("tp_user_removed", Json())),
                    value::truthy(trade.value("sl_user_removed", Json()))};

  const auto tried = _closer.cancel_exit_orders(trade);
  if (!tried.empty()) {
    bool settled = _closer.wait_for_exit_orders_to_settle(tried, EXIT_SETTLE_SEC);
    // The second wait adds 12 seconds to the first 8, so slow cancels get about 20 seconds before
    // the split gives up.
    if (!settled) {
      MLOG_WARNING(lg(), "Exit cancel did not settle for {} split; extended wait", id8);
      settled = _closer.wait_for_exit_orders_to_settle(tried, EXTENDED_SETTLE_SEC);
    }
    if (!settled) {
      // New exits beside old ones still working would sell more than is held.
      MLOG_ERROR(lg(), "SPLIT ABORT {}: exit orders still working after the extended wait — cancelling again", id8);
      // Each cancel has its own catch, so one that fails does not keep the remaining orders from
      // being tried.
      for (int id : tried) {
        try {
          _bridge.cancel_order_by_id(id);
        } catch (const std::exception& e) {
          MLOG_WARNING(lg(), "SPLIT ABORT {}: cancel of {} failed: {}", id8, id, e.what());
        }
      }
      // The order ids and fill_qty are left alone, so the row still names the exits that may be
      // working.
      Json fields = CLEARED_FLAGS;
      fields["reject_reason"] = "split_aborted";
      _db.update_trade_state(signal_id, TradeState::Monitoring, fields);
      return failure("Exit orders did not cancel — split aborted. Original position unchanged.");
    }
    _clock.sleep_for(POST_CANCEL_PAUSE_SEC);
  }
  // By default the exit editor takes this same lock, so it has to be free before _place_part_exits
  // asks the editor for new orders.
  edit.now();

  // A missing id and an id of 0 both mean no exit. A position that had none also has an empty
  // tried list, and it goes on to be split normally.
  const bool had_exits = whole_field(trade, "tp_order_id").value_or(0) != 0 ||
                         whole_field(trade, "sl_order_id").value_or(0) != 0;
  // Exits that could not even be asked to cancel are still working: keep them.
  if (had_exits && tried.empty()) {
    Json fields = CLEARED_FLAGS;
    fields["reject_reason"] = "split_aborted_ib_disconnect";
    _db.update_trade_state(signal_id, TradeState::Monitoring, fields);
    return failure("IB disconnected during TP/SL cancel — split aborted. Original position unchanged.");
  }

  // The cancelled ids and their group leave the row before new exits are placed, so the row no
  // longer points at dead orders.
  _db.update_trade_state(signal_id, TradeState::Monitoring,
                         Json{{"tp_order_id", nullptr}, {"sl_order_id", nullptr}, {"oca_group", nullptr}});

  std::vector<std::string> ids{signal_id};
  // Holds just the rows made by this split, which are the ones _abort_split may cancel; the
  // original id never goes in.
  std::vector<std::string> created;
  // Starts at 1 because the original row becomes part 1. A position of 5 split into 2, 2 and 1
  // gets two new rows, of 2 and 1, and the original later drops to 2.
  for (std::size_t i = 1; i < splits.size(); ++i) {
    const int n = static_cast<int>(i) + 1;
    const std::string part_id = new_split_id();
    try {
      _db.create_split_trade(part_id, trade, qtys[i], initiated_by, signal_id);
      // Recorded before the marker is written, so a row whose marker write fails is cancelled by
      // the abort too.
      created.push_back(part_id);
      // Keeps the tracker's repair away from the part until its exits are placed.
      _db.update_trade_state(part_id, TradeState::Monitoring,
                             Json{{"reject_reason", "split_in_progress:" + signal_id + ":" + initiated_by}});
    } catch (const std::exception& e) {
      MLOG_ERROR(lg(), "SPLIT create trade row failed for part {}: {}", n, e.what());
      _abort_split(signal_id, created, total, noted);
      return failure("Split aborted: failed to create trade row for part " + std::to_string(n));
    }
    ids.push_back(part_id);
    MLOG_INFO(lg(), "SPLIT part {}: new {} → qty={}", n, text::id8(part_id), qtys[i]);
  }

  // Only now the position's own row shrinks: an interruption before this
  // tracks more contracts than are held, never fewer.
  _db.update_trade_state(signal_id, TradeState::Monitoring, Json{{"fill_qty", qtys[0]}});
  MLOG_INFO(lg(), "SPLIT part 1: original {} → qty={}", id8, qtys[0]);
  _db.update_trade_state(signal_id, TradeState::Monitoring, CLEARED_FLAGS);

  std::vector<std::string> warnings;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // A failed exit is only collected here, since the contracts are already divided among the rows
    // and the other parts still need their exits.
    auto w = _place_part_exits(static_cast<int>(i) + 1, ids[i], qtys[i], splits[i], noted);
    warnings.insert(warnings.end(), w.begin(), w.end());
  }

  std::string cut_ids;
  for (const auto& id : ids) cut_ids += (cut_ids.empty() ? "" : "|") + text::first_chars(id, 12);
  // With three parts and the default initiator this reads "split_complete:user_split:3_parts:"
  // followed by the first 12 characters of each id, joined by "|".
  const std::string marker =
      "split_complete:" + initiated_by + ":" + std::to_string(splits.size()) + "_parts:" + cut_ids;
  // Overwrites the split_in_progress mark in the same field, so it has to wait until exits were
  // attempted for all parts.
  for (const auto& id : ids) {
    try {
      _db.update_trade_state(id, TradeState::Monitoring, Json{{"reject_reason", marker}});
    } catch (const std::exception& e) {
      MLOG_ERROR(lg(), "SPLIT {}: completion marker not written: {}", text::id8(id), e.what());
      warnings.push_back("Completion marker not written for " + text::id8(id) + ": " + e.what());
    }
  }

  MLOG_INFO(lg(), "SPLIT DONE {}: {}/{} parts created, errors={}", id8, ids.size(), splits.size(), warnings.size());
  // One failed TP makes success false even though all rows exist, so a caller must read warnings
  // and signal_ids before concluding that nothing was split.
  Json out{{"success", ids.size() == splits.size() && warnings.empty()},
           {"signal_ids", ids},
           {"parts", ids.size()},
           {"total_qty", total}};
  if (!warnings.empty()) out["warnings"] = warnings;
  return out;
}

// Failures come back as warnings numbered by part, so the caller can carry on with the next part.
std::vector<std::string> PositionSplitter::_place_part_exits(int n, const std::string& part_id, int qty,
                                                             const SplitPart& part, const Noted& noted) {
  const std::string id8 = text::id8(part_id);
  auto price_of = [&](const char* key, const Json& noted_price) -> std::optional<double> {
    // Only null inherits. With a noted price of 1.50, a part giving null gets 1.50, one giving
    // 2.10 gets 2.10, and one giving 0 keeps 0 and so gets no exit.
    Json given = part_field(part, key);
    auto v = value::read_number(given.is_null() ? noted_price : given);
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
  };
  const auto tp = price_of("tp_price", noted.tp_price);
  const auto sl = price_of("sl_price", noted.sl_price);
  // A removal flag noted on the original position takes precedence over the price, whether
  // inherited or given.
  const bool place_tp = tp && *tp > 0 && !noted.tp_removed;
  const bool place_sl = sl && *sl > 0 && !noted.sl_removed;
  std::vector<std::string> warnings;
  try {
    Json prices = Json::object();
    if (place_tp) prices["tp_price"] = *tp;
    if (place_sl) prices["sl_price"] = *sl;
    // A part without exits returns before its row is written or an editor is needed.
    if (prices.empty()) return warnings;
    _db.update_trade_state(part_id, TradeState::Monitoring, prices);
    std::unique_ptr<ExitEditor> editor = _editors ? _editors(_bridge, _db) : nullptr;
    // Thrown so that a missing factory or editor ends up as a warning through the catch below.
    if (!editor) throw std::runtime_error("no position editor available");
    // An unsuccessful result adds a warning and returns normally, so the SL is still tried after
    // the TP was turned down.
    auto place = [&](const char* side, double price, auto add) {
      ExitEditResult r = add(price);
      if (r.success) {
        MLOG_INFO(lg(), "SPLIT {}: {} placed SELL {}x @ ${}", id8, side, qty, money2(price));
      } else {
        MLOG_ERROR(lg(), "SPLIT {}: {} failed: {}", id8, side, r.error);
        warnings.push_back("Part " + std::to_string(n) + " " + side + " failed: " + r.error);
      }
    };
    if (place_tp) place("TP", *tp, [&](double p) { return editor->add_tp(part_id, p); });
    if (place_sl) place("SL", *sl, [&](double p) { return editor->add_sl(part_id, p); });
  } catch (const std::exception& e) {
    MLOG_ERROR(lg(), "SPLIT {}: exit placement error: {}", id8, e.what());
    warnings.push_back("Part " + std::to_string(n) + " exit error: " + e.what());
  }
  return warnings;
}

// Undoes a split whose row creation failed: the new rows are cancelled first, then the original
// gets its full quantity back, then its exits are placed again. The row steps catch their own
// errors, so a failed write does not stop the exits from being restored.
void PositionSplitter::_abort_split(const std::string& signal_id, const std::vector<std::string>& created,
                                    int total_qty, const Noted& noted) {
  const std::string id8 = text::id8(signal_id);
  MLOG_WARNING(lg(), "SPLIT ABORT {}: cleaning up {} created row(s)", id8, created.size());
  for (const auto& id : created) {
    try {
      _db.update_trade_state(id, TradeState::Cancelled, Json{{"reject_reason", "split_aborted"}});
      MLOG_INFO(lg(), "SPLIT ABORT: cancelled split row {}", text::id8(id));
    } catch (const std::exception& e) {
      MLOG_ERROR(lg(), "SPLIT ABORT: failed to cancel {}: {}", text::id8(id), e.what());
    }
  }
  try {
    Json fields = CLEARED_FLAGS;
    fields["fill_qty"] = total_qty;
    fields["reject_reason"] = "split_aborted";
    _db.update_trade_state(signal_id, TradeState::Monitoring, fields);
  } catch (const std::exception& e) {
    MLOG_ERROR(lg(), "SPLIT ABORT {}: restoring the row failed: {}", id8, e.what());
  }
  // Only a finite price above 0 asks for an exit; null, unreadable and 0 do not.
  auto active = [](const Json& price) {
    auto v = value::read_number(price);
    return v && std::isfinite(*v) && *v > 0;
  };
  // Uses the full quantity, because the original row once more stands for the whole position.
  _closer.reapply_exit_orders(signal_id, total_qty, noted.tp_price, noted.sl_price, active(noted.tp_price),
                              active(noted.sl_price), noted.tp_removed, noted.sl_removed);
}

}  // namespace morvane::positions
