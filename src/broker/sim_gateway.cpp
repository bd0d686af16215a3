/*
 * Serves a simulated exchange over loopback TCP. An accept thread polls the listening sockets and
 * gives each connect its own thread, where a session takes the greeting and the start request and
 * then attaches a SimClient to the exchange. From there a loop runs the client for a slice, reads
 * the socket, turns whole frames into client calls and flushes the output; the client's events
 * come back through callbacks that append to the same output. Listeners, connections and restart
 * flags are shared under one mutex. A session's own state has no lock, so it relies on events
 * being raised on its connection's thread.
 */
#include "broker/sim_gateway.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "broker/errors.h"
#include "broker/sim_client.h"
#include "broker/wire/framing.h"
#include "broker/wire/messages.h"
#include "common/logging.h"
#include "common/text_format.h"
#include "common/threads.h"
#include "common/time_util.h"

namespace morvane::broker {

namespace {

auto& logger() {
  static auto lg = log::get("broker.sim_gateway");
  return lg;
}

using namespace wire;

constexpr std::size_t READ_CHUNK = 65536;
// Bytes one pass of a connection reads before it acts on them.
constexpr std::size_t READ_PER_PASS = 1u << 20;

// Treats two NaNs as equal, which plain == does not. Without it a field that stays unset would
// count as changed on every update.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

bool loopback_address(const std::string& host, in_addr& out) {
  const std::string h = host == "localhost" ? "127.0.0.1" : host;
  return ::inet_pton(AF_INET, h.c_str(), &out) == 1 && (ntohl(out.s_addr) >> 24) == 127;
}


// Format 2 is tested first, so daily bars also come as epoch seconds there, cut to whole seconds
// (1700000000.9 gives "1700000000"). Otherwise daily bars carry a market-zone date and shorter
// bars a full time.
std::string bar_date(double epoch, int format_date, bool daily) {
  if (format_date == 2) return std::to_string(static_cast<long long>(epoch));
  if (daily) return timeutil::yyyymmdd(timeutil::in_market_zone(epoch));
  return format_exec_time(epoch);
}

// Splits a comma list into trimmed tags, dropping empty parts and "All". "All" alone or an empty
// string therefore gives an empty set, which the callers read as no filter, while "NetLiquidation,
// All" keeps just NetLiquidation.
std::set<std::string> split_tags(const std::string& tags) {
  std::set<std::string> out;
  std::size_t start = 0;
  // start may equal the size after a trailing comma; substr accepts that position and gives an
  // empty part, which is dropped.
  while (start <= tags.size()) {
    auto comma = tags.find(',', start);
    std::string t = text::trim(tags.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!t.empty() && t != "All") out.insert(t);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

// Returns a non-blocking listening socket the caller must close, or -1. *bound is written on
// success only.
int listen_loopback(int port, int* bound, const std::string& host) {
  in_addr address{};
  if (!loopback_address(host, address)) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Lets a restart bind the same port again while connections of the previous listener still
  // linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr = address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  // With port 0 the kernel picks the port, so the real number has to be read back. The socket is
  // then made non-blocking because the accept loop calls accept4 until it fails.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *bound = ntohs(a.sin_port);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Shared by the accept thread, the connection's own thread and the gateway's public methods, hence
// the atomics. client_id stays -1 until the client is attached and version stays 0 until the
// greeting is negotiated.
struct Connection {
  int fd = -1;
  int id = 0;
  // Set by stop() and restart(); the session looks at it once per pass, so it ends within about
  // one slice rather than at once.
  std::atomic<bool> stop{false};
  // Set by the connection's thread as its last act, after the socket is closed, so joining a
  // thread with done set does not wait long.
  std::atomic<bool> done{false};
  std::atomic<int> client_id{-1};
  std::atomic<int> version{0};
  double accepted_at = 0.0;  // monotonic, on the exchange's clock
  std::thread thread;
};

struct SimGateway::Impl {
  SimExchange& ex;
  GatewayOptions opt;
  Clock& clock;

  // Guards the listeners, the connections, next_conn, down_until and the flags. It is released
  // before a thread is joined.
  mutable std::mutex m;
  // Signalled when the accept thread has closed the listeners for a restart, and by stop() so that
  // a waiting restart gives up.
  std::condition_variable cv;
  struct Listener {
    // The port really bound, not the one asked for, so a listener opened on port 0 comes back on
    // the same number after a restart. fd is -1 while the listener is closed.
    int port = 0;
    int fd = -1;
    std::string host;
  };
  std::vector<Listener> listeners;
  std::vector<std::shared_ptr<Connection>> conns;
  int next_conn = 1;
  double down_until = 0.0;  // monotonic; connects refused before it
  bool closing_listeners = false;  // a restart waits for the accept thread to close them
  bool running = false;
  bool stopping = false;
  std::thread accept_thread;
  // Self-pipe: a byte written to wake[1] ends the accept thread's poll early. Both ends are -1 if
  // the pipe could not be made, and then the poll's 20 ms timeout does the job.
  int wake[2] = {-1, -1};

  Impl(SimExchange& e, GatewayOptions o) : ex(e), opt(o), clock(e.clock()) {}

  void accept_loop();
  void serve(const std::shared_ptr<Connection>& c);
  void reap(bool all);
};

// One client connection: the socket, the codec state and the SimClient.
// Wakes the session's client as soon as the peer's bytes arrive, so a
// request is read at once instead of after the client's slice. It looks at
// the socket again only once the session has read it.
class SocketWatch {
 public:
  // The thread is started in the body, when all the members it uses have been initialised.
  SocketWatch(int fd, SimClient& client, const std::string& name) : _fd(fd), _client(client) {
    _thread = start_thread(name, [this] { _loop(); });
  }
  // Joins the thread, so neither the socket nor the client is touched after this returns. The
  // condition variable does not interrupt poll, so the join can take up to its 20 ms timeout.
  ~SocketWatch() {
    {
      std::lock_guard<std::mutex> g(_m);
      _stop = true;
    }
    _cv.notify_all();
    _thread.join();
  }
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;
  // The session has read the socket.
  void taken() {
    {
      std::lock_guard<std::mutex> g(_m);
      // A count needs no reset: the loop remembers the value it saw and waits for a different one.
      ++_reads;
    }
    _cv.notify_all();
  }

 private:
  void _loop() {
    while (true) {
      {
        std::lock_guard<std::mutex> g(_m);
        if (_stop) return;
      }
      // Real time: the peer is outside any clock.
      pollfd p{_fd, POLLIN, 0};
      // The short timeout bounds how long a stop goes unnoticed while the peer is silent.
      if (::poll(&p, 1, 20) <= 0) continue;
      std::unique_lock<std::mutex> lk(_m);
      const std::uint64_t seen = _reads;
      // Called with _m held, so the client must not call taken() from inside wake().
      _client.wake();
      // The unread bytes keep the socket readable, so without this wait the loop would spin and
      // wake the client over and over. After 20 ms it looks again even if the session has not
      // read.
      _cv.wait_for(lk, std::chrono::milliseconds(20), [&] { return _stop || _reads != seen; });
    }
  }

  int _fd;
  SimClient& _client;
  std::mutex _m;
  std::condition_variable _cv;
  bool _stop = false;
  std::uint64_t _reads = 0;
  std::thread _thread;
};

// Carries one connection from greeting to close. run() drives it: opening() settles the version
// and attaches the client, then each pass feeds requests to handle() while the on_ callbacks
// translate client events into messages. Everything for the peer collects in _out and leaves with
// flush().
class GatewaySession {
 public:
  GatewaySession(SimGateway::Impl& gw, Connection& conn)
      : _gw(gw), _opt(gw.opt), _clock(gw.clock), _conn(conn), _frames(gw.opt.max_frame) {}
  void run();

 private:
  // --- socket -----------------------------------------------------------------
  bool read_socket();  // false when the peer closed or failed
  bool flush();        // false when the peer cannot take more
  void send(const ServerMessage& m) {
    // While the client connects, messages are kept unencoded in order, because attach() has to put
    // the next valid id and the account list ahead of them.
    if (_holding) {
      _held.push_back(m);
      return;
    }
    _out += frame(encode_server_message(m, _version));
    // Ends the client's slice, so what it has to say goes out now.
    if (_client) _client->wake();
  }
  void send_error(int req_id, int code, const std::string& text) { send(ErrorMessage{req_id, code, text, ""}); }
  bool opening();
  bool attach(int client_id);
  void handle_frame(const std::string& payload);
  void handle(const Request& r);
  void after_pass();

  // --- events -------------------------------------------------------------------
  void on_error(const BrokerError& e);
  void on_status(const TradePtr& t);
  void on_open_order(const TradePtr& t);
  void on_execution(const Execution& e);
  void on_tickers(const std::vector<Ticker>& tickers);
  void send_ticks(int req_id, const Ticker& t);
  void forget_line(int req_id);
  void send_open_order(const Contract& c, const Order& o, const std::string& status);

  SimGateway::Impl& _gw;
  const GatewayOptions& _opt;
  Clock& _clock;
  Connection& _conn;
  FrameReader _frames;
  // Bytes ready for the peer that the socket has not accepted yet.
  std::string _out;
  int _version = 0;
  std::unique_ptr<SimClient> _client;
  bool _lost = false;
  bool _holding = false;
  bool _connecting = false;
  std::vector<ServerMessage> _held;
  // Times of the requests accepted within the last second, oldest first; the base of the rate
  // limit.
  std::deque<double> _recent;
  // When the unfinished frame now in the buffer began to count, or -1 when there is none.
  double _partial_since = -1.0;
  // Wire id of the request being answered right now, or -1. on_error() uses it for errors whose
  // own id means nothing to the peer.
  int _current_request = -1;

  // One market data subscription of the peer. Several lines may name the same contract, and they
  // then share a single subscription of the client.
  struct Line {
    long con_id = 0;
    Contract contract;
    bool snapshot = false;
    bool open_interest = false;
    bool sent_any = false;
    // The ticker as last sent on this line; send_ticks() sends just what differs from it.
    Ticker last;
  };
  std::map<int, Line> _lines;  // by wire request id
  bool _positions_subscribed = false;
  // What the peer was last told, by account and con_id. after_pass() compares the current
  // positions with it.
  std::map<std::pair<std::string, long>, Position> _sent_positions;
  // Account summary subscriptions by request id, with their tags (empty: all).
  std::map<int, std::set<std::string>> _summaries;
};

// ---------------------------------------------------------------------------

SimGateway::SimGateway(SimExchange& exchange, GatewayOptions options)
    : _impl(std::make_unique<Impl>(exchange, options)) {
  // Non-blocking at both ends: the reader can drain until the pipe is empty, and a writer does not
  // hang on a full one.
  if (::pipe2(_impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) _impl->wake[0] = _impl->wake[1] = -1;
}

SimGateway::~SimGateway() {
  stop();
  for (int fd : _impl->wake)
    if (fd >= 0) ::close(fd);
}

// Returns the bound port, or 0 on failure. It may be called while the gateway runs: the accept
// loop rebuilds its poll set each round and picks up the new listener within about 20 ms.
int SimGateway::listen(const std::string& host, int port) {
  in_addr address{};
  if (!loopback_address(host, address)) {
    MLOG_ERROR(logger(), "The simulated gateway listens on loopback only, not {}", host);
    return 0;
  }
  int bound = 0;
  int fd = listen_loopback(port, &bound, host);
  if (fd < 0) {
    MLOG_ERROR(logger(), "Cannot listen on {}:{}: {}", host, port, std::strerror(errno));
    return 0;
  }
  std::lock_guard<std::mutex> g(_impl->m);
  _impl->listeners.push_back({bound, fd, host});
  return bound;
}

void SimGateway::start() {
  std::lock_guard<std::mutex> g(_impl->m);
  if (_impl->running) return;
  _impl->running = true;
  _impl->stopping = false;
  _impl->accept_thread = start_thread("simgw-accept", [this] { _impl->accept_loop(); });
}

// The order matters: flag the connections, end the accept thread, join the connections, then close
// the listeners. Listeners stay in the list with fd -1, so a later start() opens them again on the
// same ports.
void SimGateway::stop() {
  {
    std::lock_guard<std::mutex> g(_impl->m);
    if (!_impl->running) return;
    _impl->stopping = true;
    for (auto& c : _impl->conns) c->stop = true;
  }
  if (_impl->wake[1] >= 0) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(_impl->wake[1], &b, 1);
  }
  _impl->cv.notify_all();
  // Once the accept thread is gone no connection can be added, so the reap that follows covers
  // them all. It runs without the lock, which reap() takes itself.
  if (_impl->accept_thread.joinable()) _impl->accept_thread.join();
  _impl->reap(true);
  std::lock_guard<std::mutex> g(_impl->m);
  for (auto& l : _impl->listeners)
    if (l.fd >= 0) {
      ::close(l.fd);
      l.fd = -1;
    }
  _impl->running = false;
}

// Drops the clients and refuses connects for the given time; a negative time counts as 0. Called
// at 100.0 with 5, it sets down_until to 105.0 and the accept loop reopens the listeners from then
// on. When the gateway runs it returns once the listeners have been closed, but does not wait for
// the sessions to end.
void SimGateway::restart(double seconds) {
  std::unique_lock<std::mutex> lk(_impl->m);
  _impl->down_until = _impl->clock.monotonic() + std::max(0.0, seconds);
  for (auto& c : _impl->conns) c->stop = true;
  if (_impl->running) {
    // Only the accept thread closes its listeners: one it is polling would
    // otherwise go on taking connects.
    _impl->closing_listeners = true;
    lk.unlock();
    if (_impl->wake[1] >= 0) {
      char b = 1;
      [[maybe_unused]] auto n = ::write(_impl->wake[1], &b, 1);
    }
    lk.lock();
    // The accept thread may have closed the listeners already while the lock was dropped; the
    // predicate is checked first, so that signal is not missed.
    _impl->cv.wait(lk, [&] { return !_impl->closing_listeners || _impl->stopping; });
  } else {
    // With no accept thread running, nothing polls these sockets and they can be closed right
    // here.
    for (auto& l : _impl->listeners)
      if (l.fd >= 0) {
        ::close(l.fd);
        l.fd = -1;
      }
  }
  MLOG_INFO(logger(), "Gateway restart: clients dropped, connects refused for {}s", text::py_float(seconds));
}

std::vector<int> SimGateway::ports() const {
  std::lock_guard<std::mutex> g(_impl->m);
  std::vector<int> out;
  for (const auto& l : _impl->listeners) out.push_back(l.port);
  return out;
}

// Counts connections still in their opening as well as attached ones; a finished one drops out as
// soon as done is set, before it is reaped.
int SimGateway::connection_count() const {
  std::lock_guard<std::mutex> g(_impl->m);
  int n = 0;
  for (const auto& c : _impl->conns)
    if (!c->done) ++n;
  return n;
}

// Returns 0 when no live connection has this client id. The version is stored before the client
// id, so a match already has its version.
int SimGateway::negotiated_version_of(int client_id) const {
  std::lock_guard<std::mutex> g(_impl->m);
  for (const auto& c : _impl->conns)
    if (!c->done && c->client_id == client_id) return c->version;
  return 0;
}

// Takes the connections out of the list under the lock and joins them outside it, so the other
// methods are not blocked meanwhile. With `all` set the sessions must have been told to stop
// first, or the join would wait for the peers to leave.
void SimGateway::Impl::reap(bool all) {
  std::vector<std::shared_ptr<Connection>> finished;
  {
    std::lock_guard<std::mutex> g(m);
    for (auto it = conns.begin(); it != conns.end();) {
      if (all || (*it)->done) {
        finished.push_back(*it);
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished)
    if (c->thread.joinable()) c->thread.join();
}

// Each round brings the listeners in line with the restart state, polls them together with the
// wake pipe for up to 20 ms, reaps finished connections and then accepts.
void SimGateway::Impl::accept_loop() {
  while (true) {
    std::vector<pollfd> fds;
    {
      std::unique_lock<std::mutex> lk(m);
      if (stopping) return;
      double now = clock.monotonic();
      if (now < down_until || closing_listeners) {
        for (auto& l : listeners)
          if (l.fd >= 0) {
            ::close(l.fd);
            l.fd = -1;
          }
        // Tells the waiting restart() that the sockets are closed. With a restart of 0 seconds the
        // block below opens them again in this same round.
        if (closing_listeners) {
          closing_listeners = false;
          cv.notify_all();
        }
      }
      // A listener that cannot be opened keeps fd -1 and is tried again in the next round.
      if (now >= down_until) {
        for (auto& l : listeners)
          if (l.fd < 0) {
            int bound = 0;
            l.fd = listen_loopback(l.port, &bound, l.host);
            if (l.fd < 0) MLOG_WARNING(logger(), "Cannot listen again on port {}", l.port);
          }
      }
      for (const auto& l : listeners)
        if (l.fd >= 0) fds.push_back({l.fd, POLLIN, 0});
    }
    if (wake[0] >= 0) fds.push_back({wake[0], POLLIN, 0});
    ::poll(fds.data(), fds.size(), 20);
    if (wake[0] >= 0) {
      // Bytes left in the pipe would make each later poll return at once.
      char drain[64];
      while (::read(wake[0], drain, sizeof drain) > 0) {
      }
    }
    reap(false);
    {
      // A restart may have come while polling: its listeners are not to accept.
      std::lock_guard<std::mutex> g(m);
      // Back to the top of the loop, which closes the listeners or returns; the poll results of
      // this round are dropped.
      if (closing_listeners || stopping) continue;
    }
    for (const auto& p : fds) {
      if (!(p.revents & POLLIN) || p.fd == wake[0]) continue;
      // Takes every pending connect; the non-blocking listener ends the loop with an error once
      // none is left.
      while (true) {
        int cfd = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (cfd < 0) break;
        // Small messages go out at once instead of being delayed to be merged with later ones.
        int one = 1;
        ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_shared<Connection>();
        c->fd = cfd;
        std::lock_guard<std::mutex> g(m);
        // stop() has already flagged the connections it knew; one added now would miss the flag
        // and keep reap(true) waiting. Going on with the loop closes the other pending connects
        // too.
        if (stopping) {
          ::close(cfd);
          continue;
        }
        c->id = next_conn++;
        c->accepted_at = clock.monotonic();
        conns.push_back(c);
        // Started under the lock, so the thread handle is in place before another thread can see
        // the connection. The lambda's shared_ptr keeps the Connection alive after reap() has
        // removed it from the list.
        c->thread = start_thread("simgw-conn-" + std::to_string(c->id), [this, c] { serve(c); });
      }
    }
  }
}

// The inner scope destroys the session, and with it the client, while the socket is still open.
// Closing first could let the descriptor number be reused under a session that still holds it.
void SimGateway::Impl::serve(const std::shared_ptr<Connection>& c) {
  {
    GatewaySession session(*this, *c);
    session.run();
  }
  ::close(c->fd);
  c->done = true;
}

// ---------------------------------------------------------------------------

bool GatewaySession::read_socket() {
  // The limit is checked before each recv, so one pass can go over 1 MiB by up to 65535 bytes.
  // What is left waits in the kernel for the next pass, which keeps a fast sender from starving
  // the client.
  char buf[READ_CHUNK];
  std::size_t total = 0;
  while (total < READ_PER_PASS) {
    ssize_t n = ::recv(_conn.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      _frames.feed(buf, static_cast<std::size_t>(n));
      total += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return false;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    if (errno == EINTR) continue;
    return false;
  }
  return true;
}

bool GatewaySession::flush() {
  std::size_t off = 0;
  while (off < _out.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the process.
    ssize_t n = ::send(_conn.fd, _out.data() + off, _out.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return false;
  }
  _out.erase(0, off);
  // A socket that is merely full is no failure, but a peer that lets more than max_pending_output
  // pile up is cut off.
  return _out.size() <= _opt.max_pending_output;
}

// Greeting and start request share one deadline, counted from the accept. Returns true only with a
// client attached; frames that follow the start stay in _frames for run().
bool GatewaySession::opening() {
  double deadline = _conn.accepted_at + _opt.opening_timeout;
  ClientHello hello;
  bool have_hello = false;
  std::string bytes;
  while (!_conn.stop) {
    if (_clock.monotonic() >= deadline) {
      MLOG_WARNING(logger(), "Connection {} did not finish its opening in time", _conn.id);
      return false;
    }
    // Waits one slice at most, so a stop and the deadline are noticed while the peer is silent.
    pollfd p{_conn.fd, POLLIN, 0};
    ::poll(&p, 1, _clock.real_wait_ms(_opt.pump_slice));
    if (!have_hello) {
      char buf[4096];
      ssize_t n = ::recv(_conn.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
      if (n > 0) bytes.append(buf, static_cast<std::size_t>(n));
      std::size_t used = 0;
      auto st = read_client_hello(bytes, hello, used);
      if (st == ReadState::bad) {
        MLOG_WARNING(logger(), "Connection {} opened with a malformed greeting", _conn.id);
        return false;
      }
      // The greeting may arrive in pieces; `bytes` keeps them until it is complete.
      if (st == ReadState::need_more) continue;
      have_hello = true;
      _version = negotiate_version(hello, _opt.min_version, _opt.max_version);
      if (_version == 0) {
        MLOG_WARNING(logger(), "Connection {} asks for versions {}..{}, served {}..{}: closed", _conn.id,
                     hello.min_version, hello.max_version, _opt.min_version, _opt.max_version);
        return false;
      }
      _conn.version = _version;
      // A peer may send its start request together with the greeting. The bytes after the greeting
      // already belong to frames and would be lost if not passed on.
      _frames.feed(bytes.substr(used));
      // Written to _out directly, since send() would wrap the hello in a frame.
      _out += encode_server_hello({_version, format_exec_time(_clock.now())});
      if (!flush()) return false;
    } else if (!read_socket()) {
      return false;
    }
    if (_frames.failed()) return false;
    if (auto payload = _frames.next()) {
      Request r;
      try {
        r = decode_request(*payload, _version);
      } catch (const DecodeError& e) {
        MLOG_WARNING(logger(), "Connection {}: the first request is not a start: {}", _conn.id, e.what());
        return false;
      }
      auto* start = std::get_if<StartApi>(&r);
      if (!start) {
        MLOG_WARNING(logger(), "Connection {}: the first request is not a start", _conn.id);
        return false;
      }
      return attach(start->client_id);
    }
  }
  return false;
}

// Handlers are connected before connect(), so events raised during it are caught and held. The
// peer then gets the next valid id, the account list and the held messages, in that order.
bool GatewaySession::attach(int client_id) {
  _client = std::make_unique<SimClient>(_gw.ex);
  SimClient& c = *_client;
  c.relay_every_report();
  c.on_error.connect([this](const BrokerError& e) { on_error(e); });
  c.on_order_status.connect([this](const TradePtr& t) { on_status(t); });
  c.on_open_order.connect([this](const TradePtr& t) { on_open_order(t); });
  c.on_execution.connect([this](const TradePtr&, const Execution& e) { on_execution(e); });
  c.on_pending_tickers.connect([this](const std::vector<Ticker>& t) { on_tickers(t); });
  // A changed account value goes to each open summary whose tags cover it, under that summary's
  // own request id.
  c.on_account_value.connect([this](const AccountValue& v) {
    for (const auto& [req_id, tags] : _summaries)
      if (tags.empty() || tags.count(v.tag)) send(AccountSummaryData{req_id, v});
  });
  c.on_connection_lost.connect([this] { _lost = true; });
  c.on_current_time.connect([this](const long& t) { send(CurrentTime{t}); });
  _holding = true;
  _connecting = true;
  Status st = c.connect("127.0.0.1", _opt.exchange_port, client_id, _opt.opening_timeout);
  _connecting = false;
  _holding = false;
  std::vector<ServerMessage> held;
  held.swap(_held);
  // On a refusal the held messages are dropped and the peer gets just the error, if it has a code.
  // The false return closes the connection.
  if (!st.ok()) {
    MLOG_INFO(logger(), "Connection {} as client {} refused: {} {}", _conn.id, client_id, st.error().code,
              st.error().text);
    if (st.error().code != 0) send_error(-1, st.error().code, st.error().text);
    flush();
    return false;
  }
  // Published only after a successful connect, so negotiated_version_of() does not find a client
  // that was refused.
  _conn.client_id = client_id;
  send(NextValidId{c.next_order_id()});
  send(ManagedAccounts{c.managed_accounts()});
  for (auto& m : held) send(m);
  MLOG_INFO(logger(), "Connection {} is client {} at version {}", _conn.id, client_id, _version);
  return flush();
}

void GatewaySession::run() {
  if (!opening()) {
    // The opening can fail after attach() has already created the client.
    if (_client) _client->disconnect();
    return;
  }
  SocketWatch watch(_conn.fd, *_client, "simgw-read-" + std::to_string(_conn.id));
  while (!_conn.stop && !_lost) {
    _client->run(_opt.pump_slice);
    if (!read_socket()) break;
    // Releases the watcher, which waits for this before it polls the socket again.
    watch.taken();
    bool bad = false;
    bool progressed = false;
    while (auto payload = _frames.next()) {
      progressed = true;
      handle_frame(*payload);
      // Handling a request can itself bring the connection-lost event; the frames behind it are
      // then not handled.
      if (_lost) break;
    }
    if (_frames.failed()) {
      MLOG_WARNING(logger(), "Connection {}: frame longer than the protocol allows: closed", _conn.id);
      bad = true;
    }
    double now = _clock.monotonic();
    if (_frames.partial()) {
      // The limit is for one frame: a peer that keeps finishing frames is not cut off.
      if (_partial_since < 0 || progressed) _partial_since = now;
      if (now - _partial_since >= _opt.opening_timeout) {
        MLOG_WARNING(logger(), "Connection {}: a frame was begun and not finished in time: closed", _conn.id);
        bad = true;
      }
    } else {
      _partial_since = -1.0;
    }
    // Before the flush, so position changes caused by this pass's requests leave with it.
    after_pass();
    // flush() comes first in the condition so that pending messages get a last chance to leave
    // even when the connection is about to close.
    if (!flush() || bad) break;
  }
  _client->disconnect();
}

void GatewaySession::handle_frame(const std::string& payload) {
  double now = _clock.monotonic();
  while (!_recent.empty() && now - _recent.front() >= 1.0) _recent.pop_front();
  // A sliding window of one second. With a limit of 50, the 51st request inside it is answered
  // with the pacing error and "rec=51" and then dropped. Refused requests are not recorded, so
  // they do not prolong the block; malformed ones are.
  if (static_cast<int>(_recent.size()) >= _opt.max_messages_per_second) {
    send_error(-1, err::PACING,
               std::string(err::PACING_TEXT) + " rec=" + std::to_string(_recent.size() + 1));
    return;
  }
  _recent.push_back(now);
  Request r;
  try {
    r = decode_request(payload, _version);
  } catch (const DecodeError& e) {
    // The payload did not decode, so its request id is unknown: the error goes out under -1 and
    // names the message id in its text.
    int id = peek_message_id(payload);
    send_error(-1, err::READ_REQUEST,
               std::string(err::READ_REQUEST_TEXT) + " Message id " + std::to_string(id) + ". " + e.what());
    return;
  }
  handle(r);
}

// Turns one decoded request into a client call and its result into messages. Most failures go back
// under the request's or order's own id, and a failed request gets no end message after its error.
void GatewaySession::handle(const Request& request) {
  SimClient& c = *_client;
  // Marks the request as current for as long as the call runs. The destructor resets it on the
  // early returns as well, so a later error is not pinned to a finished request.
  struct Current {
    int& slot;
    Current(int& s, int id) : slot(s) { slot = id; }
    ~Current() { slot = -1; }
  };
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, StartApi>) {
          // Already started.
        } else if constexpr (std::is_same_v<T, ReqIds>) {
          send(NextValidId{c.next_order_id()});
        } else if constexpr (std::is_same_v<T, ReqManagedAccts>) {
          send(ManagedAccounts{c.managed_accounts()});
        } else if constexpr (std::is_same_v<T, ReqCurrentTime>) {
          // Answered by the exchange, so a frozen one leaves it unanswered.
          Status st = c.req_current_time();
          if (!st.ok()) send_error(-1, st.error().code, st.error().text);
        } else if constexpr (std::is_same_v<T, ReqMarketDataType>) {
          Status st = c.set_market_data_type(m.market_data_type);
          if (!st.ok()) send_error(-1, err::READ_REQUEST, std::string(err::READ_REQUEST_TEXT) + " " + st.error().text);
        } else if constexpr (std::is_same_v<T, ReqMktData>) {
          // The line already using this id stays as it is; replacing it would lose track of its
          // subscription.
          if (_lines.count(m.req_id)) {
            send_error(m.req_id, 322, "Error processing request.-'bX' : cause - Duplicate ticker id");
            return;
          }
          Current cur(_current_request, m.req_id);
          auto r = c.req_market_data(m.contract, m.generic_ticks, m.snapshot, m.regulatory_snapshot);
          if (!r.ok()) {
            send_error(m.req_id, r.error().code, r.error().text);
            return;
          }
          // Entered only after the client accepted the request. The contract comes from the
          // client's ticker rather than from the peer, because on_tickers() finds lines by that
          // con_id.
          Line line;
          line.contract = r.value()->contract();
          line.con_id = line.contract.con_id;
          line.snapshot = m.snapshot || m.regulatory_snapshot;
          // A substring search over the whole list, so "100,101,106" turns open interest on.
          line.open_interest = m.generic_ticks.find("101") != std::string::npos;
          _lines[m.req_id] = line;
          bool index_option = line.contract.sec_type == "OPT" && line.contract.symbol == "SPX";
          send(TickReqParams{m.req_id, index_option ? 0.05 : 0.01, "SMART", 3});
        } else if constexpr (std::is_same_v<T, CancelMktData>) {
          forget_line(m.req_id);
        } else if constexpr (std::is_same_v<T, PlaceOrder>) {
          auto r = c.place_order(m.contract, m.order);
          if (!r.ok()) send_error(m.order.order_id, r.error().code, r.error().text);
        } else if constexpr (std::is_same_v<T, CancelOrder>) {
          Status st = c.cancel_order(m.order_id);
          if (!st.ok()) send_error(m.order_id, st.error().code, st.error().text);
        } else if constexpr (std::is_same_v<T, ReqGlobalCancel>) {
          for (const auto& t : c.open_trades()) c.cancel_order(t->order_id());
        } else if constexpr (std::is_same_v<T, ReqOpenOrders> || std::is_same_v<T, ReqAllOpenOrders>) {
          auto r = c.request_open_orders();
          if (!r.ok()) {
            send_error(-1, r.error().code, r.error().text);
            return;
          }
          for (const auto& t : r.value()) on_status(t);
          if constexpr (std::is_same_v<T, ReqAllOpenOrders>) {
            // Orders of other clients are read straight from the exchange. This client's own were
            // reported above, and those still PendingSubmit are left out.
            for (const auto& o : _gw.ex.working_orders())
              if (o.client_id != c.client_id() && o.status != "PendingSubmit")
                send_open_order(o.contract, o.order, o.status);
          }
          send(OpenOrderEnd{});
        } else if constexpr (std::is_same_v<T, ReqAutoOpenOrders>) {
          // Orders of other clients are not bound to this one.
        } else if constexpr (std::is_same_v<T, ReqExecutions>) {
          Current cur(_current_request, m.req_id);
          auto r = c.request_executions();
          if (!r.ok()) {
            send_error(m.req_id, r.error().code, r.error().text);
            return;
          }
          const ExecutionFilter& f = m.filter;
          // An empty time becomes 0.0, which lets all executions through; if parsing gives no
          // time, the time test is skipped.
          auto since = f.time.empty() ? std::optional<double>(0.0) : parse_wire_time(f.time);
          for (const auto& e : r.value()) {
            // An empty or zero filter field matches everything. Sides are compared by first letter
            // only, so "BUY" matches "BOT".
            if ((f.client_id != 0 && e.client_id != f.client_id) || (!f.account.empty() && e.account != f.account) ||
                (!f.symbol.empty() && e.contract.symbol != f.symbol) ||
                (!f.sec_type.empty() && e.contract.sec_type != f.sec_type) ||
                (!f.side.empty() && text::to_upper(f.side).substr(0, 1) != e.side.substr(0, 1)) ||
                (since && e.time < *since))
              continue;
            send(ExecutionData{m.req_id, e, ""});
            send(CommissionReport{e.exec_id, e.commission, "USD", NaN, NaN, 0});
          }
          send(ExecutionDataEnd{m.req_id});
        } else if constexpr (std::is_same_v<T, ReqContractDetails>) {
          Current cur(_current_request, m.req_id);
          auto r = c.contract_details(m.contract);
          if (!r.ok()) {
            send_error(m.req_id, r.error().code, r.error().text);
            return;
          }
          if (r.value().empty()) return;  // the broker's 200 went as an error event
          for (const auto& d : r.value()) {
            ContractData cd;
            cd.req_id = m.req_id;
            cd.details = d;
            cd.last_trade_date = d.contract.last_trade_date;
            cd.order_types = "LMT,MKT,STP,STP LMT";
            cd.valid_exchanges = d.contract.sec_type == "OPT" ? "SMART,CBOE" : "SMART";
            cd.real_expiration_date = d.contract.last_trade_date;
            cd.min_size = 1;
            cd.size_increment = 1;
            cd.suggested_size_increment = 1;
            send(cd);
          }
          send(ContractDataEnd{m.req_id});
        } else if constexpr (std::is_same_v<T, ReqSecDefOptParams>) {
          Current cur(_current_request, m.req_id);
          auto r = c.option_chain_params(m.underlying_symbol, m.fut_fop_exchange, m.underlying_sec_type,
                                         m.underlying_con_id);
          if (!r.ok()) {
            send_error(m.req_id, r.error().code, r.error().text);
            return;
          }
          for (const auto& ch : r.value()) send(SecDefOptParameter{m.req_id, ch});
          send(SecDefOptParameterEnd{m.req_id});
        } else if constexpr (std::is_same_v<T, ReqMatchingSymbols>) {
          Current cur(_current_request, m.req_id);
          auto r = c.matching_symbols(m.pattern);
          if (!r.ok()) {
            send_error(m.req_id, r.error().code, r.error().text);
            return;
          }
          send(SymbolSamples{m.req_id, r.value()});
        } else if constexpr (std::is_same_v<T, ReqPositions>) {
          _positions_subscribed = true;
          // The peer asked for the full list, so the record of sent positions starts over and
          // becomes the base after_pass() compares with.
          _sent_positions.clear();
          for (const auto& p : c.reported_positions()) {
            _sent_positions[{p.account, p.contract.con_id}] = p;
            send(PositionData{p});
          }
          send(PositionEnd{});
        } else if constexpr (std::is_same_v<T, CancelPositions>) {
          _positions_subscribed = false;
        } else if constexpr (std::is_same_v<T, ReqAccountSummary>) {
          Current cur(_current_request, m.req_id);
          auto r = c.request_account_summary();
          if (!r.ok()) {
            send_error(m.req_id, r.error().code, r.error().text);
            return;
          }
          auto tags = split_tags(m.tags);
          for (const auto& v : r.value())
            if (tags.empty() || tags.count(v.tag)) send(AccountSummaryData{m.req_id, v});
          send(AccountSummaryEnd{m.req_id});
          // Entered after the end message, so on_account_value() sends nothing under this id
          // before the first answer is complete.
          _summaries[m.req_id] = tags;
          c.req_account_summary();
        } else if constexpr (std::is_same_v<T, CancelAccountSummary>) {
          // The client has one subscription behind all summaries, so it is cancelled only with the
          // last of them. An unknown id erases nothing and changes nothing.
          if (_summaries.erase(m.req_id) && _summaries.empty()) c.cancel_account_summary();
        } else if constexpr (std::is_same_v<T, ReqHistoricalData>) {
          Current cur(_current_request, m.req_id);
          auto r = c.historical_bars(m.contract, m.end_date_time, m.duration, m.bar_size, m.what_to_show, m.use_rth,
                                     m.format_date);
          if (!r.ok()) {
            send_error(m.req_id, r.error().code, r.error().text);
            return;
          }
          HistoricalData hd;
          hd.req_id = m.req_id;
          std::string unit = text::to_lower(m.bar_size);
          // Decides whether bar_date() writes dates or times: "1 day" gives dates, "5 mins" times.
          bool daily = unit.find("day") != std::string::npos || unit.find("week") != std::string::npos ||
                       unit.find("month") != std::string::npos;
          for (const auto& b : r.value()) hd.bars.push_back({bar_date(b.time, m.format_date, daily), b});
          if (!r.value().empty()) {
            hd.start = format_exec_time(r.value().front().time);
            hd.end = format_exec_time(r.value().back().time);
          }
          send(hd);
        } else if constexpr (std::is_same_v<T, CancelHistoricalData>) {
          // Answers are whole; nothing streams.
        }
      },
      request);
}

// Pushes position changes by comparing the client's current positions with those last sent. If 2
// contracts became 3, the new position goes out once; an unchanged one is not repeated.
void GatewaySession::after_pass() {
  if (!_positions_subscribed) return;
  std::map<std::pair<std::string, long>, Position> now;
  for (const auto& p : _client->reported_positions()) now[{p.account, p.contract.con_id}] = p;
  for (const auto& [key, p] : now) {
    auto it = _sent_positions.find(key);
    if (it == _sent_positions.end() || it->second.position != p.position || it->second.avg_cost != p.avg_cost)
      send(PositionData{p});
  }
  // A position that has vanished from the reports is sent once more with size 0, since the peer
  // would otherwise keep showing the old size.
  for (const auto& [key, p] : _sent_positions) {
    if (now.count(key)) continue;
    Position flat = p;
    flat.position = 0;
    flat.avg_cost = 0;
    send(PositionData{flat});
  }
  _sent_positions = std::move(now);
}

void GatewaySession::on_error(const BrokerError& e) {
  int req_id = e.req_id;
  constexpr int FIRST_SIM_REQUEST = 90000001;
  if (req_id >= FIRST_SIM_REQUEST) {
    // Ids are collected first because the lines may be erased below.
    std::vector<int> lines;
    if (e.contract)
      for (const auto& [id, l] : _lines)
        if (l.con_id == e.contract->con_id && l.con_id != 0) lines.push_back(id);
    if (!lines.empty()) {
      for (int id : lines) send_error(id, e.code, e.text);
      // The subscription was refused, so its lines are forgotten and their ids can be used again.
      if (e.code == err::NOT_SUBSCRIBED)
        for (int id : lines) _lines.erase(id);
      return;
    }
    req_id = _current_request;
  }
  send_error(req_id, e.code, e.text);
}

void GatewaySession::on_status(const TradePtr& t) {
  OrderStatus s = t->order_status();
  // The client shows its own pending states; the gateway never sends them.
  if (s.status.empty() || s.status == "PendingSubmit" || s.status == "PendingCancel") return;
  // The status may not carry the permanent id yet; the order's own is used then.
  if (s.perm_id == 0) s.perm_id = t->order().perm_id;
  send(OrderStatusMessage{s, 0.0});
}

void GatewaySession::send_open_order(const Contract& c, const Order& o, const std::string& status) {
  // An order in a pending or empty state is still reported, but as PreSubmitted, whereas
  // on_status() sends nothing for it.
  std::string shown = status;
  if (shown.empty() || shown == "PendingSubmit" || shown == "PendingCancel") shown = "PreSubmitted";
  OpenOrder oo;
  oo.contract = c;
  oo.order = o;
  oo.status = shown;
  oo.commission_currency = "USD";
  send(oo);
}

void GatewaySession::on_open_order(const TradePtr& t) {
  auto v = t->snapshot();
  send_open_order(v.contract, v.order, v.order_status.status);
}

void GatewaySession::on_execution(const Execution& e) {
  if (_connecting) return;  // earlier executions are asked for, not pushed
  // Request id -1 marks an execution that no request asked for. The commission report follows it
  // and is tied to it by the exec id.
  send(ExecutionData{-1, e, ""});
  send(CommissionReport{e.exec_id, e.commission, "USD", NaN, NaN, 0});
}

void GatewaySession::forget_line(int req_id) {
  auto it = _lines.find(req_id);
  if (it == _lines.end()) return;
  // A copy, since erasing the line destroys the original.
  Contract c = it->second.contract;
  _lines.erase(it);
  for (const auto& [id, l] : _lines)
    if (l.con_id == c.con_id) return;
  _client->cancel_market_data(c);
}

void GatewaySession::on_tickers(const std::vector<Ticker>& tickers) {
  for (const auto& t : tickers) {
    // send_ticks() can erase a finished snapshot line, which would invalidate an iterator over
    // _lines, so the ids are gathered first.
    std::vector<int> ids;
    for (const auto& [id, l] : _lines)
      if (l.con_id == t.contract.con_id) ids.push_back(id);
    for (int id : ids) send_ticks(id, t);
  }
}

// Sends the fields that have a value and differ from the last ticker sent on this line. req_id
// must be an existing line, or at() throws.
void GatewaySession::send_ticks(int req_id, const Ticker& t) {
  Line& l = _lines.at(req_id);
  bool first = !l.sent_any;
  // The first delivery is compared with a default ticker instead of the line's history.
  const Ticker blank;
  const Ticker& p = first ? blank : l.last;
  if (first && t.market_data_type > 0) send(MarketDataType{req_id, t.market_data_type});
  // Market data types from 3 up are delayed, and their ticks go out under the delayed counterparts
  // of the live tick types.
  bool delayed = t.market_data_type >= 3;
  auto type = [&](int live) { return delayed ? tick::delayed_type(live) : live; };
  struct PriceField {
    int tick;
    double now, before, size;
  };
  // A price tick carries its size along but is triggered by the price alone; a change of size only
  // goes out through the size loop below.
  for (const auto& f : {PriceField{tick::BID, t.bid, p.bid, t.bid_size}, PriceField{tick::ASK, t.ask, p.ask, t.ask_size},
                        PriceField{tick::LAST, t.last, p.last, t.last_size}, PriceField{tick::HIGH, t.high, p.high, NaN},
                        PriceField{tick::LOW, t.low, p.low, NaN}, PriceField{tick::CLOSE, t.close, p.close, NaN}})
    if (has_value(f.now) && !same(f.now, f.before)) send(TickPrice{req_id, type(f.tick), f.now, f.size, 0});
  struct SizeField {
    int tick;
    double now, before;
  };
  for (const auto& f : {SizeField{tick::BID_SIZE, t.bid_size, p.bid_size}, SizeField{tick::ASK_SIZE, t.ask_size, p.ask_size},
                        SizeField{tick::LAST_SIZE, t.last_size, p.last_size}, SizeField{tick::VOLUME, t.volume, p.volume}})
    if (has_value(f.now) && !same(f.now, f.before)) send(TickSize{req_id, type(f.tick), f.now});
  if (t.model_greeks) {
    const OptionGreeks& g = *t.model_greeks;
    // Greeks are sent as a whole as soon as one of the seven compared values changes, or when none
    // were sent before.
    bool changed = !p.model_greeks;
    if (!changed) {
      const OptionGreeks& q = *p.model_greeks;
      changed = !same(g.implied_vol, q.implied_vol) || !same(g.delta, q.delta) || !same(g.gamma, q.gamma) ||
                !same(g.vega, q.vega) || !same(g.theta, q.theta) || !same(g.opt_price, q.opt_price) ||
                !same(g.und_price, q.und_price);
    }
    if (changed) send(TickOptionComputation{req_id, type(tick::MODEL_OPTION), 0, g, NaN});
  }
  // Only for lines that asked for it, and under the same tick types for live and delayed data.
  if (l.open_interest) {
    if (has_value(t.call_open_interest) && !same(t.call_open_interest, p.call_open_interest))
      send(TickSize{req_id, tick::OPTION_CALL_OPEN_INTEREST, t.call_open_interest});
    if (has_value(t.put_open_interest) && !same(t.put_open_interest, p.put_open_interest))
      send(TickSize{req_id, tick::OPTION_PUT_OPEN_INTEREST, t.put_open_interest});
  }
  l.sent_any = true;
  // Must come after the comparisons: p refers to l.last from the second delivery on.
  l.last = t;
  // A snapshot ends by itself once its data is complete. forget_line() erases the line, so l must
  // not be used after it.
  if (l.snapshot && t.snapshot_done) {
    send(TickSnapshotEnd{req_id});
    forget_line(req_id);
  }
}

}  // namespace morvane::broker
