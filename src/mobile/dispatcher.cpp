/*
 * Turns an HTTP request into one answer: look up the route, check the token, run the handler, and
 * map whatever it throws to a status. Handlers read input through the body and query models, which
 * gather problems as fields are read and throw them together from check(), so check() has to come
 * after the last read and before the values are used. The token check shares a mutex-guarded table
 * of failures per address. The route table has no lock of its own, so routes belong in it before
 * requests arrive.
 */
#include "mobile/dispatcher.h"

#include <cmath>

#include "common/logging.h"
#include "common/time_util.h"
#include "common/value_read.h"
#include "signals/signal_validator.h"

namespace morvane::mobile {

namespace {
log::Logger& logger() {
  static log::Logger lg = log::get("mobile.dispatcher");
  return lg;
}

Json missing(Json loc) { return BodyModel::problem(std::move(loc), "field required", "value_error.missing"); }
}  // namespace

// Erases seven characters, the dot and six zeros, and leaves the plus sign:
// "10:00:00.000000+00:00" becomes "10:00:00+00:00", while "10:00:00.250000+00:00" stays whole.
std::string phone_instant(double epoch_seconds) {
  std::string s = timeutil::iso_utc(epoch_seconds);
  const auto dot = s.find(".000000+");
  if (dot != std::string::npos) s.erase(dot, 7);
  return s;
}

// ---------------------------------------------------------------------------
// Models

Json BodyModel::problem(Json loc, const std::string& msg, const std::string& type) {
  return Json{{"loc", std::move(loc)}, {"msg", msg}, {"type", type}};
}

// Does not throw for bad input. Each failure leaves _body null and lists one problem, so later
// field reads find no object and add no "field required" entries on top of it.
BodyModel::BodyModel(const std::string& body) {
  if (value::strip(body).empty()) {
    _problems.push_back(missing(Json::array({"body"})));
    return;
  }
  try {
    _body = Json::parse(body);
  } catch (...) {
    // The problem list tells the caller; the body's text is not logged.
    _problems.push_back(problem(Json::array({"body"}), "Invalid JSON body", "value_error.jsondecode"));
    return;
  }
  if (!_body.is_object()) {
    _problems.push_back(problem(Json::array({"body"}), "value is not a valid dict", "type_error.dict"));
    // Drops a valid but non-object value such as [1,2], so it is handled like a body that failed
    // to parse.
    _body = Json();
  }
}

// The pointer leads into _body, so it is good only while the model lives. A null result means
// absent, and a problem was added only if the field was required; callers return nullopt without
// adding another.
const Json* BodyModel::_field(const std::string& field, bool required) {
  if (!_body.is_object()) return nullptr;  // the body's own problem is already listed
  auto it = _body.find(field);
  if (it == _body.end() || it->is_null()) {
    if (required) _problems.push_back(missing(Json::array({"body", field})));
    return nullptr;
  }
  return &*it;
}

std::optional<long long> BodyModel::whole(const std::string& field, bool required) {
  const Json* v = _field(field, required);
  if (!v) return std::nullopt;
  if (v->is_number_integer()) {
    // The parser stores non-negative integers as unsigned, and one above the signed range would
    // turn negative in the conversion below. The bound sits a little under that maximum of about
    // 9.22e18, so 9500000000000000000 is refused.
    if (v->is_number_unsigned() && v->get<unsigned long long>() > 9'000'000'000'000'000'000ULL) {
      _problems.push_back(problem(Json::array({"body", field}), "value is not a valid integer", "type_error.integer"));
      return std::nullopt;
    }
    return v->get<long long>();
  }
  if (v->is_number_float() || v->is_string()) {
    auto n = value::read_number(*v);
    // 5.0 gives 5 and 5.5 is a problem. The size test must precede the cast, because converting a
    // double outside the range of long long is undefined. Booleans reach neither branch and end as
    // a problem.
    if (n && std::isfinite(*n) && std::trunc(*n) == *n && std::fabs(*n) < 9e18) return static_cast<long long>(*n);
  }
  _problems.push_back(problem(Json::array({"body", field}), "value is not a valid integer", "type_error.integer"));
  return std::nullopt;
}

std::optional<double> BodyModel::number(const std::string& field, bool required) {
  const Json* v = _field(field, required);
  if (!v) return std::nullopt;
  if (v->is_number() || v->is_string()) {
    auto n = value::read_number(*v);
    if (n && std::isfinite(*n)) return *n;
  }
  _problems.push_back(problem(Json::array({"body", field}), "value is not a valid float", "type_error.float"));
  return std::nullopt;
}

std::optional<std::string> BodyModel::text(const std::string& field, bool required) {
  const Json* v = _field(field, required);
  if (!v) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  // A number is accepted and turned into text, so an id sent as 123 without quotes still reads;
  // booleans, arrays and objects are problems.
  if (v->is_number()) return value::text_of(*v);
  _problems.push_back(problem(Json::array({"body", field}), "str type expected", "type_error.str"));
  return std::nullopt;
}

std::optional<bool> BodyModel::flag(const std::string& field, bool required) {
  const Json* v = _field(field, required);
  if (!v) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>();
  // Only integers 0 and 1 count; 2 and the float 1.0 fall through to the problem.
  if (v->is_number_integer() && (v->get<long long>() == 0 || v->get<long long>() == 1)) return v->get<long long>() == 1;
  if (v->is_string()) {
    const std::string w = value::strip(v->get<std::string>());
    // The spellings are compared exactly after stripping, so "True" passes but "tRUE" does not.
    for (const char* t : {"1", "true", "yes", "on", "True", "TRUE", "Yes", "YES", "On", "ON"})
      if (w == t) return true;
    for (const char* f : {"0", "false", "no", "off", "False", "FALSE", "No", "NO", "Off", "OFF"})
      if (w == f) return false;
  }
  _problems.push_back(
      problem(Json::array({"body", field}), "value could not be parsed to a boolean", "type_error.bool"));
  return std::nullopt;
}

std::optional<Json> BodyModel::object(const std::string& field, bool required) {
  const Json* v = _field(field, required);
  if (!v) return std::nullopt;
  if (v->is_object()) return *v;
  _problems.push_back(problem(Json::array({"body", field}), "value is not a valid dict", "type_error.dict"));
  return std::nullopt;
}

std::optional<Json> BodyModel::list(const std::string& field, bool required) {
  const Json* v = _field(field, required);
  if (!v) return std::nullopt;
  if (v->is_array()) return *v;
  _problems.push_back(problem(Json::array({"body", field}), "value is not a valid list", "type_error.list"));
  return std::nullopt;
}

void BodyModel::check() const {
  if (!_problems.empty()) throw ValidationError(_problems);
}

// A parameter that is present but empty returns the empty text, not the fallback.
std::string QueryModel::text(const std::string& name, const std::string& fallback) {
  auto it = _query.find(name);
  return it == _query.end() ? fallback : it->second;
}

// The fallback is also returned for an unreadable value, together with a listed problem, so the
// result can't be told from a real default until check() has passed.
double QueryModel::number(const std::string& name, double fallback) {
  auto it = _query.find(name);
  if (it == _query.end()) return fallback;
  auto n = value::read_number(Json(it->second));
  if (n && std::isfinite(*n)) return *n;
  _problems.push_back(BodyModel::problem(Json::array({"query", name}), "value is not a valid float", "type_error.float"));
  return fallback;
}

long long QueryModel::whole(const std::string& name, long long fallback) {
  auto it = _query.find(name);
  if (it == _query.end()) return fallback;
  auto n = value::read_number(Json(it->second));
  if (n && std::isfinite(*n) && std::trunc(*n) == *n && std::fabs(*n) < 9e18) return static_cast<long long>(*n);
  _problems.push_back(
      BodyModel::problem(Json::array({"query", name}), "value is not a valid integer", "type_error.integer"));
  return fallback;
}

void QueryModel::check() const {
  if (!_problems.empty()) throw ValidationError(_problems);
}

// ---------------------------------------------------------------------------
// Failed tokens

bool FailedTokenLimiter::blocked(const std::string& address) {
  std::lock_guard<std::mutex> g(_m);
  auto it = _entries.find(address);
  // The comparison is strict, so a block is over at the very instant blocked_until is reached.
  return it != _entries.end() && it->second.blocked_until > _clock.monotonic();
}

void FailedTokenLimiter::record_failure(const std::string& address) {
  std::lock_guard<std::mutex> g(_m);
  // Monotonic time keeps windows and blocks unaffected when the system clock is changed.
  const double now = _clock.monotonic();
  auto it = _entries.find(address);
  if (it == _entries.end()) {
    // Room is made before the insert, so the table does not grow past max_addresses.
    if (_entries.size() >= _options.max_addresses) _prune(now);
    it = _entries.emplace(address, Entry{now, 0, 0.0}).first;
  }
  Entry& e = it->second;
  // The window is fixed from its first failure, not sliding; a failure after it has run out starts
  // a new count.
  if (now - e.window_start > _options.window_sec) {
    e.window_start = now;
    e.failures = 0;
  }
  // The failure after the allowed number starts the block: with max_failures 5, the sixth does. A
  // running block is not extended. The count is not reset here, so if the block ends inside the
  // same window, the next failure blocks again at once.
  if (++e.failures > _options.max_failures && e.blocked_until <= now) {
    e.blocked_until = now + _options.block_sec;
    MLOG_WARNING(logger(), "Too many invalid phone tokens from {}; refusing it for {:.0f} s", address,
                 _options.block_sec);
  }
}

std::size_t FailedTokenLimiter::tracked() const {
  std::lock_guard<std::mutex> g(_m);
  return _entries.size();
}

// An entry is dropped only when both its block and its window are over; dropping it earlier would
// forget failures that still count.
void FailedTokenLimiter::_prune(double now) {
  for (auto it = _entries.begin(); it != _entries.end();) {
    const bool stale = it->second.blocked_until <= now && now - it->second.window_start > _options.window_sec;
    it = stale ? _entries.erase(it) : std::next(it);
  }
  // Still full: the oldest window goes, a blocked address last.
  while (_entries.size() >= _options.max_addresses) {
    auto victim = _entries.begin();
    for (auto it = _entries.begin(); it != _entries.end(); ++it) {
      // An unblocked entry is preferred over a blocked one; between two alike, the older
      // window_start is chosen.
      const bool vb = victim->second.blocked_until > now, ib = it->second.blocked_until > now;
      if ((vb && !ib) || (vb == ib && it->second.window_start < victim->second.window_start)) victim = it;
    }
    _entries.erase(victim);
  }
}

// ---------------------------------------------------------------------------
// Dispatch

Dispatcher::Dispatcher(std::function<std::string()> current_token, FailedTokenLimiter& limiter)
    : _current_token(std::move(current_token)), _limiter(limiter) {}

void Dispatcher::add(Route route) {
  auto& by_method = _routes[route.path];
  // Adding the same path and method again replaces the earlier route.
  by_method[route.method] = std::move(route);
}

void Dispatcher::get(const std::string& path, Touches touches, std::function<Json(const HttpRequest&)> run,
                     bool auth) {
  // The wrapped handler can only return a 200; for another status it throws, and guarded() builds
  // the answer.
  add(Route{"GET", path, auth, touches, [run](const HttpRequest& r) { return HttpAnswer::json(200, run(r)); }});
}

void Dispatcher::post(const std::string& path, Touches touches, std::function<Json(const HttpRequest&)> run,
                      bool auth) {
  add(Route{"POST", path, auth, touches, [run](const HttpRequest& r) { return HttpAnswer::json(200, run(r)); }});
}

std::optional<Touches> Dispatcher::touches(const std::string& method, const std::string& path) const {
  auto by_path = _routes.find(path);
  if (by_path == _routes.end()) return std::nullopt;
  auto route = by_path->second.find(method);
  if (route == by_path->second.end()) return std::nullopt;
  return route->second.touches;
}

bool Dispatcher::token_matches(const std::string& presented) const {
  // The valid token is fetched anew for each comparison, and the comparison's timing is meant not
  // to reveal how much of a guess was right.
  return constant_time_equals(presented, _current_token());
}

void Dispatcher::require_auth(const HttpRequest& request) const {
  const std::string* header = request.header("authorization");
  std::string presented;
  if (header) {
    presented = *header;
    // Removes every "Bearer ", searching from the start each time, so "Bearer Bearer abc" becomes
    // "abc"; a bare token without the prefix is accepted too.
    for (auto pos = presented.find("Bearer "); pos != std::string::npos; pos = presented.find("Bearer "))
      presented.erase(pos, 7);
    presented = value::strip(presented);
    // The limiter holds back guesses only: another client's wrong tokens
    // from a shared address never refuse the phone.
    if (token_matches(presented)) return;
  }
  // Wrong tokens sent during a block stop here and are not counted. A missing header gets 422 and
  // is not counted either, but it does get 429 while the address is blocked.
  if (_limiter.blocked(request.remote)) throw ApiError(429, "Too many invalid tokens; try again later");
  if (!header) throw ValidationError(Json::array({missing(Json::array({"header", "authorization"}))}));
  _limiter.record_failure(request.remote);
  throw ApiError(401, "Invalid token");
}

// The two specific types derive from std::runtime_error, so their handlers must stay above the
// std::exception one, or refusals would become 500 answers.
HttpAnswer Dispatcher::guarded(const std::function<HttpAnswer()>& run) {
  try {
    return run();
  } catch (const ApiError& e) {
    return HttpAnswer::detail(e.status, e.what());
  } catch (const ValidationError& e) {
    return HttpAnswer::json(422, Json{{"detail", e.problems}});
  } catch (const std::exception& e) {
    MLOG_ERROR(logger(), "Phone route failed: {}", e.what());
    return HttpAnswer::detail(500, e.what());
  } catch (...) {
    MLOG_ERROR(logger(), "Phone route failed: {}", log::current_exception_text());
    return HttpAnswer::detail(500, log::current_exception_text());
  }
}

void Dispatcher::dispatch(const HttpRequest& request, const Reply& reply, HttpServer& server) const {
  auto path = _routes.find(request.path);
  // Unknown paths and methods are answered before the token is looked at, so a 404 or 405 needs no
  // token and records no failure.
  if (path == _routes.end()) return reply.send(HttpAnswer::detail(404, "Not Found"));
  auto route_it = path->second.find(request.method);
  if (route_it == path->second.end()) {
    HttpAnswer a = HttpAnswer::detail(405, "Method Not Allowed");
    std::string allow;
    for (const auto& [m, r] : path->second) allow += (allow.empty() ? "" : ", ") + m;
    a.headers.emplace_back("Allow", allow);
    return reply.send(std::move(a));
  }
  const Route& route = route_it->second;
  if (route.auth) {
    HttpAnswer refusal;
    bool refused = false;
    // Success is signalled by a default HttpAnswer, whose status must be 200; any other default
    // would refuse every authorised request.
    refusal = guarded([&] {
      require_auth(request);
      return HttpAnswer();
    });
    refused = refusal.status != 200;
    if (refused) return reply.send(std::move(refusal));
  }
  if (runs_on_pool(route.touches)) {
    auto run = route.run;
    // The handler and request are captured by value because the work may run after this call has
    // returned. guarded() sits inside the lambda so that exceptions are caught on the worker's
    // side, where this function's frame could not catch them.
    server.run_blocking(reply, [run, request] { return guarded([&] { return run(request); }); });
    return;
  }
  reply.send(guarded([&] { return route.run(request); }));
}

}  // namespace morvane::mobile
