// The protocol half of the signal link: messages from the service, the
// heartbeat reply and the acknowledgements with their pending list.
#include "common/text_format.h"
#include "common/value_read.h"
#include "signals/signal_validator.h"
#include "signals/ws_client.h"
#include "signals/ws_client_internal.h"
#include "signals/ws_frames.h"

namespace morvane {

namespace {

// A missing key is read as null, because indexing a const object with an absent key is not
// allowed.
std::string field_text(const Json& message, const char* key) {
  return text::py_str(message.contains(key) ? message[key] : Json(nullptr));
}

// Puts an acknowledgement back in the pending list when its posted send was
// dropped with the event loop before it ran.
struct PostedAck {
  // The posted call holds this struct through a shared pointer, so copies of the call share one
  // instance and the destructor runs once, when the last copy goes.
  std::function<void(const Json&)> requeue;
  Json message;
  bool handled = false;
  ~PostedAck() {
    if (!handled) requeue(message);
  }
};

}  // namespace

// Handles one frame on the attempt's loop. Link state changes under the lock, and the callbacks
// run after it is released, through `_guard`. An unreadable frame is skipped without ending the
// attempt.
void WebSocketClient::_handle_message(Attempt& a, const std::string& text) {
  std::optional<Json> frame = read_server_frame(text, _lg);
  if (!frame) return;
  const Json& msg = *frame;
  const std::string type = msg.contains("type") ? value::strip(value::text_of(msg["type"])) : std::string();
  if (_lg->should_log(spdlog::level::debug)) {
    Json keys = Json::array();
    // At most 20 key names are logged, and no values.
    for (auto it = msg.begin(); it != msg.end() && keys.size() < 20; ++it) keys.push_back(it.key());
    MLOG_DEBUG(_lg, "WS message type={} keys={}", type.empty() ? std::string("unknown") : type, text::py_repr(keys));
  }

  if (type == "welcome") {
    {
      std::lock_guard<std::recursive_mutex> g(_state_lock);
      const double now = _clock.now();
      // All four times start from the same moment, so the watchdog measures the new session from
      // its welcome.
      _last_welcome_at = _last_rx_at = _last_connected_at = _last_heartbeat_at = now;
      _heartbeat_seen_this_session = false;
      _connected = true;
      _phase = "connected";
      _disconnect_notified = false;
    }
    if (on_connected) _guard("on_connected", [&] { on_connected(); });
    // Has to follow the block above, because the flush sends nothing while `_connected` is false.
    _flush_pending_acks(a);
    if (on_welcome) _guard("on_welcome", [&] { on_welcome(msg); });
  } else if (type == "signal") {
    _handle_signal(msg);
  } else if (type == "heartbeat") {
    bool connected = false;
    {
      std::lock_guard<std::recursive_mutex> g(_state_lock);
      const double now = _clock.now();
      _last_heartbeat_at = _last_rx_at = now;
      _heartbeat_seen_this_session = true;
      // A reply goes out only while this attempt is the published one and has had its welcome.
      connected = _connected && _ws == &a;
    }
    if (connected) {
      Json reply = Json::object();
      reply["type"] = "heartbeat_response";
      // The service's own `ts` goes back unchanged, or null if it sent none.
      reply["ts"] = msg.contains("ts") ? msg["ts"] : Json(nullptr);
      std::string error;
      if (!_send_text(a, reply, &error)) MLOG_DEBUG(_lg, "heartbeat_response send failed: {}", error);
    }
  } else if (type == "force_disconnect") {
    MLOG_WARNING(_lg, "Force disconnected: {}", field_text(msg, "message"));
    _mark_fatal("force_disconnect");
    if (on_force_disconnect) _guard("on_force_disconnect", [&] { on_force_disconnect(msg); });
    _close_from_handler(a);
  } else if (type == "update_required") {
    MLOG_WARNING(_lg, "Update required: min version {}", field_text(msg, "min_version"));
    _mark_fatal("update_required");
    if (on_update_required) _guard("on_update_required", [&] { on_update_required(msg); });
    _close_from_handler(a);
  } else if (type == "server_shutdown") {
    MLOG_INFO(_lg, "Server shutdown notice received — reconnect will occur automatically");
    // Just a flag in the result: the socket stays open until something else ends it, and finish
    // leaves the flag as it is.
    a.result.shutdown_notice = true;
  } else if (type == "strategies_updated") {
    MLOG_INFO(_lg, "Server confirmed strategy selection: {}", field_text(msg, "selected_strategies"));
    if (on_strategies_updated) _guard("on_strategies_updated", [&] { on_strategies_updated(msg); });
  } else if (type == "error") {
    MLOG_ERROR(_lg, "Server error: {}", field_text(msg, "message"));
    if (on_error) _guard("on_error", [&] { on_error(msg); });
  } else {
    MLOG_DEBUG(_lg, "Unknown message type: {}", type);
  }
}

// Takes a signal from the raw message to on_signal. One without an id is dropped, since it could
// be neither checked for duplicates nor acknowledged by id.
void WebSocketClient::_handle_signal(const Json& message) {
  // Unwrapped here and nowhere else: the id checked for duplicates is the id
  // of the object that is validated and executed.
  Json signal = normalize_signal_payload(message);
  const std::string id = signal.contains("signal_id") ? value::strip(value::text_of(signal["signal_id"])) : "";
  if (id.empty()) {
    MLOG_WARNING(_lg, "Received signal message without signal_id — ignoring");
    return;
  }
  if (_dedup.is_duplicate(id)) {
    MLOG_DEBUG(_lg, "Duplicate signal {} — skipping", text::id8(id));
    return;
  }
  const double now = _clock.now();
  signal["_received_at_local"] = now;
  {
    std::lock_guard<std::recursive_mutex> g(_state_lock);
    // The next connection names this id to the service. It is set before on_signal runs, so it
    // holds whatever the handler does.
    _last_signal_id = id;
    _last_signal_at = now;
  }
  MLOG_INFO(_lg, "Signal received: id={} symbol={} strike={} right={} entry={}", text::id8(id),
            field_text(signal, "symbol"), field_text(signal, "strike"), field_text(signal, "right"),
            field_text(signal, "entry_price"));
  if (on_signal) _guard("on_signal", [&] { on_signal(signal); });
}

// Ends the link after a message that forbids going on. The disconnected transition is made right
// away instead of when the socket is gone, and is skipped if no welcome had come.
void WebSocketClient::_close_from_handler(Attempt& a) {
  bool was_connected = false;
  {
    std::lock_guard<std::recursive_mutex> g(_state_lock);
    was_connected = _connected;
  }
  _close_socket(a);
  if (was_connected) _transition_to_disconnected(*a.run, "socket_closed");
}

// Takes just `_ack_lock`, and may be called with the state lock held; code holding `_ack_lock`
// must not take the state lock in turn. Signal id and status together identify an entry: a second
// "received" for one signal is ignored even if its other fields differ, while a "filled" for it is
// kept.
void WebSocketClient::_queue_ack(const Json& message) {
  std::lock_guard<std::mutex> g(_ack_lock);
  const std::string id = value::text_of(message.value("signal_id", Json("")));
  const std::string status = value::text_of(message.value("status", Json("")));
  for (const auto& m : _pending_acks) {
    if (value::text_of(m.value("signal_id", Json(""))) == id && value::text_of(m.value("status", Json(""))) == status)
      return;
  }
  _pending_acks.push_back(message);
  if (_pending_acks.size() > static_cast<std::size_t>(MAX_PENDING_ACKS)) {
    // With one entry over the limit, `dropped` is 1 and the entry at the front, the oldest, goes.
    const std::size_t dropped = _pending_acks.size() - MAX_PENDING_ACKS;
    _pending_acks.erase(_pending_acks.begin(), _pending_acks.begin() + static_cast<std::ptrdiff_t>(dropped));
    MLOG_WARNING(_lg, "ACK queue truncated; dropped {} oldest ACK(s)", dropped);
  }
}

std::vector<Json> WebSocketClient::snapshot_pending_acks() const {
  std::lock_guard<std::mutex> g(_ack_lock);
  return _pending_acks;
}

// Does not throw: a failure is logged at debug level. A blank id is ignored.
void WebSocketClient::send_ack(const std::string& signal_id, const std::string& status, const Json& extra) {
  try {
    const std::string id = value::strip(signal_id);
    if (id.empty()) return;
    Json msg = Json::object();
    msg["type"] = "ack";
    msg["signal_id"] = id;
    msg["status"] = status;
    // Copied last, so a key in `extra` named like a fixed field replaces that field.
    if (extra.is_object())
      for (auto it = extra.begin(); it != extra.end(); ++it) msg[it.key()] = it.value();
    _post_ack(msg, text::id8(id));
  } catch (...) {
    MLOG_DEBUG(_lg, "send_ack failed for {}: {}", text::id8(signal_id), log::current_exception_text());
  }
}

// Sends over the open link or keeps the acknowledgement for the next welcome. The state lock is
// held from the check through the post, so the loop cannot be replaced in between.
void WebSocketClient::_post_ack(const Json& message, const std::string& short_id) {
  std::lock_guard<std::recursive_mutex> g(_state_lock);
  if (!(_ws && _connected && _loop)) {
    MLOG_DEBUG(_lg, "Cannot send ack for {} — not connected, queueing", short_id);
    _queue_ack(message);
    return;
  }
  // The run is captured, not the attempt: the attempt lives on the loop thread's stack and may be
  // gone when the call runs, so it is looked up then.
  std::shared_ptr<Run> run = _run;
  auto posted = std::make_shared<PostedAck>();
  posted->requeue = [this](const Json& m) { _queue_ack(m); };
  posted->message = message;
  _loop->post([this, run, posted, short_id] {
    Attempt* a = run->attempt;
    bool connected = false;
    {
      std::lock_guard<std::recursive_mutex> lk(_state_lock);
      // From here on the call itself puts a failed message back, and the destructor must not do it
      // as well.
      posted->handled = true;
      connected = _connected && a && _ws == a;
    }
    std::string error = "not connected";
    if (connected && _send_text(*a, posted->message, &error)) return;
    MLOG_DEBUG(_lg, "ACK send completion failed for {}: {}", short_id, error);
    _queue_ack(posted->message);
  });
}

// The list is swapped out first because `_queue_ack` takes the same lock, which is not recursive,
// and sending should not hold it.
void WebSocketClient::_flush_pending_acks(Attempt& a) {
  std::vector<Json> batch;
  {
    std::lock_guard<std::mutex> g(_ack_lock);
    batch.swap(_pending_acks);
  }
  if (batch.empty()) return;
  MLOG_INFO(_lg, "Flushing {} pending ACK(s) after reconnect", batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    bool up = false;
    {
      std::lock_guard<std::recursive_mutex> g(_state_lock);
      up = _ws == &a && _connected;
    }
    if (!up || !_live(*a.run)) {
      // Example: with five entries and the link lost at index 2, entries 2, 3 and 4 go back to the
      // list.
      for (std::size_t j = i; j < batch.size(); ++j) _queue_ack(batch[j]);
      return;
    }
    std::string error;
    if (!_send_text(a, batch[i], &error)) {
      MLOG_WARNING(_lg, "Flush ACK failed for {}: {}",
                   text::id8(value::text_of(batch[i].value("signal_id", Json("")))), error);
      // One failed send does not stop the batch; the next pass checks whether the link is still
      // up.
      _queue_ack(batch[i]);
    }
  }
}

// Blocks for up to `budget_seconds` and returns how many messages were sent, or 0 at once without
// a welcomed link. It must not be called on the ws-client thread, which would then wait for a call
// that only it can run.
int WebSocketClient::send_over_open_socket(const std::vector<Json>& messages, double budget_seconds) {
  struct Outcome {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int sent = 0;
  };
  // Shared ownership lets the posted call write its outcome even after a caller that timed out has
  // left.
  auto out = std::make_shared<Outcome>();
  {
    std::lock_guard<std::recursive_mutex> g(_state_lock);
    if (!(_ws && _connected && _loop)) return 0;
    _loop->post([this, run = _run, out, messages] {
      int sent = 0;
      Attempt* a = run->attempt;
      for (const auto& m : messages) {
        bool up = false;
        {
          std::lock_guard<std::recursive_mutex> lk(_state_lock);
          up = a && _ws == a && _connected;
        }
        if (!up) break;
        std::string error;
        if (_send_text(*a, m, &error)) ++sent;
      }
      {
        std::lock_guard<std::mutex> lk(out->m);
        out->done = true;
        out->sent = sent;
      }
      out->cv.notify_all();
    });
  }
  // The state lock is released by now; the posted call needs it, so waiting with it held would
  // block both. After a timeout the result is 0, although the messages may still go out later.
  std::unique_lock<std::mutex> lk(out->m);
  system_clock().wait_for(lk, out->cv, budget_seconds, [&] { return out->done; });
  return out->sent;
}

}  // namespace morvane
