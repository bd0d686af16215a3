#include "ui/dialogs/strategy_submit_worker.h"

#include "foundation/reply_wait.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <memory>

#include "common/json.h"
#include "common/logging.h"
#include "common/text_format.h"
#include "foundation/endpoint.h"

namespace morvane::ui {

namespace {

log::Logger& logger() {
  static log::Logger lg = log::get("settings_dialog");
  return lg;
}

constexpr int DEADLINE_LOOK_MS = 50;

QString shown(const std::string& text) {
  return QString::fromStdString(endpoint::redact_text(text::drop_invalid_utf8(text)));
}

// A detail or message as one line of text; empty when it says nothing.
std::string render(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) {
    std::string out;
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
  for (const char* key : {"detail", "message"})
    if (body.contains(key))
      if (std::string t = render(body[key]); !text::trim(t).empty()) return t;
  return {};
}

}  // namespace

QString strategy_reply_report(int status, const QString& reason, const QByteArray& body) {
  const std::string raw = text::drop_invalid_utf8(body.toStdString());
  if (status >= 200 && status < 300) {
    Json parsed = Json::object();
    if (!text::trim(raw).empty()) {
      try {
        parsed = Json::parse(raw);
      } catch (const std::exception&) {
        return QStringLiteral("Invalid reply from the server (not JSON)");
      }
    }
    if (!parsed.is_object()) return QStringLiteral("Invalid reply from the server (not a JSON object)");
    const std::string word =
        parsed.contains("status") ? text::to_lower(text::trim(text::py_str(parsed["status"]))) : std::string();
    if (word == "ok" || word == "activated" || word == "updated" || word == "success") return {};
    const std::string detail = detail_of(parsed);
    return detail.empty() ? QStringLiteral("Unknown server error")
                          : shown(text::first_chars(detail, REPLY_TEXT_LIMIT));
  }
  Json parsed;
  try {
    parsed = Json::parse(raw);
  } catch (const std::exception&) {
    // Not JSON: the raw text below is the report.
  }
  if (std::string detail = detail_of(parsed); !detail.empty())
    return shown(text::first_chars(detail, REPLY_TEXT_LIMIT));
  if (const std::string trimmed = text::trim(raw); !trimmed.empty())
    return shown(text::first_chars(trimmed, REPLY_TEXT_LIMIT));
  return QStringLiteral("HTTP %1 %2").arg(status).arg(reason).trimmed();
}

StrategySubmitWorker::StrategySubmitWorker(QString url, QString token, std::vector<std::string> selected,
                                             QSslConfiguration tls, double timeout, Clock& clock, QObject* parent)
    : QThread(parent),
      _url(std::move(url)),
      _token(std::move(token)),
      _selected(std::move(selected)),
      _tls(std::move(tls)),
      _timeout(timeout),
      _clock(clock) {
  setObjectName(QStringLiteral("strategy-submit"));
}

void StrategySubmitWorker::run() {
  QString report;
  try {
    report = _submit();
  } catch (...) {
    report = shown(log::current_exception_text());
  }
  if (!report.isEmpty()) MLOG_WARNING(logger(), "Strategy selection not accepted: {}", report.toStdString());
  Q_EMIT finished(report);
}

QString StrategySubmitWorker::_submit() {
  Json body = Json::object();
  body["selected_strategies"] = Json::array();
  for (const auto& id : _selected) body["selected_strategies"].push_back(id);

  QNetworkAccessManager manager;
  QNetworkRequest request{QUrl(_url)};
  request.setSslConfiguration(_tls);
  // The bearer token goes to the service only, never on to a redirect target.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
  request.setRawHeader("Authorization", "Bearer " + _token.toUtf8());
  request.setRawHeader("User-Agent", "Morvane/1.0");
  std::unique_ptr<QNetworkReply> reply(manager.post(request, QByteArray::fromStdString(text::json_dump(body))));
  const bool timed_out = wait_for_reply(*reply, _timeout, _clock, DEADLINE_LOOK_MS);

  if (timed_out)
    return QStringLiteral("Connection error: no answer within %1 s").arg(QString::fromStdString(text::py_float(_timeout)));
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid())
    return QStringLiteral("Connection error: ") + shown(reply->errorString().toStdString());
  const QString reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
  return strategy_reply_report(status.toInt(), reason, reply->readAll());
}

}  // namespace morvane::ui
