#pragma once
// The one place where a phone request is authenticated, its input validated,
// its route run (on the server loop or the worker pool) and every refusal or
// failure turned into an HTTP answer. Controllers only add routes.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "mobile/http_server.h"

namespace morvane::mobile {

// A refusal with its status and `detail` text.
class ApiError : public std::runtime_error {
 public:
  ApiError(int status, const std::string& detail) : std::runtime_error(detail), status(status) {}
  int status;
};

// Input that does not fit its model: 422 with a `detail` list of
// {loc, msg, type}.
class ValidationError : public std::runtime_error {
 public:
  explicit ValidationError(Json problems) : std::runtime_error("validation failed"), problems(std::move(problems)) {}
  Json problems;
};

// A lenient reading of a JSON body: missing or mistyped fields are 422;
// numbers come from numbers or numeric text and must be finite; whole
// numbers refuse fractions and booleans; null counts as absent; unknown
// fields are ignored. Problems are collected, then `check()` throws them all.
class BodyModel {
 public:
  // Parses the body; malformed JSON or a body that is not an object is 422.
  explicit BodyModel(const std::string& body);
  std::optional<long long> whole(const std::string& field, bool required = true);
  std::optional<double> number(const std::string& field, bool required = true);
  std::optional<std::string> text(const std::string& field, bool required = true);
  std::optional<bool> flag(const std::string& field, bool required = true);
  std::optional<Json> object(const std::string& field, bool required = true);
  std::optional<Json> list(const std::string& field, bool required = true);
  void check() const;

  static Json problem(Json loc, const std::string& msg, const std::string& type);

 private:
  const Json* _field(const std::string& field, bool required);
  Json _body;
  Json _problems = Json::array();
};

// The query parameters of a request, read with the body models' rules: a
// missing one takes its default; a value present but not of its type (a
// number that is not a finite number, a whole number with a fraction, an
// empty number) is a 422 problem at ("query", name). Problems are collected,
// then `check()` throws them all.
class QueryModel {
 public:
  explicit QueryModel(const HttpRequest& request) : _query(request.query) {}
  std::string text(const std::string& name, const std::string& fallback = "");
  double number(const std::string& name, double fallback);
  long long whole(const std::string& name, long long fallback);
  void check() const;

 private:
  const std::map<std::string, std::string>& _query;
  Json _problems = Json::array();
};

// Failed-token attempts per address: more than `max_failures` within
// `window_sec` and that address's wrong or missing tokens get 429 for
// `block_sec`. The table is bounded; a valid token is never refused or
// delayed, so guesses from a shared address cannot lock the phone out.
class FailedTokenLimiter {
 public:
  using Options = TokenLimits;
  explicit FailedTokenLimiter(Clock& clock = system_clock()) : FailedTokenLimiter(clock, Options()) {}
  FailedTokenLimiter(Clock& clock, Options options) : _clock(clock), _options(options) {}

  bool blocked(const std::string& address);
  void record_failure(const std::string& address);
  std::size_t tracked() const;

 private:
  struct Entry {
    double window_start = 0.0;
    int failures = 0;
    double blocked_until = 0.0;
  };
  void _prune(double now);  // caller holds _m

  Clock& _clock;
  Options _options;
  mutable std::mutex _m;
  std::map<std::string, Entry> _entries;
};

// What a route's work reaches. The dispatcher alone turns it into a thread
// (`runs_on_pool`): anything that may block (the trade database, a broker
// connection, a position service) runs on the worker pool; the mobile cache
// and the settings store are memory and stay on the server loop.
enum class Touches : unsigned {
  nothing = 0,
  cache = 1u << 0,
  settings = 1u << 1,
  db = 1u << 2,
  broker = 1u << 3,     // calls on the primary bridge or an isolated market-data or manual connection
  positions = 1u << 4,  // the closer, the editor, the splitter, a running execution
  link_state = 1u << 5,  // a connection's connected and reconnecting flags (memory)
  queue = 1u << 6,       // the signal queue's intake (memory)
};
constexpr Touches operator|(Touches a, Touches b) {
  return static_cast<Touches>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool touches_any(Touches t, Touches of) { return (static_cast<unsigned>(t) & static_cast<unsigned>(of)) != 0; }
constexpr bool runs_on_pool(Touches t) { return touches_any(t, Touches::db | Touches::broker | Touches::positions); }

struct Route {
  std::string method;  // "GET" or "POST"
  std::string path;    // matched exactly as sent
  bool auth = true;    // the bearer token
  Touches touches = Touches::nothing;
  std::function<HttpAnswer(const HttpRequest& request)> run;
};

class Dispatcher {
 public:
  // `current_token` gives the valid token per request (it may create one).
  Dispatcher(std::function<std::string()> current_token, FailedTokenLimiter& limiter);

  void add(Route route);
  void get(const std::string& path, Touches touches, std::function<Json(const HttpRequest&)> run, bool auth = true);
  void post(const std::string& path, Touches touches, std::function<Json(const HttpRequest&)> run, bool auth = true);
  // What a route declared (nothing for an unknown one).
  std::optional<Touches> touches(const std::string& method, const std::string& path) const;

  // Serves one request; `server` runs blocking routes.
  void dispatch(const HttpRequest& request, const Reply& reply, HttpServer& server) const;

  // The token check of a request (the live socket reuses the comparison).
  // A valid token passes whatever the limiter holds; otherwise throws
  // ApiError 429 (an address over the limit) or 401, or ValidationError 422.
  void require_auth(const HttpRequest& request) const;
  bool token_matches(const std::string& presented) const;

  // Runs a route, turning its exceptions into answers.
  static HttpAnswer guarded(const std::function<HttpAnswer()>& run);

  // WebSocket routes, by exact path; the server takes upgrades on these only.
  void socket(const std::string& path, SocketRoute route) { _sockets[path] = std::move(route); }
  const std::map<std::string, SocketRoute>& socket_routes() const { return _sockets; }
  FailedTokenLimiter& limiter() const { return _limiter; }

 private:
  std::function<std::string()> _current_token;
  FailedTokenLimiter& _limiter;
  std::map<std::string, std::map<std::string, Route>> _routes;  // path -> method -> route
  std::map<std::string, SocketRoute> _sockets;
};

// The phone's instants: ISO-8601 UTC with "+00:00", the microseconds only
// when they are not zero.
std::string phone_instant(double epoch_seconds);

}  // namespace morvane::mobile
