// The trade log's rules and its four writes: states only move forward,
// finished trades stay finished, a close happens once, reason markers merge.
#include <algorithm>
#include <cmath>

#include "common/logging.h"
#include "common/text_format.h"
#include "common/time_util.h"
#include "storage/local_db.h"

namespace morvane {

namespace {

const log::Logger& lg() {
  static const log::Logger logger = log::get("core.local_db");
  return logger;
}

// An empty prefix list matches nothing, and the comparison is case-sensitive.
bool starts_with_any(std::string_view text, std::span<const std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return text.starts_with(p); });
}

bool is_transient(std::string_view entry) { return starts_with_any(entry, TRANSIENT_MARKER_PREFIXES); }

// Null becomes the empty string, which _merge_reason treats as no reason at all, and strings come
// back without JSON quotes.
std::string text_of(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return text::py_str(v);
}

// The allow-list's own spelling of a field name, or nullptr.
const std::string_view* allowed_field(const std::string& name) {
  // The result points into ALLOWED_UPDATE_FIELDS, not at the caller's name, so it stays usable
  // after the argument is gone.
  auto it = std::find(ALLOWED_UPDATE_FIELDS.begin(), ALLOWED_UPDATE_FIELDS.end(), name);
  return it == ALLOWED_UPDATE_FIELDS.end() ? nullptr : &*it;
}

// Time columns are compared as text, so every stored instant takes the one
// canonical UTC form.
Json canonical_time(const Json& v) {
  // Non-strings and text that parse_iso rejects pass through unchanged, so a caller that needs a
  // real instant must check the result itself, as create_trade does.
  if (!v.is_string()) return v;
  auto epoch = timeutil::parse_iso(v.get<std::string>());
  return epoch ? Json(timeutil::iso_utc(*epoch)) : v;
}

bool is_time_field(std::string_view name) {
  return name == "submitted_at" || name == "fill_time" || name == "closed_at";
}

// A missing key, or a record that is not an object, reads as null, so the inserts below can bind
// absent values directly.
Json field_or_null(const Json& record, const char* key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it == record.end() ? Json(nullptr) : *it;
}

}  // namespace

// ------------------------------------------------------------------ rules

std::string LocalDB::_merge_reason(const Json& existing, const Json& added) {
  // Reasons are kept as one text with entries joined by '|'. If either side is blank the other is
  // returned, and identical texts return at once, so only a real combination of two reasons
  // reaches the splitting below.
  const std::string old_text = text::trim(text_of(existing));
  const std::string new_text = text::trim(text_of(added));
  if (new_text.empty()) return old_text;
  if (old_text.empty()) return new_text;
  if (old_text == new_text) return old_text;

  std::vector<std::string> entries;
  size_t start = 0;
  // The bound includes size() because a text ending in '|' leaves start equal to the length, where
  // substr still yields an empty entry. Empty entries are dropped, so "a||b" splits into a and b.
  while (start <= old_text.size()) {
    size_t bar = old_text.find('|', start);
    std::string entry = old_text.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    if (!entry.empty()) entries.push_back(std::move(entry));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  // A transient or completion marker replaces the transient entries before it, while other entries
  // stay. With t1 and t2 transient and b plain, adding t2 to "a|t1" gives "a|t2", but adding b
  // gives "a|t1|b".
  if (is_transient(new_text) || starts_with_any(new_text, COMPLETION_MARKER_PREFIXES))
    std::erase_if(entries, [](const std::string& e) { return is_transient(e); });
  // The duplicate test runs after the erase, so a transient marker added again moves to the end:
  // adding t to "t|a" gives "a|t". A plain entry already present keeps its place.
  if (std::find(entries.begin(), entries.end(), new_text) == entries.end()) entries.push_back(new_text);

  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += '|';
    out += entries[i];
  }
  return out;
}

// Compares ranks after trimming and lowercasing both names. Only a strictly lower requested rank
// counts as a regression, so equal ranks may replace each other.
bool LocalDB::_would_be_state_regression(std::string_view current, std::string_view requested) {
  const std::string cur = text::to_lower(text::trim(current));
  const std::string req = text::to_lower(text::trim(requested));
  if (cur.empty() || req.empty() || cur == req) return false;
  const int cur_rank = trade_state_rank(cur);
  const int req_rank = trade_state_rank(req);
  // A negative rank on either side means there is no order to judge by, so the change is not held
  // back here.
  if (cur_rank < 0 || req_rank < 0) return false;
  return req_rank < cur_rank;
}

// Builds the SET list and its bound values in step: each placeholder added to set_sql needs its
// value pushed at the same position. Callers then append the values of their WHERE clause, so
// those must come last. An allowed fill_time, for example, gives state = ?, updated_at = ?,
// "fill_time" = ? with three values.
void LocalDB::_build_change(const char* op, const std::string& state, const Json& current_reason, const Json& fields,
                            std::string& set_sql, Params& values) const {
  set_sql = "state = ?, updated_at = ?";
  values = {state, _utc_now_iso()};
  // Without a field object the write still changes the state and updated_at.
  if (!fields.is_object()) return;
  for (const auto& [name, value] : fields.items()) {
    const std::string_view* column = allowed_field(name);
    if (!column) {
      MLOG_WARNING(lg(), "{}: ignoring unknown field '{}'", op, name);
      continue;
    }
    set_sql += ", \"";
    // Column names cannot be bound as parameters, so the text comes from the allow-list and never
    // from the caller's key.
    set_sql += *column;
    set_sql += "\" = ?";
    // This is the one field that merges with the stored value; the others overwrite it.
    if (*column == "reject_reason")
      values.emplace_back(_merge_reason(current_reason, value));
    else if (is_time_field(*column))
      values.push_back(canonical_time(value));
    else
      values.push_back(value);
  }
}

// ------------------------------------------------------------------ writes

void LocalDB::update_trade_state(const std::string& signal_id, std::string_view state, const Json& fields) {
  // An empty id is a caller's error and throws, whereas an unknown state or a missing row is only
  // logged and leaves the table as it was.
  if (signal_id.empty()) throw std::invalid_argument("update_trade_state requires non-empty signal_id");
  auto parsed = parse_trade_state(state);
  if (!parsed) {
    // A name outside the table would drop the row out of every state set.
    MLOG_WARNING(lg(), "update_trade_state: refusing unknown state '{}' for {}", state, text::id8(signal_id));
    return;
  }
  update_trade_state(signal_id, *parsed, fields);
}

// Reads the row, checks the move against the state rules, then writes. The lock is held from the
// SELECT to the UPDATE so that no other user of this object can change the row between check and
// write.
void LocalDB::update_trade_state(const std::string& signal_id, TradeState state, const Json& fields) {
  if (signal_id.empty()) throw std::invalid_argument("update_trade_state requires non-empty signal_id");
  const std::string requested(trade_state_name(state));
  const std::string id8 = text::id8(signal_id);
  std::lock_guard<std::recursive_mutex> g(_lock);
  try {
    _ensure_connection();
    auto found = _run("SELECT state, reject_reason, created_at FROM trade_log WHERE signal_id = ?", {signal_id});
    if (found.rows.empty()) {
      MLOG_WARNING(lg(), "update_trade_state: signal_id not found: {}", id8);
      return;
    }
    const Json& row = found.rows.front();
    // A state that is not text reads as empty, which the regression rule lets through.
    const std::string current = row["state"].is_string() ? row["state"].get<std::string>() : "";
    const std::string current_norm = text::to_lower(text::trim(current));
    // A terminal trade refuses every different state, another terminal one included. Repeating the
    // same state passes, so further fields can still be added to a finished trade.
    if (state_in(trade_states::TERMINAL_STATES, current_norm) && current_norm != requested) {
      MLOG_INFO(lg(), "update_trade_state: ignoring non-terminal overwrite for terminal trade {} ({} -> {})", id8,
                current, requested);
      return;
    }
    if (_would_be_state_regression(current, requested)) {
      // This pair is refused like the others and differs only in being logged at debug level.
      if (current_norm == "waiting_fill" && requested == "submitted")
        MLOG_DEBUG(lg(), "update_trade_state: blocked state regression for {} ({} -> {})", id8, current, requested);
      else
        MLOG_WARNING(lg(), "update_trade_state: blocked state regression for {} ({} -> {})", id8, current,
                     requested);
      return;
    }
    std::string set_sql;
    Params values;
    _build_change("update_trade_state", requested, row["reject_reason"], fields, set_sql, values);
    // Goes last because the WHERE placeholder follows all those of the SET list.
    values.emplace_back(signal_id);
    // Must be read before the UPDATE, as _counts_follow is given the total from before the write.
    const std::int64_t before = _total_changes();
    int changed = _run("UPDATE trade_log SET " + set_sql + " WHERE signal_id = ?", values, false).changes;
    _counts_follow(before, changed, current, requested, row["created_at"]);
    if (changed == 0) MLOG_WARNING(lg(), "update_trade_state: signal_id not found during update: {}", id8);
  } catch (const DatabaseError& e) {
    MLOG_ERROR(lg(), "update_trade_state error: {}", e.what());
    throw;
  }
}

// Returns true only to the call whose UPDATE changed the row, so a caller can tie once-only work
// to it. A missing, already closed or ineligible trade gives false, as does a lost race.
bool LocalDB::close_trade_atomic(const std::string& signal_id, const Json& fields) {
  if (signal_id.empty()) throw std::invalid_argument("close_trade_atomic requires non-empty signal_id");
  const std::string id8 = text::id8(signal_id);
  std::lock_guard<std::recursive_mutex> g(_lock);
  _ensure_connection();
  auto found = _run("SELECT state, reject_reason, created_at FROM trade_log WHERE signal_id = ?", {signal_id});
  if (found.rows.empty()) {
    MLOG_WARNING(lg(), "close_trade_atomic: signal_id not found: {}", id8);
    return false;
  }
  const Json& row = found.rows.front();
  // Kept exactly as stored, because the UPDATE matches on this raw value; a lowercased copy would
  // miss a row stored in another case.
  const Json stored_state = row["state"];
  const std::string current = stored_state.is_string() ? stored_state.get<std::string>() : "";
  if (current == "closed") {
    MLOG_INFO(lg(), "close_trade_atomic: {} already closed by another thread", id8);
    return false;
  }
  if (!state_in(trade_states::CLOSE_ELIGIBLE_STATES, text::to_lower(current))) {
    MLOG_WARNING(lg(), "close_trade_atomic: refusing close for {} from unexpected state '{}'", id8, current);
    return false;
  }
  std::string set_sql;
  Params values;
  _build_change("close_trade_atomic", "closed", row["reject_reason"], fields, set_sql, values);
  values.emplace_back(signal_id);
  values.push_back(stored_state);
  const std::int64_t before = _total_changes();
  // The state test inside the UPDATE makes check and write one step: if the state has changed
  // since the SELECT, no row matches and changed is 0.
  int changed = _run("UPDATE trade_log SET " + set_sql + " WHERE signal_id = ? AND state = ?", values, false).changes;
  _counts_follow(before, changed, current, "closed", row["created_at"]);
  if (changed == 1) return true;
  MLOG_INFO(lg(), "close_trade_atomic: {} lost close race", id8);
  return false;
}

// Adds the note to a trade that is already closed and never closes one itself. True means that the
// row was written, even if it already carried the note.
bool LocalDB::mark_trade_0dte_closed_metadata(const std::string& signal_id) {
  static constexpr std::string_view NOTE = "0dte_auto_close";
  std::lock_guard<std::recursive_mutex> g(_lock);
  try {
    _ensure_connection();
    auto found =
        _run("SELECT state, exit_reason, close_initiated_by FROM trade_log WHERE signal_id = ?", {signal_id});
    if (found.rows.empty()) return false;
    const Json& row = found.rows.front();
    if (!row["state"].is_string() || row["state"].get<std::string>() != "closed") return false;
    const std::string reason = row["exit_reason"].is_string() ? row["exit_reason"].get<std::string>() : "";
    const std::string by = row["close_initiated_by"].is_string() ? row["close_initiated_by"].get<std::string>() : "";
    std::string new_reason = reason;
    // Appended once: "tp" becomes "tp|0dte_auto_close", and a second call leaves that text alone.
    // An empty reason becomes the note without a bar.
    if (reason.find(NOTE) == std::string::npos) new_reason = reason.empty() ? std::string(NOTE) : reason + "|" + std::string(NOTE);
    const std::int64_t before = _total_changes();
    // An initiator already recorded is kept; the default only fills an empty one.
    const bool written = _run("UPDATE trade_log SET exit_reason = ?, close_initiated_by = ?, updated_at = ? "
                              "WHERE signal_id = ? AND state = 'closed'",
                              {new_reason, by.empty() ? std::string("0dte_auto") : by, _utc_now_iso(), signal_id},
                              false)
                             .changes == 1;
    // No states are passed because this write leaves the state as it is.
    _counts_follow(before);
    return written;
  } catch (const DatabaseError& e) {
    MLOG_ERROR(lg(), "mark_trade_0dte_closed_metadata SQL error: {}", e.what());
    throw;
  }
}

// Safe to repeat for one signal_id: a second call returns the existing row's id and ignores the
// new data.
std::int64_t LocalDB::create_trade(const std::string& signal_id, const Json& signal_data,
                                   const std::string& settings_snapshot) {
  if (signal_id.empty()) throw std::invalid_argument("create_trade requires non-empty signal_id");
  const std::string now = _utc_now_iso();
  Json created_at = canonical_time(field_or_null(signal_data, "created_at_utc"));
  // canonical_time hands back text it cannot parse, so the value is parsed again here and anything
  // that is not an instant gives way to the current time.
  if (!created_at.is_string() || created_at.get<std::string>().empty() ||
      !timeutil::parse_iso(created_at.get<std::string>()))
    created_at = now;
  Json quantity = field_or_null(signal_data, "_quantity");
  // Only a missing or null quantity becomes 1; an explicit 0 is stored as given.
  if (quantity.is_null()) quantity = 1;

  std::lock_guard<std::recursive_mutex> g(_lock);
  try {
    _ensure_connection();
    auto existing = _run("SELECT id FROM trade_log WHERE signal_id = ?", {signal_id});
    if (!existing.rows.empty()) return existing.rows.front()["id"].get<std::int64_t>();
    // A row in `received` is in neither count.
    const std::int64_t before = _total_changes();
    _run(
        "INSERT INTO trade_log (signal_id, sequence_no, strategy_id, created_at, symbol, expiry, strike, \"right\", "
        "entry_price, state, quantity_requested, settings_snapshot, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'received', ?, ?, ?)",
        {signal_id, field_or_null(signal_data, "sequence_no"), field_or_null(signal_data, "strategy_id"), created_at,
         field_or_null(signal_data, "symbol"), field_or_null(signal_data, "expiry"),
         field_or_null(signal_data, "strike"), field_or_null(signal_data, "right"),
         field_or_null(signal_data, "entry_price"), quantity, settings_snapshot, now},
        false);
    _counts_follow(before);
    // Read while the lock is held, since a later insert on the same connection would replace the
    // value.
    return _last_insert_rowid();
  } catch (const DatabaseError& e) {
    MLOG_ERROR(lg(), "create_trade SQL error: {}", e.what());
    throw;
  }
}

// Inserts a new row that starts directly in monitoring, taking its contract and prices from the
// parent. Unlike create_trade it does not look for an existing signal_id first, and the parent row
// is not touched here.
std::int64_t LocalDB::create_split_trade(const std::string& signal_id, const Json& parent_trade,
                                         std::int64_t fill_qty, const std::string& initiated_by,
                                         const std::string& parent_signal_id) {
  if (signal_id.empty()) throw std::invalid_argument("create_split_trade requires non-empty signal_id");
  if (fill_qty < 1) throw std::invalid_argument("create_split_trade requires fill_qty >= 1");
  // One clock reading serves sequence_no, both row timestamps and the fallback fill time, so they
  // agree.
  const double now_epoch = _clock.now();
  const std::string now = timeutil::iso_utc(now_epoch);
  // The default applies only when the key is absent; a null strategy_id is carried over as null.
  Json strategy = parent_trade.is_object() && parent_trade.contains("strategy_id") ? parent_trade["strategy_id"]
                                                                                    : Json("manual_split");
  Json fill_time = field_or_null(parent_trade, "fill_time");
  if (fill_time.is_null() || (fill_time.is_string() && fill_time.get<std::string>().empty())) fill_time = now;
  Json snapshot = field_or_null(parent_trade, "settings_snapshot");
  if (snapshot.is_null()) snapshot = "";
  const Json parent_id = field_or_null(parent_trade, "signal_id");

  std::lock_guard<std::recursive_mutex> g(_lock);
  try {
    _ensure_connection();
    const std::int64_t before = _total_changes();
    // fill_qty is bound twice, as filled and as requested quantity, so the split counts as
    // completely filled. sequence_no is the time in whole milliseconds: 12.3456 seconds gives
    // 12345. Parent "abc" and initiator "user" store the reason "split_from:abc:user".
    const int inserted = _run(
        "INSERT INTO trade_log (signal_id, sequence_no, strategy_id, created_at, symbol, expiry, strike, \"right\", "
        "entry_price, state, fill_price, fill_qty, fill_time, quantity_requested, reject_reason, settings_snapshot, "
        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'monitoring', ?, ?, ?, ?, ?, ?, ?)",
        {signal_id, static_cast<std::int64_t>(std::floor(now_epoch * 1000.0)), strategy, now,
         field_or_null(parent_trade, "symbol"), field_or_null(parent_trade, "expiry"),
         field_or_null(parent_trade, "strike"), field_or_null(parent_trade, "right"),
         field_or_null(parent_trade, "entry_price"), field_or_null(parent_trade, "fill_price"), fill_qty,
         canonical_time(fill_time), fill_qty, "split_from:" + parent_signal_id + ":" + initiated_by, snapshot, now},
        false).changes;
    // The old state is empty because the row did not exist before.
    _counts_follow(before, inserted, "", "monitoring", Json(now));
    std::int64_t id = _last_insert_rowid();
    MLOG_INFO(lg(), "create_split_trade: {} from parent {}, qty={}", text::id8(signal_id),
              text::id8(parent_id.is_string() ? parent_id.get<std::string>() : parent_signal_id), fill_qty);
    return id;
  } catch (const DatabaseError& e) {
    MLOG_ERROR(lg(), "create_split_trade SQL error: {}", e.what());
    throw;
  }
}

}  // namespace morvane
