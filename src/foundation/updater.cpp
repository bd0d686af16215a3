/*
 * Asks the service for the current client version and reports a newer one. The "updater" thread
 * runs _loop, which calls _check_version after a first delay and then at each interval; check_now
 * runs the same check on the caller's thread. A check builds the address, does one blocking GET,
 * compares versions, stores the result under _m and calls on_update_available. _life serialises
 * start() and destruction, while _stop wakes the loop from its waits.
 */
#include "foundation/updater.h"

#include "foundation/reply_wait.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <cctype>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common/logging.h"
#include "common/paths.h"
#include "common/text_format.h"
#include "common/threads.h"
#include "foundation/endpoint.h"
#include "foundation/ssl_helper.h"
#include "common/value_read.h"

namespace morvane {

namespace {

// How often a pending request looks at its time limit, in real milliseconds.
constexpr int DEADLINE_LOOK_MS = 20;

const log::Logger& logger() {
  static log::Logger lg = log::get("core.updater");
  return lg;
}

// Splits at the dots and reads the leading digits of each piece: "1.10.3-beta" gives 1, 10, 3, and
// "v2" gives 0. There is at least one piece, even for blank text, and no piece is negative, which
// _compare_versions relies on for its subtraction.
std::vector<std::int64_t> version_pieces(std::string_view text) {
  const std::string trimmed = value::strip(text);
  std::vector<std::int64_t> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = trimmed.find('.', start);
    const std::string_view piece =
        std::string_view(trimmed).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    std::int64_t number = 0;
    for (char c : piece) {
      if (!std::isdigit(static_cast<unsigned char>(c))) break;
      const int digit = c - '0';
      // Too many digits hold the number at the maximum instead of overflowing; once there, further
      // digits leave it there.
      number = number > (std::numeric_limits<std::int64_t>::max() - digit) / 10
                   ? std::numeric_limits<std::int64_t>::max()
                   : number * 10 + digit;
    }
    pieces.push_back(number);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return pieces;
}

struct HttpAnswer {
  QByteArray body;
  std::string error;  // empty on success
};

// One GET on the calling thread, under its own event loop, bounded by
// `timeout` seconds on `clock` for the whole exchange. Error statuses are
// failures.
HttpAnswer blocking_get(const QUrl& url, const QList<std::pair<QByteArray, QByteArray>>& headers,
                        const QSslConfiguration& tls, double timeout, Clock& clock) {
  HttpAnswer answer;
  // The reply is delivered through a Qt event loop, which needs an application object.
  if (!QCoreApplication::instance()) {
    answer.error = "no Qt application for the network request";
    return answer;
  }
  QNetworkAccessManager manager;
  QNetworkRequest request(url);
  request.setSslConfiguration(tls);
  for (const auto& [name, value] : headers) request.setRawHeader(name, value);
  // Declared after the manager, so the reply is destroyed before it.
  std::unique_ptr<QNetworkReply> reply(manager.get(request));
  const bool timed_out = wait_for_reply(*reply, timeout, clock, DEADLINE_LOOK_MS);

  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // The time-out is tested first, so it is reported as such whatever error the reply holds. The
  // body is read only when no failure applies.
  if (timed_out) {
    answer.error = "request timed out after " + text::py_float(timeout) + " s";
  } else if (reply->error() != QNetworkReply::NoError) {
    answer.error = reply->errorString().toStdString();
    if (status.isValid()) answer.error = "HTTP " + std::to_string(status.toInt()) + ": " + answer.error;
  } else if (status.isValid() && status.toInt() >= 400) {
    answer.error = "HTTP " + std::to_string(status.toInt());
  } else {
    answer.body = reply->readAll();
  }
  return answer;
}

}  // namespace

// The first differing piece decides, compared as numbers: "1.10" against "1.9" gives 10 - 9 = 1,
// though as text it would sort lower. "1.2" equals "1.2.0".
std::int64_t _compare_versions(std::string_view a, std::string_view b) {
  const std::vector<std::int64_t> pa = version_pieces(a);
  const std::vector<std::int64_t> pb = version_pieces(b);
  const std::size_t n = std::max(pa.size(), pb.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t x = i < pa.size() ? pa[i] : 0;
    const std::int64_t y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x - y;  // both are non-negative, so this cannot overflow
  }
  return 0;
}

Updater::Updater(const SettingsReader& settings) : Updater(settings, Options{}) {}

// _clock is chosen from _opt, not from `options`, which has been moved from by then. This depends
// on _opt being declared before _clock. A clock passed in must outlive the updater.
Updater::Updater(const SettingsReader& settings, Options options)
    : _settings(settings), _opt(std::move(options)), _clock(_opt.clock ? *_opt.clock : system_clock()) {}

// Joins the loop, so it can take as long as a request in flight. It must not run on the updater
// thread, for instance from the callback, as a thread cannot join itself.
Updater::~Updater() {
  std::lock_guard<std::mutex> g(_life);
  _running = false;
  _stop.set();
  if (_thread.joinable()) _thread.join();
}

void Updater::start() {
  std::lock_guard<std::mutex> g(_life);
  if (_running.load() && _thread_alive.load()) return;
  // A loop told to stop may still be finishing a request; let it end first so
  // two loops never run.
  if (_thread.joinable()) {
    _stop.set();
    _thread.join();
  }
  _running = true;
  // Cleared only after the join above; clearing it sooner could let the old loop miss its stop and
  // carry on.
  _stop.clear();
  // Set before the thread starts, so thread_alive() is already true when start() returns and a
  // second start() does not launch another loop.
  _thread_alive = true;
  try {
    _thread = start_thread("updater", [this] {
      // The destructor clears the flag however the loop ends, including by an exception.
      struct Alive {
        std::atomic<bool>& flag;
        ~Alive() { flag = false; }
      } alive{_thread_alive};
      _loop();
    });
  } catch (...) {
    _running = false;
    _thread_alive = false;
    MLOG_ERROR(logger(), "Updater thread failed to start: {}", log::current_exception_text());
    return;
  }
  MLOG_INFO(logger(), "Updater started");
}

// Does not join: the finished thread is collected by the next start() or by the destructor.
void Updater::stop() {
  _running = false;
  _stop.set();
}

void Updater::_loop() {
  if (_stop.wait(_clock, UPDATE_FIRST_CHECK_DELAY)) return;
  while (_running.load()) {
    try {
      _check_version();
    } catch (...) {
      // A failed check is only logged, so the loop lives on and tries again after the next
      // interval.
      MLOG_DEBUG(logger(), "Update check failed: {}", log::current_exception_text());
    }
    if (_stop.wait(_clock, CHECK_INTERVAL)) return;
  }
}

// A newer version found here also fires on_update_available, on the caller's thread. A failed
// request gives the default record; the error form is for exceptions that escape _check_version,
// such as one from reading the settings.
Json Updater::check_now() {
  try {
    return _check_version();
  } catch (...) {
    return Json{{"error", log::current_exception_text()}};
  }
}

std::string Updater::latest_version() const {
  std::lock_guard<std::mutex> g(_m);
  return _latest_version;
}

std::string Updater::download_url() const {
  std::lock_guard<std::mutex> g(_m);
  return _download_url;
}

bool Updater::force_update() const {
  std::lock_guard<std::mutex> g(_m);
  return _force_update;
}

// The answer when the service could not be asked or gave nothing usable: null versions tell that
// apart from a completed check, which fills them in.
Json Updater::_default_record(const std::string& current) const {
  Json record = Json::object();
  record["update_available"] = false;
  record["latest_version"] = nullptr;
  record["minimum_version"] = nullptr;
  record["download_url"] = "";
  record["force_update"] = false;
  record["current_version"] = current;
  return record;
}

// An empty result means that no request may be made, and _check_version then returns the default
// record.
std::string Updater::_version_url(const std::string& current) const {
  const std::string path = std::string(VERSION_CHECK_PATH) + "?current=" + current + "&lang=" + _opt.lang;
  if (_opt.service_base.empty()) return endpoint::get_wss_url().empty() ? "" : endpoint::get_api_endpoint(path);
  // A plain-text base is taken only for loopback, like the signal link's.
  if (!endpoint::base_allowed(_opt.service_base)) return "";
  return endpoint::api_endpoint_of(_opt.service_base, path);
}

Json Updater::_check_version() {
  std::string current = value::strip(value::text_of(_settings.get("app_version", "")));
  // Without a known version, any release with a number above zero counts as newer.
  if (current.empty()) current = "0.0.0";
  Json record = _default_record(current);

  const std::string url = _version_url(current);
  const QUrl qurl(QString::fromStdString(url));
  if (url.empty() || !qurl.isValid()) return record;

  Json data;
  try {
    const HttpAnswer answer =
        blocking_get(qurl,
                     {{"User-Agent", QByteArray::fromStdString(std::string(APP_NAME) + "/" + current)},
                      {"Accept", "application/json"}},
                     _opt.tls ? *_opt.tls : ssl_helper::get_ssl_context(), _opt.request_timeout, _clock);
    if (!answer.error.empty()) throw std::runtime_error(answer.error);
    const std::string body = text::drop_invalid_utf8(std::string_view(answer.body.constData(), static_cast<std::size_t>(answer.body.size())));
    // A blank body is read as an empty object, so each field takes its fallback and the check ends
    // as "no update" rather than as a failure.
    data = value::strip(body).empty() ? Json::object() : parse_outside_json(body);
    if (!data.is_object()) throw std::runtime_error("the answer is not a JSON object");
  } catch (...) {
    MLOG_DEBUG(logger(), "Version check request failed: {}", log::current_exception_text());
    // Returns before the stored result is touched, so a failed request keeps the newer version
    // found by an earlier check.
    return record;
  }

  auto text_field = [&](const char* key, const std::string& fallback) {
    const std::string text = value::strip(value::text_of(data.value(key, Json())));
    return text.empty() ? fallback : text;
  };
  // A missing or blank version falls back to the running one, which compares as equal and so never
  // announces an update.
  const std::string latest = text_field("current_version", current);
  const std::string minimum = text_field("minimum_version", current);
  const std::string download = text_field("download_url", "");
  // The force flag comes from the service's "update_required" alone; the minimum version is passed
  // on in the record but not compared here.
  const bool force = value::truthy(data.value("update_required", Json(false)));
  record["latest_version"] = latest;
  record["minimum_version"] = minimum;
  record["download_url"] = download;
  record["force_update"] = force;

  if (_compare_versions(latest, current) > 0) {
    record["update_available"] = true;
    {
      // The lock covers only the three stored values and is released before the callback, which
      // may therefore call latest_version() and the other getters without deadlocking.
      std::lock_guard<std::mutex> g(_m);
      _latest_version = latest;
      _download_url = download;
      _force_update = force;
    }
    MLOG_INFO(logger(), "Update available: {} → {} (force={})", current, latest, text::py_bool(force));
    if (on_update_available) {
      try {
        on_update_available(latest, download, force);
      } catch (...) {
        // A throwing callback is logged and goes no further, so the record is still returned.
        MLOG_WARNING(logger(), "on_update_available callback failed: {}", log::current_exception_text());
      }
    }
  } else {
    // A completed check that finds nothing newer withdraws an earlier finding, for example once
    // the client itself has been updated.
    std::lock_guard<std::mutex> g(_m);
    _latest_version.clear();
    _download_url.clear();
    _force_update = false;
  }
  return record;
}

}  // namespace morvane
