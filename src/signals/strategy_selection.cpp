/*
 * Sends the user's strategy selection to the service as one JSON POST and turns whatever comes
 * back into a line of text, where an empty string means accepted. submit() asks refusal() first,
 * so a disallowed address or a blank token ends the call before the network is touched; then
 * _post() builds the request, waits for the reply and hands it to strategy_reply_report(). Any
 * exception on that path becomes report text as well. The object keeps no state between
 * submissions: address and token are looked up again on each call.
 */
#include "signals/strategy_selection.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <memory>

#include "common/json.h"
#include "common/logging.h"
#include "common/text_format.h"
#include "foundation/endpoint.h"
#include "foundation/reply_wait.h"
#include "foundation/ssl_helper.h"

namespace morvane {

namespace {

log::Logger& logger() {
  static log::Logger lg = log::get("core.strategy_selection");
  return lg;
}

constexpr int DEADLINE_LOOK_MS = 50;

// Error texts and server replies pass through here before they reach the user or the log, with
// invalid UTF-8 dropped first so that the redaction works on well-formed text.
std::string shown(const std::string& text) { return endpoint::redact_text(text::drop_invalid_utf8(text)); }

// A detail or message as one line of text; empty when it says nothing.
std::string render(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) {
    std::string out;
    // Joins the entries that say something: [{"msg": "a"}, {"x": 1}, "b"] gives "a; b". An object
    // without "msg" renders as empty and is skipped, so it leaves no stray separator.
    for (const Json& entry : value) {
      std::string item;
      if (entry.is_object())
        item = entry.contains("msg") ? render(entry["msg"]) : std::string();
      else
        item = render(entry);
      if (item.empty()) continue;
      if (!out.empty()) out += "; ";
      out += item;
    }
    return out;
  }
  return text::json_dump(value);
}

// The body's detail, else its message; empty when neither says anything.
std::string detail_of(const Json& body) {
  if (!body.is_object()) return {};
  // "detail" wins over "message", but a detail that is blank after trimming falls through to the
  // message.
  for (const char* key : {"detail", "message"})
    if (body.contains(key))
      if (std::string t = render(body[key]); !text::trim(t).empty()) return t;
  return {};
}

}  // namespace

std::string strategy_reply_report(int status, std::string_view reason, std::string_view body) {
  const std::string raw = text::drop_invalid_utf8(std::string(body));
  if (status >= 200 && status < 300) {
    // A blank 2xx body keeps this empty object; it then has no status word and no detail, and ends
    // as "Unknown server error" rather than as accepted.
    Json parsed = Json::object();
    if (!text::trim(raw).empty()) {
      try {
        parsed = Json::parse(raw);
      } catch (const std::exception&) {
        return "Invalid reply from the server (not JSON)";
      }
    }
    if (!parsed.is_object()) return "Invalid reply from the server (not a JSON object)";
    const std::string word =
        parsed.contains("status") ? text::to_lower(text::trim(text::py_str(parsed["status"]))) : std::string();
    // A 2xx code alone is not acceptance, the body's status word has to confirm it: {"status":
    // "error", "detail": "x"} under 200 is reported as "x".
    if (word == "ok" || word == "activated" || word == "updated" || word == "success") return {};
    const std::string detail = detail_of(parsed);
    return detail.empty() ? "Unknown server error" : shown(text::first_chars(detail, REPLY_TEXT_LIMIT));
  }
  // Stays null when parsing fails; detail_of() gives an empty text for a non-object, so the raw
  // body is tried next.
  Json parsed;
  try {
    parsed = Json::parse(raw);
  } catch (const std::exception&) {
    // Not JSON: the raw text below is the report.
  }
  if (std::string detail = detail_of(parsed); !detail.empty()) return shown(text::first_chars(detail, REPLY_TEXT_LIMIT));
  // Also reached by JSON that has neither key: {"error": "x"} is shown as it came, cut to
  // REPLY_TEXT_LIMIT characters.
  if (const std::string trimmed = text::trim(raw); !trimmed.empty())
    return shown(text::first_chars(trimmed, REPLY_TEXT_LIMIT));
  // The trim removes the trailing space left by an empty reason phrase: "HTTP 503 " becomes "HTTP
  // 503".
  return text::trim("HTTP " + std::to_string(status) + " " + std::string(reason));
}

StrategySelection::StrategySelection(const SettingsReader& settings) : StrategySelection(settings, Options{}) {}

// _clock is bound from _opt, so _opt has to stay declared before it in the class. A clock passed
// in the options is kept by reference and must outlive this object.
StrategySelection::StrategySelection(const SettingsReader& settings, Options options)
    : _settings(settings), _opt(std::move(options)), _clock(_opt.clock ? *_opt.clock : system_clock()) {}

std::string StrategySelection::_base() const {
  return _opt.service_base.empty() ? endpoint::get_wss_url() : _opt.service_base;
}

std::string StrategySelection::_token() const { return text::trim(text::py_str(_settings.get("device_token", ""))); }

std::string StrategySelection::refusal() const {
  const std::string base = _base();
  if (base.empty() || !endpoint::base_allowed(base)) return "Signal service unavailable";
  if (_token().empty()) return "No device token found. Please complete the setup first.";
  return {};
}

// The catch-all is what keeps the promise never to throw; refusals and exceptions share the log
// line at the end with the server's own rejections.
std::string StrategySelection::submit(const std::vector<std::string>& selected) const {
  std::string report;
  try {
    report = refusal();
    if (report.empty()) report = _post(endpoint::api_endpoint_of(_base(), STRATEGY_SELECT_PATH), _token(), selected);
  } catch (...) {
    report = shown(log::current_exception_text());
  }
  if (!report.empty()) MLOG_WARNING(logger(), "Strategy selection not accepted: {}", report);
  return report;
}

std::string StrategySelection::_post(const std::string& url, const std::string& token,
                                     const std::vector<std::string>& selected) const {
  Json body = Json::object();
  // The array is created up front so that an empty selection still sends "selected_strategies": []
  // instead of leaving the key out.
  body["selected_strategies"] = Json::array();
  for (const auto& id : selected) body["selected_strategies"].push_back(id);

  QNetworkAccessManager manager;
  QNetworkRequest request{QUrl(QString::fromStdString(url))};
  request.setSslConfiguration(_opt.tls ? *_opt.tls : ssl_helper::get_ssl_context());
  // The bearer token goes to the service only, never on to a redirect target.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
  request.setRawHeader("Authorization", "Bearer " + QByteArray::fromStdString(token));
  request.setRawHeader("User-Agent", "Morvane/1.0");
  // Qt makes the manager the parent of its replies. The reply is declared after the manager and so
  // is destroyed first; in the opposite order the manager would delete it and the unique_ptr would
  // delete it again.
  std::unique_ptr<QNetworkReply> reply(manager.post(request, QByteArray::fromStdString(text::json_dump(body))));
  const bool timed_out = wait_for_reply(*reply, _opt.request_timeout, _clock, DEADLINE_LOOK_MS);

  if (timed_out) return "Connection error: no answer within " + text::py_float(_opt.request_timeout) + " s";
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // Without a status no HTTP answer arrived at all. Refusals such as 401, and redirects, which are
  // not followed, do carry a status and go on to the report below.
  if (!status.isValid()) return "Connection error: " + shown(reply->errorString().toStdString());
  const std::string reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString().toStdString();
  const QByteArray answer = reply->readAll();
  return strategy_reply_report(status.toInt(), reason, std::string_view(answer.constData(), answer.size()));
}

}  // namespace morvane
