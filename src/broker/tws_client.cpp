/*
 * Talks to the gateway over a non-blocking loopback socket and keeps records of trades,
 * executions, positions and tickers. Requests pass through _send into a paced queue; _pump reads
 * frames, _handle_payload decodes them, and _dispatch updates the records and completes the
 * _pending entry that a blocking _request waits on. The thread that called connect owns the socket
 * and does the sending and pumping, while the records are guarded by _m and can be read from other
 * threads. Events are emitted with _m released, so a handler can call back into the client. After
 * connect the owner has to keep calling run for messages to be handled.
 */
#include "broker/tws_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "broker/errors.h"
#include "common/logging.h"
#include "common/text_format.h"

namespace morvane::broker {

using namespace wire;

namespace {

auto& logger() {
  static auto lg = log::get("broker.tws_client");
  return lg;
}

inline constexpr int OUT_OF_DATE = 503;
inline constexpr const char* OUT_OF_DATE_TEXT = "The TWS is out of date and must be upgraded.";
inline constexpr int BAD_LENGTH = 507;
inline constexpr const char* BAD_LENGTH_TEXT = "Bad Message Length";
// Reads of the day's executions a connect makes before it gives up.
inline constexpr int START_UP_EXECUTION_TRIES = 3;
inline constexpr const char* WRONG_THREAD_TEXT = "Called from a thread that does not own the broker connection";

// The protocol is plain text and moves money: only this machine's gateway.
bool loopback_address(const std::string& host, in_addr& out) {
  // inet_pton reads numeric addresses only, so the one host name accepted is replaced by hand; any
  // other name fails here without a lookup.
  std::string h = host == "localhost" ? "127.0.0.1" : host;
  if (::inet_pton(AF_INET, h.c_str(), &out) != 1) return false;
  // Every address whose first octet is 127 passes. inet_pton leaves network byte order, so ntohl
  // must come before the shift.
  return (ntohl(out.s_addr) >> 24) == 127;
}

Status not_connected() { return Status::failure(err::NOT_CONNECTED, err::NOT_CONNECTED_TEXT); }

// Builds the refusal in whichever result type the caller returns. It is logged as well because
// void callers such as cancel_market_data drop the result.
template <class T>
Result<T> wrong_thread() {
  MLOG_ERROR(logger(), "{}", WRONG_THREAD_TEXT);
  return Result<T>::failure(0, WRONG_THREAD_TEXT);
}

}  // namespace

// The wake-up descriptor belongs to the client, not to one connection, so it outlives reconnects.
// It is non-blocking so that neither wake nor _take_wake can stall its thread.
TwsClient::TwsClient(Clock& clock) : _clock(clock), _wake_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (_wake_fd < 0) MLOG_WARNING(logger(), "No wake-up descriptor ({}): run() ends only on its time", errno);
}

// Closes the descriptors directly, without the thread check of disconnect and without emitting a
// loss event.
TwsClient::~TwsClient() {
  _close_socket();
  if (_wake_fd >= 0) ::close(_wake_fd);
}

// Meant for threads other than the owner: it takes no lock and only adds one to the descriptor's
// counter, which makes the poll in _pump return. Several calls before the owner looks add up and
// are taken as one wake-up.
void TwsClient::wake() {
  if (_wake_fd < 0) return;
  const std::uint64_t one = 1;
  // A full counter still reads as pending: nothing to do on EAGAIN.
  [[maybe_unused]] ssize_t n = ::write(_wake_fd, &one, sizeof one);
}

bool TwsClient::_take_wake() {
  if (_wake_fd < 0) return false;
  std::uint64_t count = 0;
  // Reading an eventfd returns the whole count and sets it back to zero, so one read clears
  // however many wakes came in.
  return ::read(_wake_fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

// Ownership is given by connect and stays with that thread after a disconnect, until another
// connect moves it.
bool TwsClient::_owned_here() const { return std::this_thread::get_id() == _owner; }

// Clears what belonged to the previous connection. _next_req_id is left alone, so a new connection
// does not start again with request ids the old one used; _next_id goes to zero so that the
// gateway's own number sets it afresh.
void TwsClient::_reset_state() {
  std::lock_guard<std::mutex> g(_m);
  _connected = false;
  _accounts.clear();
  _rec = ClientRecords{};
  _lines.clear();
  _pending.clear();
  _abandoned.clear();
  _summary_req = -1;
  _next_id = 0;
}

// Calling it again does no more, since _fd is -1 by then. Unsent bytes are dropped too: the tail
// of a frame left in _out would otherwise be the first thing the next connection sends. The
// records stay readable until the next connect.
void TwsClient::_close_socket() {
  if (_fd >= 0) ::close(_fd);
  _fd = -1;
  _out.clear();
  _queue.clear();
  _sent_times.clear();
}

// Runs the whole handshake on the calling thread: socket, greeting, version check, StartApi, then
// the start-up reads, all against one deadline. _connected turns true only at the end, so public
// requests made by a handler during the handshake are still refused.
Status TwsClient::connect(const std::string& host, int port, int client_id, double timeout) {
  if (is_connected()) return Status::failure(0, "Already connected");
  _close_socket();
  _reset_state();
  _owner = std::this_thread::get_id();
  _reader = FrameReader();
  _version = 0;
  _lost_reported = false;
  _got_next_id = _got_accounts = false;
  _refusal.reset();
  {
    std::lock_guard<std::mutex> g(_m);
    _client_id = client_id;
  }
  auto refused = [&] {
    _close_socket();
    return Status::failure(err::CONNECT_FAIL, err::CONNECT_FAIL_TEXT);
  };
  in_addr addr{};
  if (!loopback_address(host, addr) || port <= 0 || port > 65535) {
    MLOG_WARNING(logger(), "Refused to connect to {}:{}: the gateway must be on this machine", host, port);
    return Status::failure(err::CONNECT_FAIL, err::CONNECT_FAIL_TEXT);
  }
  std::string timeout_text = "Timed out connecting to " + host + ":" + std::to_string(port);
  double deadline = _clock.monotonic() + std::max(0.0, timeout);

  _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (_fd < 0) return refused();
  // Without TCP_NODELAY a short message such as an order could be held back by the kernel to be
  // joined with later data.
  int one = 1;
  ::setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(_fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr = addr;
  if (::connect(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // On a non-blocking socket EINPROGRESS is the normal answer: the attempt goes on in the
    // background and the loop below waits for its end.
    if (errno != EINPROGRESS) return refused();
    while (true) {
      double left = deadline - _clock.monotonic();
      if (left <= 0) {
        _close_socket();
        return Status::failure(0, timeout_text);
      }
      pollfd p{_fd, POLLOUT, 0};
      // Waits in slices of at most 0.05 seconds, so that the deadline is measured again on the
      // injected clock. An interrupted or empty poll just goes round once more.
      int r = ::poll(&p, 1, _clock.real_wait_ms(std::min(left, 0.05)));
      if (r < 0 && errno != EINTR) return refused();
      if (r > 0) break;
    }
    // A writable socket says only that the attempt has ended. SO_ERROR tells whether it ended in a
    // connection.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(_fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) return refused();
  }

  // While this is set, _dispatch turns a client-id-in-use error into _refusal, which ends the wait
  // for the start-up messages.
  _opening = true;
  // The greeting goes straight into _out: it is not a request encoded for an agreed version, so it
  // bypasses _queue and is not counted by the pacing window.
  _out = encode_client_hello({MIN_SERVER_VERSION, TARGET_SERVER_VERSION, ""});
  auto remaining = [&] { return std::max(0.0, deadline - _clock.monotonic()); };
  // The common way out of a half-open connection. _connected has not been set yet, so the caller
  // learns of the failure from the status alone and no on_connection_lost is emitted. It locks _m,
  // so it must be called with the mutex released.
  auto fail = [&](Status st) {
    _opening = false;
    _close_socket();
    std::lock_guard<std::mutex> g(_m);
    _connected = false;
    _pending.clear();
    return st;
  };
  // The server's first frame: its version and connection time.
  std::optional<std::string> first;
  // This loop stands in for _pump, which would decode the frame as an ordinary server message; the
  // greeting has its own format and has to be read before _version is known.
  while (!first) {
    _flush_out();
    first = _reader.next();
    if (first) break;
    // _flush_out may itself have lost the connection, which shows as a negative _fd.
    if (_reader.failed() || _fd < 0) return fail(Status::failure(err::CONNECT_FAIL, err::CONNECT_FAIL_TEXT));
    double left = remaining();
    if (left <= 0) return fail(Status::failure(0, timeout_text));
    pollfd p{_fd, static_cast<short>(POLLIN | (_out.empty() ? 0 : POLLOUT)), 0};
    ::poll(&p, 1, _clock.real_wait_ms(std::min(left, 0.05)));
    if (!_read_socket()) return fail(Status::failure(err::CONNECT_FAIL, err::CONNECT_FAIL_TEXT));
  }
  try {
    _version = decode_server_hello(*first).version;
  } catch (const DecodeError&) {
    MLOG_WARNING(logger(), "The gateway's first frame is not a greeting");
    return fail(Status::failure(err::CONNECT_FAIL, err::CONNECT_FAIL_TEXT));
  }
  // All later encoding and decoding depends on _version, so an answer outside the range offered in
  // the greeting ends the attempt here.
  if (_version < MIN_SERVER_VERSION) return fail(Status::failure(OUT_OF_DATE, OUT_OF_DATE_TEXT));
  if (_version > TARGET_SERVER_VERSION) {
    MLOG_WARNING(logger(), "The gateway answered version {}, above the {} asked for", _version, TARGET_SERVER_VERSION);
    return fail(Status::failure(err::CONNECT_FAIL, err::CONNECT_FAIL_TEXT));
  }
  _send(StartApi{client_id, ""});
  // Both messages are needed before the client can be used: the next valid id to number orders,
  // and the list of accounts.
  bool started = _pump(remaining(), [&] { return _refusal || _fd < 0 || (_got_next_id && _got_accounts); });
  // The refusal is tested before the socket, so a gateway that refuses and then closes is reported
  // with its own error and not as a plain connection failure.
  if (_refusal) return fail(Status::failure(*_refusal));
  if (_fd < 0) return fail(Status::failure(err::CONNECT_FAIL, err::CONNECT_FAIL_TEXT));
  if (!started) return fail(Status::failure(0, timeout_text));

  // The start-up reads: positions, this client id's working orders and its executions.
  int exec_req = 0;
  // Each attempt gets a fresh request id, so late messages of a failed read cannot mix with the
  // new one. The entry has to be in _pending before answers are pumped, because _dispatch drops
  // executions whose id it does not find there.
  auto ask_executions = [&] {
    exec_req = _new_request_id();
    {
      std::lock_guard<std::mutex> g(_m);
      _pending[exec_req] = {};
    }
    ReqExecutions re;
    re.req_id = exec_req;
    re.filter.client_id = client_id;
    _send(re);
  };
  {
    std::lock_guard<std::mutex> g(_m);
    // Position and open-order messages carry no request id, so their reads wait under fixed keys.
    // While the positions entry is unfinished, _dispatch also holds back on_position events.
    _pending[POSITIONS_KEY] = {};
    _pending[OPEN_ORDERS_KEY] = {};
  }
  _send(ReqPositions{});
  _send(ReqOpenOrders{});
  ask_executions();
  // Locks _m itself, which works because _pump calls its test with the mutex released.
  auto all_done = [&] {
    std::lock_guard<std::mutex> g(_m);
    for (int k : {POSITIONS_KEY, OPEN_ORDERS_KEY, exec_req})
      if (!_pending[k].done) return false;
    return true;
  };
  // A connection that missed its executions would take an order that filled
  // while it was away for one still working: the read is asked again, and a
  // connection that cannot read them is no connection.
  for (int tries = 1;; ++tries) {
    bool read = _pump(remaining(), [&] { return _fd < 0 || all_done(); });
    if (_fd < 0) return fail(Status::failure(err::CONNECT_FAIL, err::CONNECT_FAIL_TEXT));
    if (!read) return fail(Status::failure(0, timeout_text));
    std::optional<BrokerError> failed;
    {
      std::lock_guard<std::mutex> g(_m);
      failed = _pending[exec_req].error;
      if (failed) _pending.erase(exec_req);
    }
    if (!failed) break;
    MLOG_WARNING(logger(), "Start-up executions read failed [{}]: {} (attempt {} of {})", failed->code, failed->text,
                 tries, START_UP_EXECUTION_TRIES);
    // With a limit of 3, failures 1 and 2 ask again and failure 3 ends connect with the gateway's
    // own error. The deadline is not extended between attempts.
    if (tries >= START_UP_EXECUTION_TRIES) return fail(Status::failure(*failed));
    ask_executions();
  }
  {
    std::lock_guard<std::mutex> g(_m);
    _pending.erase(POSITIONS_KEY);
    _pending.erase(OPEN_ORDERS_KEY);
    // The executions were only gathered until now. They are merged after the open orders have been
    // read, so that each can be added to the fills of its trade. An execution whose order has no
    // trade is still recorded. No on_execution event goes out for them.
    Pending execs = std::move(_pending[exec_req]);
    _pending.erase(exec_req);
    for (const auto& e : execs.executions) {
      if (!_rec.store_execution(e)) continue;
      auto it = _rec.trades.find(e.order_id);
      if (it != _rec.trades.end()) it->second->update([&](TradeView& v) { record_execution(v.fills, e); });
    }
    // Set under the same lock as the merge, so a thread that sees the client connected also sees
    // the start-up executions.
    _connected = true;
  }
  _opening = false;
  MLOG_INFO(logger(), "Connected to the gateway at {}:{} as client {} (server version {})", host, port, client_id,
            _version);
  return Status::success({});
}

// The thread check matters only while a socket is open. A requested end emits no
// on_connection_lost, unlike _lose_connection.
void TwsClient::disconnect() {
  if (_fd >= 0 && !_owned_here()) {
    MLOG_ERROR(logger(), "{}", WRONG_THREAD_TEXT);
    return;
  }
  bool was;
  {
    std::lock_guard<std::mutex> g(_m);
    was = _connected;
    _connected = false;
  }
  _close_socket();
  if (was) MLOG_INFO(logger(), "Disconnected from the gateway");
}

bool TwsClient::is_connected() const {
  std::lock_guard<std::mutex> g(_m);
  return _connected;
}

int TwsClient::client_id() const {
  std::lock_guard<std::mutex> g(_m);
  return _client_id;
}

// Gives 0 until connect has fully succeeded, even though _version is already in use during the
// handshake.
int TwsClient::server_version() const { return is_connected() ? _version : 0; }

// Handles messages for the given time or until a wake-up, and returns how many frames arrived,
// counting those that were skipped. A result of 0 therefore means that the gateway said nothing.
int TwsClient::run(double seconds) {
  if (!_owned_here()) {
    if (_fd >= 0) MLOG_ERROR(logger(), "{}", WRONG_THREAD_TEXT);
    if (_fd >= 0) return 0;
    // With no socket open, a thread that is not the owner sleeps the time out, so a loop around
    // run does not spin.
    _clock.sleep_for(std::max(0.0, seconds));
    return 0;
  }
  // A wake-up taken during a blocking request: the work it asked for waits.
  if (_wake_held) seconds = 0.0;
  _wake_held = false;
  const int before = _processed;
  _pump(seconds, [] { return false; }, true);
  return _processed - before;
}

// --- Socket ---------------------------------------------------------------------

void TwsClient::_send(const Request& request) {
  // Returning from here means queued, not delivered: a frame over the pace leaves in a later
  // _pump, and a failed write shows up as a lost connection.
  _queue.push_back(frame(encode_request(request, _version)));
  _flush_out();
}

// Works in two stages: whole frames move from _queue to _out as the pacing allows, then _out is
// written as far as the socket accepts it.
void TwsClient::_flush_out() {
  if (_fd < 0) return;
  double now = _clock.monotonic();
  while (!_sent_times.empty() && now - _sent_times.front() >= 1.0) _sent_times.pop_front();
  // _sent_times has one entry for each frame released within the last second, which makes the
  // window slide. If the limit were 2 and frames had left at 0.0 and 0.4, the third could go at
  // 1.0 and the fourth at 1.4.
  while (!_queue.empty() && static_cast<int>(_sent_times.size()) < MAX_MESSAGES_PER_SECOND) {
    _out += _queue.front();
    _queue.pop_front();
    _sent_times.push_back(now);
  }
  while (!_out.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the process.
    ssize_t n = ::send(_fd, _out.data(), _out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      // The socket may take only part of the data. Cutting off just what was written keeps the
      // rest of the frame at the front for the next try.
      _out.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    // A full socket buffer is no failure: the bytes stay in _out, and _pump polls for writability
    // as long as it is not empty.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    _lose_connection(true);
    return;
  }
}

// False means there is no usable connection any more. Bytes received before the close are already
// in _reader by then, so callers drain it before they report the loss.
bool TwsClient::_read_socket() {
  if (_fd < 0) return false;
  char buf[65536];
  while (true) {
    ssize_t n = ::recv(_fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      _reader.feed(buf, static_cast<std::size_t>(n));
      // A read that does not fill the buffer has most likely emptied the socket, so a further recv
      // is saved; the next poll reports whatever comes later.
      if (static_cast<std::size_t>(n) < sizeof buf) return true;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    return false;  // closed by the peer, or failed
  }
}

// The event goes out at most once per connection, and only if connect had completed. The flag is
// cleared and the socket closed before the event, so a handler that asks is_connected gets false.
void TwsClient::_lose_connection(bool notify) {
  bool was;
  {
    std::lock_guard<std::mutex> g(_m);
    was = _connected;
    _connected = false;
  }
  _close_socket();
  if (was && notify && !_lost_reported) {
    _lost_reported = true;
    MLOG_WARNING(logger(), "The connection to the gateway was lost");
    on_connection_lost.emit();
  }
}

// The loop behind run, connect and _request: send, handle, test, wait. It returns true only if
// done() held, and false at the deadline, on a lost connection or, with end_on_wake, on a wake-up.
// The test comes before the deadline check, so a zero wait still sees what had already arrived.
bool TwsClient::_pump(double seconds, const std::function<bool()>& done, bool end_on_wake) {
  double deadline = _clock.monotonic() + std::max(0.0, seconds);
  // At least one look at the socket, even for run(0).
  if (_fd >= 0 && !_read_socket()) {
    while (auto payload = _reader.next()) _handle_payload(*payload);
    _lose_connection(true);
  }
  while (true) {
    _flush_out();
    while (auto payload = _reader.next()) _handle_payload(*payload);
    if (_reader.failed() && _fd >= 0) {
      // A malformed payload costs one message, but a frame over the limit ends the connection. The
      // error has id -1 because it belongs to no request.
      MLOG_WARNING(logger(), "The gateway sent a frame longer than the protocol allows");
      on_error.emit(BrokerError{-1, BAD_LENGTH, BAD_LENGTH_TEXT, std::nullopt});
      _lose_connection(true);
    }
    // Runs after all waiting frames are handled, so a burst of ticks leads to one event with the
    // changed tickers and not to one event per tick.
    _flush_tickers();
    if (done()) return true;
    if (_fd < 0) {
      // Nothing more can arrive; a request waits out nothing.
      return false;
    }
    double now = _clock.monotonic();
    if (now >= deadline) return false;
    double wait = std::min(deadline - now, 0.05);
    // Sends held for the pacing window: the window is measured on the
    // injected clock, so that is where this wait goes (the socket is looked
    // at between slices).
    bool held = !_queue.empty() && !_sent_times.empty();
    // The wake-up descriptor beside the socket: the owner's thread is wanted
    // for other work. A blocking request takes the wake-up and goes on; it is
    // held for the next run(), which then only looks, so a caller that pumps
    // after its request (a settle) does not sit on the work it asked for.
    pollfd p[2] = {{_fd, static_cast<short>(POLLIN | (_out.empty() ? 0 : POLLOUT)), 0}, {_wake_fd, POLLIN, 0}};
    // While sends are held the poll only looks, because the wait is then done by _wait_on_clock.
    // If there is no wake-up descriptor, the second entry is left out and its revents stay zero.
    int r = ::poll(p, _wake_fd >= 0 ? 2 : 1, held ? 0 : _clock.real_wait_ms(wait));
    if (r > 0 && (p[1].revents & POLLIN) && _wake_fd >= 0) {
      // The counter has to be read here: a descriptor left readable would make every following
      // poll return at once.
      _take_wake();
      if (end_on_wake) {
        // Whatever came with the wake-up is handled before the thread goes.
        const bool open = p[0].revents == 0 || _read_socket();
        while (auto payload = _reader.next()) _handle_payload(*payload);
        _flush_tickers();
        if (!open) _lose_connection(true);
        return false;
      }
      _wake_held = true;
      if (p[0].revents == 0) continue;
    }
    if (r > 0 && p[0].revents != 0 && !_read_socket()) {
      // Take what came before the close, then report the loss.
      while (auto payload = _reader.next()) _handle_payload(*payload);
      _flush_tickers();
      _lose_connection(true);
    } else if (r == 0 && held) {
      // Sleeps until the oldest send leaves the window, but no longer than the slice. With the
      // oldest at 10.0 and now at 10.97 that is 0.03 seconds instead of 0.05. The floor of 0.001
      // keeps the loop from waiting for nothing.
      _wait_on_clock(std::min(wait, std::max(0.001, _sent_times.front() + 1.0 - now)));
    }
  }
}

// The mutex and condition variable are there only because wait_for takes them. Nobody notifies and
// the test stays false, so the wait is left to run its time on the injected clock.
void TwsClient::_wait_on_clock(double seconds) {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(m);
  _clock.wait_for(lock, cv, seconds, [] { return false; });
}

void TwsClient::_handle_payload(const std::string& payload) {
  // Even a frame skipped below shows the gateway is talking.
  ++_processed;
  ServerMessage m;
  // Framing has already marked off this payload, so one that cannot be decoded is dropped without
  // disturbing the ones behind it.
  try {
    m = decode_server_message(payload, _version);
  } catch (const UnknownMessage& e) {
    MLOG_DEBUG(logger(), "Skipped a message of unknown id {}", e.id);
    return;
  } catch (const DecodeError&) {
    MLOG_WARNING(logger(), "Skipped a malformed message (id {})", peek_message_id(payload));
    return;
  }
  _dispatch(m);
}

// --- Messages -------------------------------------------------------------------

TradePtr TwsClient::_trade_for(int order_id) const {
  // The lock is released on return; the shared pointer keeps the trade alive while the caller
  // updates it without holding _m.
  std::lock_guard<std::mutex> g(_m);
  return _rec.trade(order_id);
}

void TwsClient::_store_account_value(const AccountValue& value) {
  std::lock_guard<std::mutex> g(_m);
  _rec.store_account_value(value);
}

// An execution that the records turn down leaves neither a fill nor an event. on_execution can
// carry a null trade, when the order is not among the known trades, so handlers have to allow for
// that.
void TwsClient::_store_execution(const Execution& e, bool notify) {
  TradePtr t;
  {
    std::lock_guard<std::mutex> g(_m);
    if (!_rec.store_execution(e)) return;
    auto it = _rec.trades.find(e.order_id);
    if (it != _rec.trades.end()) t = it->second;
  }
  if (t) t->update([&](TradeView& v) { record_execution(v.fills, e); });
  if (notify) on_execution.emit(t, e);
}

// The report names only the execution, so the order is found through the recorded execution. Each
// copy held by the client has to be changed: the record, unfinished reads, and the fills of the
// trade.
void TwsClient::_apply_commission(const CommissionReport& report) {
  // Only the execution's own order holds it among its fills.
  TradePtr trade;
  {
    std::lock_guard<std::mutex> g(_m);
    if (Execution* e = _rec.execution(report.exec_id)) {
      e->commission = report.commission;
      trade = _rec.trade(e->order_id);
    }
    // A report can arrive while an executions read is still gathering. Without this loop the
    // copies in that read would reach the caller without their commission.
    for (auto& [id, p] : _pending)
      for (auto& e : p.executions)
        if (e.exec_id == report.exec_id) e.commission = report.commission;
  }
  if (trade)
    trade->update([&](TradeView& v) {
      for (auto& f : v.fills)
        if (f.exec_id == report.exec_id) f.commission = report.commission;
    });
}

// Finds the ticker in two steps, from request id to contract id to line. Ticks that are still on
// their way after a cancel find no entry and are dropped.
void TwsClient::_tick(int req_id, const std::function<void(Ticker&)>& change) {
  TickerPtr line;
  long con_id = 0;
  {
    std::lock_guard<std::mutex> g(_m);
    auto l = _lines.find(req_id);
    if (l == _lines.end()) return;
    con_id = l->second;
    auto it = _rec.tickers.find(con_id);
    if (it == _rec.tickers.end()) return;
    line = it->second;
    // A contract is listed once however many of its ticks arrive before the next flush.
    if (std::find(_rec.pending_tickers.begin(), _rec.pending_tickers.end(), con_id) == _rec.pending_tickers.end())
      _rec.pending_tickers.push_back(con_id);
  }
  double now = _clock.now();
  // The change runs with _m released. The time is stamped even if the change ignored the tick
  // type, so it tells when the line last received something.
  line->update([&](Ticker& t) {
    change(t);
    t.time = now;
  });
}

// Takes the batch under the lock and emits it after release; a handler that calls ticker() would
// otherwise deadlock on _m, which is not recursive.
void TwsClient::_flush_tickers() {
  std::vector<Ticker> batch;
  {
    std::lock_guard<std::mutex> g(_m);
    batch = _rec.take_pending_tickers();
  }
  if (!batch.empty()) on_pending_tickers.emit(batch);
}

// The branch is chosen at compile time for each message type, and types with an empty branch
// change nothing. Helpers such as _tick and _trade_for lock _m themselves, so they must be called
// without it.
void TwsClient::_dispatch(ServerMessage& message) {
  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, NextValidId>) {
          std::lock_guard<std::mutex> g(_m);
          // The number only rises. If local orders have moved it to 120 and the gateway reports
          // 100, it stays at 120, so an id already given out is not used twice.
          _next_id = std::max(_next_id, m.order_id);
          _got_next_id = true;
        } else if constexpr (std::is_same_v<T, ManagedAccounts>) {
          std::lock_guard<std::mutex> g(_m);
          _accounts = m.accounts;
          _got_accounts = true;
        } else if constexpr (std::is_same_v<T, ErrorMessage>) {
          BrokerError e{m.req_id, m.code, m.text, std::nullopt};
          if (_opening && m.code == err::CLIENT_ID_IN_USE) _refusal = e;
          TradePtr t;
          {
            // The id of an error may stand for a market data line, a waiting request or an order,
            // so all of these are looked up. The references are gathered under the lock and used
            // after it.
            std::lock_guard<std::mutex> g(_m);
            auto l = _lines.find(m.req_id);
            if (l != _lines.end()) {
              auto tk = _rec.tickers.find(l->second);
              if (tk != _rec.tickers.end()) e.contract = tk->second->contract();
            }
            auto p = _pending.find(m.req_id);
            if (p != _pending.end() && !p->second.done) {
              p->second.done = true;
              // For requests marked unknown_is_empty, as contract_details does, an unknown
              // contract counts as a finished answer with no results.
              if (!(p->second.unknown_is_empty && m.code == err::NO_SECURITY_DEFINITION)) p->second.error = e;
            } else if (_abandoned.count(m.req_id)) {
              _abandoned.erase(m.req_id);
            }
            auto it = _rec.trades.find(m.req_id);
            if (it != _rec.trades.end()) t = it->second;
          }
          if (t) {
            double now = _clock.now();
            t->update([&](TradeView& v) {
              // The error is only logged with the status the trade has at that moment; the status
              // itself moves with order status messages.
              v.log.push_back(TradeLogEntry{now, v.order_status.status, m.text, m.code});
            });
          }
          // Emitted for request errors too, so one failure can reach both the waiting caller and
          // the handlers.
          on_error.emit(e);
        } else if constexpr (std::is_same_v<T, CurrentTime>) {
        } else if constexpr (std::is_same_v<T, ContractData>) {
          std::lock_guard<std::mutex> g(_m);
          auto p = _pending.find(m.req_id);
          if (p != _pending.end()) p->second.details.push_back(m.details);
        } else if constexpr (std::is_same_v<T, ContractDataEnd> || std::is_same_v<T, SecDefOptParameterEnd> ||
                             std::is_same_v<T, ExecutionDataEnd> || std::is_same_v<T, AccountSummaryEnd>) {
          std::lock_guard<std::mutex> g(_m);
          if constexpr (std::is_same_v<T, AccountSummaryEnd>)
            if (m.req_id == _summary_req) _rec.account_summary_ready = true;
          // erase returns 1 if the request had been given up, so its late end is swallowed here
          // and the id forgotten.
          if (_abandoned.erase(m.req_id)) return;
          auto p = _pending.find(m.req_id);
          if (p != _pending.end()) p->second.done = true;
        } else if constexpr (std::is_same_v<T, SecDefOptParameter>) {
          std::lock_guard<std::mutex> g(_m);
          auto p = _pending.find(m.req_id);
          if (p != _pending.end()) p->second.chains.push_back(m.chain);
        } else if constexpr (std::is_same_v<T, SymbolSamples>) {
          std::lock_guard<std::mutex> g(_m);
          if (_abandoned.erase(m.req_id)) return;
          auto p = _pending.find(m.req_id);
          if (p == _pending.end()) return;
          // The whole answer comes in this one message, so it both stores the result and finishes
          // the request.
          p->second.symbols = m.descriptions;
          p->second.done = true;
        } else if constexpr (std::is_same_v<T, HistoricalData>) {
          std::lock_guard<std::mutex> g(_m);
          if (_abandoned.erase(m.req_id)) return;
          auto p = _pending.find(m.req_id);
          if (p == _pending.end()) return;
          for (const auto& hb : m.bars) p->second.bars.push_back(hb.bar);
          p->second.done = true;
        } else if constexpr (std::is_same_v<T, TickPrice>) {
          // A delayed tick type is mapped to its live counterpart, so one switch serves both. A
          // type changed by the mapping is what shows that the price is delayed.
          int type = tick::live_type(m.tick_type);
          bool delayed = type != m.tick_type;
          _tick(m.req_id, [&](Ticker& t) {
            switch (type) {
              case tick::BID:
                t.bid = m.price;
                // A price can come without a size; the last known size is then kept.
                if (has_value(m.size)) t.bid_size = m.size;
                break;
              case tick::ASK:
                t.ask = m.price;
                if (has_value(m.size)) t.ask_size = m.size;
                break;
              case tick::LAST:
                t.last = m.price;
                if (has_value(m.size)) t.last_size = m.size;
                break;
              case tick::HIGH: t.high = m.price; break;
              case tick::LOW: t.low = m.price; break;
              case tick::CLOSE: t.close = m.price; break;
              default: return;
            }
            // Only raises the type to 3. A line already marked 3 or 4 keeps its value.
            if (delayed && t.market_data_type < 3) t.market_data_type = 3;
          });
        } else if constexpr (std::is_same_v<T, TickSize>) {
          int type = tick::live_type(m.tick_type);
          _tick(m.req_id, [&](Ticker& t) {
            switch (type) {
              case tick::BID_SIZE: t.bid_size = m.size; break;
              case tick::ASK_SIZE: t.ask_size = m.size; break;
              case tick::LAST_SIZE: t.last_size = m.size; break;
              case tick::VOLUME: t.volume = m.size; break;
              case tick::OPTION_CALL_OPEN_INTEREST: t.call_open_interest = m.size; break;
              case tick::OPTION_PUT_OPEN_INTEREST: t.put_open_interest = m.size; break;
              default: break;
            }
          });
        } else if constexpr (std::is_same_v<T, TickGeneric>) {
          _tick(m.req_id, [&](Ticker& t) {
            if (m.tick_type == tick::OPTION_CALL_OPEN_INTEREST) t.call_open_interest = m.value;
            if (m.tick_type == tick::OPTION_PUT_OPEN_INTEREST) t.put_open_interest = m.value;
          });
        } else if constexpr (std::is_same_v<T, TickString>) {
        } else if constexpr (std::is_same_v<T, TickOptionComputation>) {
          // Option computations of other tick types are dropped, so they do not overwrite the
          // greeks of the model.
          if (m.tick_type != tick::MODEL_OPTION && m.tick_type != tick::DELAYED_MODEL_OPTION) return;
          _tick(m.req_id, [&](Ticker& t) { t.model_greeks = m.greeks; });
        } else if constexpr (std::is_same_v<T, TickSnapshotEnd>) {
          // The mark comes first because _tick finds the ticker through _lines; with the line
          // erased before it, the mark would be lost. The ticker itself stays until
          // cancel_market_data.
          _tick(m.req_id, [&](Ticker& t) { t.snapshot_done = true; });
          std::lock_guard<std::mutex> g(_m);
          _lines.erase(m.req_id);
        } else if constexpr (std::is_same_v<T, TickReqParams>) {
        } else if constexpr (std::is_same_v<T, MarketDataType>) {
          _tick(m.req_id, [&](Ticker& t) { t.market_data_type = m.market_data_type; });
        } else if constexpr (std::is_same_v<T, OrderStatusMessage>) {
          TradePtr t = _trade_for(m.status.order_id);
          if (!t) return;
          double now = _clock.now();
          t->update([&](TradeView& v) {
            // The log grows only if the report changed something, while on_order_status goes out
            // for each report on a known order.
            const bool changed = take_status_report(v.order_status, m.status);
            if (changed) v.log.push_back(TradeLogEntry{now, m.status.status, "", 0});
          });
          {
            std::lock_guard<std::mutex> g(_m);
            _rec.note_status(m.status.order_id, t->is_done());
          }
          on_order_status.emit(t);
        } else if constexpr (std::is_same_v<T, OpenOrder>) {
          TradePtr t = _trade_for(m.order.order_id);
          if (!t) {
            // An order not placed through this connection, such as one from the start-up read,
            // gets its trade here. The whole quantity counts as remaining until a status message
            // says otherwise.
            TradeView v;
            v.contract = m.contract;
            v.order = m.order;
            v.order_status.order_id = m.order.order_id;
            v.order_status.remaining = m.order.total_quantity;
            v.order_status.client_id = m.order.client_id;
            v.order_status.perm_id = m.order.perm_id;
            t = std::make_shared<Trade>(v);
            std::lock_guard<std::mutex> g(_m);
            _rec.add_trade(m.order.order_id, t);
          } else {
            // For a known order only the contract and the order are replaced; status, fills and
            // log are kept.
            t->update([&](TradeView& v) {
              v.contract = m.contract;
              v.order = m.order;
            });
          }
          {
            std::lock_guard<std::mutex> g(_m);
            // Ids are gathered only while an open-orders read is unfinished. An ordinary update
            // arriving meanwhile is gathered too, so request_open_orders has to remove repeats.
            auto p = _pending.find(OPEN_ORDERS_KEY);
            if (p != _pending.end() && !p->second.done) p->second.order_ids.push_back(m.order.order_id);
          }
          on_open_order.emit(t);
        } else if constexpr (std::is_same_v<T, OpenOrderEnd>) {
          std::lock_guard<std::mutex> g(_m);
          auto p = _pending.find(OPEN_ORDERS_KEY);
          if (p != _pending.end()) p->second.done = true;
        } else if constexpr (std::is_same_v<T, ExecutionData>) {
          // An id of 0 or more answers a read: the execution is left to whoever asked, and dropped
          // if nobody waits any more. A negative id marks a live fill, which is stored and
          // announced at once.
          if (m.req_id >= 0) {
            std::lock_guard<std::mutex> g(_m);
            auto p = _pending.find(m.req_id);
            if (p != _pending.end() && !p->second.done) p->second.executions.push_back(m.exec);
            return;
          }
          _store_execution(m.exec, true);
        } else if constexpr (std::is_same_v<T, CommissionReport>) {
          _apply_commission(m);
        } else if constexpr (std::is_same_v<T, PositionData>) {
          const Position& pos = m.position;
          // Quantities are floating point, so a position that nets to almost nothing counts as
          // closed and is removed from the list.
          bool flat = std::fabs(pos.position) < 1e-9;
          bool starting;
          {
            std::lock_guard<std::mutex> g(_m);
            auto it = std::find_if(_rec.positions.begin(), _rec.positions.end(), [&](const Position& p) {
              return p.account == pos.account && p.contract.con_id == pos.contract.con_id;
            });
            if (flat) {
              if (it != _rec.positions.end()) _rec.positions.erase(it);
            } else if (it != _rec.positions.end()) {
              *it = pos;
            } else {
              _rec.positions.push_back(pos);
            }
            auto p = _pending.find(POSITIONS_KEY);
            starting = p != _pending.end() && !p->second.done;
          }
          // Neither a closed position nor one from the start-up read raises an event; their effect
          // is seen through positions().
          if (!flat && !starting) on_position.emit(pos);
        } else if constexpr (std::is_same_v<T, PositionEnd>) {
          std::lock_guard<std::mutex> g(_m);
          auto p = _pending.find(POSITIONS_KEY);
          if (p != _pending.end()) p->second.done = true;
        } else if constexpr (std::is_same_v<T, AccountSummaryData>) {
          bool subscription;
          {
            std::lock_guard<std::mutex> g(_m);
            // A waiting read takes the value first and keeps it to itself. Otherwise it must
            // belong to the running subscription, and values of any other id are dropped.
            auto p = _pending.find(m.req_id);
            if (p != _pending.end() && !p->second.done) {
              p->second.values.push_back(m.value);
              return;
            }
            subscription = m.req_id == _summary_req;
          }
          if (!subscription) return;
          _store_account_value(m.value);
          on_account_value.emit(m.value);
        }
      },
      message);
}

// --- Requests -------------------------------------------------------------------

int TwsClient::_new_request_id() {
  std::lock_guard<std::mutex> g(_m);
  return _next_req_id++;
}

// The common path of the blocking reads: register an entry, send, pump until it is done, take it
// out. Other messages are handled meanwhile, so event handlers run inside this call. A key of 0
// means the new request id; a fixed key serves answers that carry no id.
Result<TwsClient::Pending> TwsClient::_request(const std::string& kind, double timeout, int key,
                                                const std::function<void(int)>& send, bool unknown_is_empty) {
  using R = Result<Pending>;
  if (!_owned_here() && _fd >= 0) return wrong_thread<Pending>();
  if (!is_connected()) return R::failure(err::NOT_CONNECTED, err::NOT_CONNECTED_TEXT);
  int req_id = _new_request_id();
  if (key == 0) key = req_id;
  {
    std::lock_guard<std::mutex> g(_m);
    Pending p;
    p.unknown_is_empty = unknown_is_empty;
    _pending[key] = std::move(p);
  }
  send(req_id);
  bool got = _pump(timeout, [&] {
    std::lock_guard<std::mutex> g(_m);
    // A lost connection ends the wait as well, so got alone does not prove that an answer came.
    return _pending[key].done || !_connected;
  });
  std::lock_guard<std::mutex> g(_m);
  Pending p = std::move(_pending[key]);
  _pending.erase(key);
  // An answer that was completed before the connection dropped is still returned as a success.
  if (!got || !p.done) {
    // Remembered so that _dispatch can swallow the end of a late answer. Fixed keys that are not
    // positive are left out, since they name no request at the gateway.
    if (key > 0) _abandoned.insert(key);
    if (!_connected) return R::failure(err::NOT_CONNECTED, err::NOT_CONNECTED_TEXT, req_id);
    return R::failure(0, "Request timed out after " + text::fixed(timeout, 1) + "s: " + kind, req_id);
  }
  if (p.error) return R::failure(*p.error);
  return R::success(std::move(p));
}

std::vector<std::string> TwsClient::managed_accounts() const {
  std::lock_guard<std::mutex> g(_m);
  return _accounts;
}

// Starts a standing subscription and returns once the request is queued. The values arrive through
// _dispatch as on_account_value events, and the summary counts as ready at its end message.
Status TwsClient::req_account_summary() {
  if (!_owned_here() && _fd >= 0) return wrong_thread<Done>();
  if (!is_connected()) return not_connected();
  int req_id = _new_request_id();
  {
    std::lock_guard<std::mutex> g(_m);
    _summary_req = req_id;
    _rec.account_summary_ready = false;
  }
  _send(ReqAccountSummary{req_id, "All", ""});
  return Status::success({});
}

void TwsClient::cancel_account_summary() {
  if (!_owned_here() && _fd >= 0) {
    wrong_thread<Done>();
    return;
  }
  int req_id;
  {
    std::lock_guard<std::mutex> g(_m);
    req_id = _summary_req;
    // The id is cleared before the cancel goes out, so values still on their way no longer match
    // the subscription and are dropped.
    _summary_req = -1;
  }
  if (req_id > 0 && is_connected()) _send(CancelAccountSummary{req_id});
}

Result<std::vector<AccountValue>> TwsClient::request_account_summary(double timeout) {
  using R = Result<std::vector<AccountValue>>;
  // Stays 0 if _request refuses before sending, in which case there is nothing to cancel.
  int sent = 0;
  auto r = _request("account_summary", timeout, 0, [&](int req_id) {
    sent = req_id;
    _send(ReqAccountSummary{req_id, "All", ""});
  });
  // A read of its own: once answered (or given up) it is cancelled.
  if (sent != 0 && is_connected()) _send(CancelAccountSummary{sent});
  if (!r.ok()) return R::failure(r.error());
  // The records are touched only after the whole read has succeeded, so a timeout leaves the old
  // values standing. No on_account_value events are emitted, since the caller gets the list.
  for (const auto& v : r.value().values) _store_account_value(v);
  {
    std::lock_guard<std::mutex> g(_m);
    _rec.account_summary_ready = true;
  }
  return R::success(r.value().values);
}

std::vector<AccountValue> TwsClient::account_summary(const std::string& account) const {
  std::lock_guard<std::mutex> g(_m);
  return _rec.account_summary(account);
}

Result<std::vector<ContractDetails>> TwsClient::contract_details(const Contract& contract, double timeout) {
  using R = Result<std::vector<ContractDetails>>;
  // The last argument makes an unknown contract a success with an empty list, so callers have to
  // test for emptiness as well as for failure.
  auto r = _request(
      "contract_details", timeout, 0,
      [&](int req_id) {
        ReqContractDetails q;
        q.req_id = req_id;
        q.contract = contract;
        _send(q);
      },
      true);
  if (!r.ok()) return R::failure(r.error());
  return R::success(r.value().details);
}

Result<std::vector<Contract>> TwsClient::qualify_contracts(const std::vector<Contract>& contracts, double timeout) {
  return qualify_by_details(*this, contracts, timeout);
}

Result<std::vector<OptionChain>> TwsClient::option_chain_params(const std::string& underlying_symbol,
                                                                const std::string& fut_fop_exchange,
                                                                const std::string& underlying_sec_type,
                                                                long underlying_con_id, double timeout) {
  using R = Result<std::vector<OptionChain>>;
  auto r = _request("option_chain_params", timeout, 0, [&](int req_id) {
    _send(ReqSecDefOptParams{req_id, underlying_symbol, fut_fop_exchange, underlying_sec_type, underlying_con_id});
  });
  if (!r.ok()) return R::failure(r.error());
  return R::success(r.value().chains);
}

Result<std::vector<ContractDescription>> TwsClient::matching_symbols(const std::string& pattern, double timeout) {
  using R = Result<std::vector<ContractDescription>>;
  auto r = _request("matching_symbols", timeout, 0, [&](int req_id) { _send(ReqMatchingSymbols{req_id, pattern}); });
  if (!r.ok()) return R::failure(r.error());
  return R::success(r.value().symbols);
}

// Sends a new order or, if the id is already known, a change to it. Success means that the order
// was queued; whether the gateway accepts it is learned from later status or error messages.
Result<TradePtr> TwsClient::place_order(const Contract& contract, const Order& order) {
  using R = Result<TradePtr>;
  if (!_owned_here() && _fd >= 0) return wrong_thread<TradePtr>();
  if (!is_connected()) return R::failure(err::NOT_CONNECTED, err::NOT_CONNECTED_TEXT);
  Order o = order;
  {
    std::lock_guard<std::mutex> g(_m);
    o.client_id = _client_id;
    if (o.order_id == 0) o.order_id = _next_id++;
    // Keeps the counter above ids chosen by the caller: with the next id at 120, an order placed
    // as 500 moves it to 501, while one placed as 90 leaves it.
    _next_id = std::max(_next_id, o.order_id + 1);
  }
  _send(PlaceOrder{contract, o});
  if (TradePtr t = _trade_for(o.order_id)) {
    t->update([&](TradeView& v) {
      long perm = v.order.perm_id;
      v.order = o;
      // The caller's copy may not know the permanent id yet, so the one already recorded is kept.
      if (o.perm_id == 0) v.order.perm_id = perm;
    });
    return R::success(t);
  }
  TradeView v;
  v.contract = contract;
  v.order = o;
  v.order_status.order_id = o.order_id;
  v.order_status.client_id = o.client_id;
  v.order_status.remaining = o.total_quantity;
  v.order_status.status = "PendingSubmit";
  v.log.push_back(TradeLogEntry{_clock.now(), "PendingSubmit", "", 0});
  // Registering after the send loses no answer: messages are handled only in _pump on this same
  // thread, so none can be dispatched between the two steps.
  auto t = std::make_shared<Trade>(v);
  std::lock_guard<std::mutex> g(_m);
  _rec.add_trade(o.order_id, t);
  return R::success(t);
}

Status TwsClient::cancel_order(const Order& order) { return cancel_order(order.order_id); }

// The cancel is sent even for an order this client has no trade for. Success means only that it
// was queued; the order can still fill before the gateway acts on it.
Status TwsClient::cancel_order(int order_id) {
  if (!_owned_here() && _fd >= 0) return wrong_thread<Done>();
  if (!is_connected()) return not_connected();
  CancelOrder c;
  c.order_id = order_id;
  _send(c);
  if (TradePtr t = _trade_for(order_id)) {
    double now = _clock.now();
    bool changed = false;
    t->update([&](TradeView& v) {
      // A finished order keeps its status, and a second cancel neither logs nor announces
      // anything. The event waits until update has returned, so it is not emitted from inside the
      // change.
      if (is_final_status(v.order_status.status) || v.order_status.status == "PendingCancel") return;
      v.order_status.status = "PendingCancel";
      v.log.push_back(TradeLogEntry{now, "PendingCancel", "", 0});
      changed = true;
    });
    if (changed) on_order_status.emit(t);
  }
  return Status::success({});
}

// The list is a snapshot, but the trades in it are shared and go on changing as messages arrive.
std::vector<TradePtr> TwsClient::trades() const {
  std::lock_guard<std::mutex> g(_m);
  return _rec.trade_list();
}

std::vector<TradePtr> TwsClient::open_trades() const {
  std::lock_guard<std::mutex> g(_m);
  return _rec.open_trade_list();
}

Result<std::vector<TradePtr>> TwsClient::request_open_orders(double timeout) {
  using R = Result<std::vector<TradePtr>>;
  {
    std::lock_guard<std::mutex> g(_m);
    // This read has one fixed key, so a second one, started for instance by a handler while the
    // first is pumping, would overwrite its entry.
    if (_pending.count(OPEN_ORDERS_KEY)) return R::failure(0, "An open-orders request is already running");
  }
  auto r = _request("req_open_orders", timeout, OPEN_ORDERS_KEY, [&](int) { _send(ReqOpenOrders{}); });
  if (!r.ok()) return R::failure(r.error());
  std::vector<TradePtr> out;
  std::set<int> seen;
  // Keeps the first appearance of each id, so the result follows the order in which the gateway
  // listed them.
  for (int id : r.value().order_ids)
    if (seen.insert(id).second)
      if (TradePtr t = _trade_for(id)) out.push_back(t);
  return R::success(out);
}

std::vector<Execution> TwsClient::executions() const {
  std::lock_guard<std::mutex> g(_m);
  return _rec.executions;
}

TradePtr TwsClient::trade(int order_id) const {
  std::lock_guard<std::mutex> g(_m);
  return _rec.trade(order_id);
}

std::vector<Execution> TwsClient::executions_of(int order_id) const {
  std::lock_guard<std::mutex> g(_m);
  return _rec.executions_of(order_id);
}

int TwsClient::highest_order_id() const {
  std::lock_guard<std::mutex> g(_m);
  return _rec.highest_order_id;
}

std::vector<Execution> TwsClient::executions_since(double time) const {
  std::lock_guard<std::mutex> g(_m);
  return _rec.executions_since(time);
}

std::vector<Execution> TwsClient::contract_executions(long con_id, const ExecutionFilter& keep) const {
  std::lock_guard<std::mutex> g(_m);
  return _rec.contract_executions(con_id, keep);
}

Result<std::vector<Execution>> TwsClient::request_executions(double timeout) {
  using R = Result<std::vector<Execution>>;
  int cid = client_id();
  auto r = _request("req_executions", timeout, 0, [&](int req_id) {
    ReqExecutions q;
    q.req_id = req_id;
    q.filter.client_id = cid;
    _send(q);
  });
  if (!r.ok()) return R::failure(r.error());
  // Stores without events because the caller gets the executions as the result; fills of known
  // trades are still updated.
  for (const auto& e : r.value().executions) _store_execution(e, false);
  return R::success(r.value().executions);
}

// Reserves an id for an order to be placed later; place_order then keeps it instead of drawing
// another. The number means something only after a connect, which sets it from the gateway.
int TwsClient::next_order_id() {
  std::lock_guard<std::mutex> g(_m);
  return _next_id++;
}

Result<std::vector<Position>> TwsClient::positions(const std::string& account) const {
  using R = Result<std::vector<Position>>;
  std::lock_guard<std::mutex> g(_m);
  // Fails when disconnected, unlike trades(), so that old holdings are not taken for current ones.
  // _connected is read directly because is_connected would lock _m a second time. An empty account
  // name selects all accounts.
  if (!_connected) return R::failure(err::NOT_CONNECTED, err::NOT_CONNECTED_TEXT);
  std::vector<Position> out;
  for (const auto& p : _rec.positions)
    if (account.empty() || p.account == account) out.push_back(p);
  return R::success(out);
}

// The answer changes no record, but it counts as a handled frame, so a later run returning more
// than 0 shows that the gateway is responding.
Status TwsClient::req_current_time() {
  if (!_owned_here() && _fd >= 0) return wrong_thread<Done>();
  if (!is_connected()) return not_connected();
  _send(ReqCurrentTime{});
  return Status::success({});
}

Status TwsClient::set_market_data_type(int type) {
  if (!_owned_here() && _fd >= 0) return wrong_thread<Done>();
  if (!is_connected()) return not_connected();
  if (type < 1 || type > 4) return Status::failure(0, "Invalid market data type " + std::to_string(type));
  _send(ReqMarketDataType{type});
  return Status::success({});
}

Result<TickerPtr> TwsClient::req_market_data(const Contract& contract, const std::string& generic_ticks,
                                             bool snapshot, bool regulatory_snapshot) {
  using R = Result<TickerPtr>;
  if (!_owned_here() && _fd >= 0) return wrong_thread<TickerPtr>();
  if (!is_connected()) return R::failure(err::NOT_CONNECTED, err::NOT_CONNECTED_TEXT);
  // Lines are kept by contract id: a contract must be qualified first.
  if (contract.con_id == 0) return R::failure(err::NO_SECURITY_DEFINITION, err::NO_SECURITY_DEFINITION_TEXT);
  int req_id = _new_request_id();
  TickerPtr line;
  {
    std::lock_guard<std::mutex> g(_m);
    // Repeated requests for one contract share a single ticker, while each has its own entry in
    // _lines, so the ticks of all of them end up in the same place.
    auto it = _rec.tickers.find(contract.con_id);
    if (it == _rec.tickers.end()) it = _rec.tickers.emplace(contract.con_id, std::make_shared<TickerLine>(contract)).first;
    line = it->second;
    _lines[req_id] = contract.con_id;
  }
  _send(ReqMktData{req_id, contract, generic_ticks, snapshot, regulatory_snapshot});
  return R::success(line);
}

// Ends every line of the contract, not just the latest. The entries go before the cancels are
// sent, so ticks on the way are dropped; a TickerPtr the caller still holds stays valid but is no
// longer updated.
void TwsClient::cancel_market_data(const Contract& contract) {
  if (!_owned_here() && _fd >= 0) {
    wrong_thread<Done>();
    return;
  }
  std::vector<int> ids;
  {
    std::lock_guard<std::mutex> g(_m);
    _rec.tickers.erase(contract.con_id);
    for (auto it = _lines.begin(); it != _lines.end();) {
      if (it->second == contract.con_id) {
        ids.push_back(it->first);
        it = _lines.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The local entries are removed even without a connection; only the messages to the gateway are
  // left out.
  if (!is_connected()) return;
  for (int id : ids) _send(CancelMktData{id});
}

TickerPtr TwsClient::ticker(const Contract& contract) const {
  std::lock_guard<std::mutex> g(_m);
  return _rec.ticker(contract.con_id);
}

std::vector<TickerPtr> TwsClient::tickers() const {
  std::lock_guard<std::mutex> g(_m);
  return _rec.ticker_list();
}

Result<std::vector<Bar>> TwsClient::historical_bars(const Contract& contract, const std::string& end_date_time,
                                                    const std::string& duration, const std::string& bar_size,
                                                    const std::string& what_to_show, bool use_rth, int format_date,
                                                    double timeout) {
  using R = Result<std::vector<Bar>>;
  // All bars come in a single message, so a timeout returns none of them, and an answer that
  // arrives later is swallowed through _abandoned.
  auto r = _request("historical_bars", timeout, 0, [&](int req_id) {
    ReqHistoricalData q;
    q.req_id = req_id;
    q.contract = contract;
    q.end_date_time = end_date_time;
    q.duration = duration;
    q.bar_size = bar_size;
    q.what_to_show = what_to_show;
    q.use_rth = use_rth;
    q.format_date = format_date;
    _send(q);
  });
  if (!r.ok()) return R::failure(r.error());
  return R::success(r.value().bars);
}

}  // namespace morvane::broker
