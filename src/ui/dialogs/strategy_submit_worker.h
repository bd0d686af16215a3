#pragma once
// One submission of the user's strategy selection to the signal service, on
// a Qt thread of its own. The worker touches no widget: its one result, empty
// when the service accepted, reaches the dialog through `finished`.
#include <QByteArray>
#include <QSslConfiguration>
#include <QString>
#include <QThread>

#include <string>
#include <vector>

#include "common/clock.h"

namespace morvane::ui {

// Most characters of a raw reply body shown to the user.
inline constexpr int REPLY_TEXT_LIMIT = 300;

// What the user is told about one HTTP reply: empty when the service
// accepted. The service host never appears in it.
QString strategy_reply_report(int status, const QString& reason, const QByteArray& body);

class StrategySubmitWorker : public QThread {
  Q_OBJECT
 public:
  StrategySubmitWorker(QString url, QString token, std::vector<std::string> selected, QSslConfiguration tls,
                        double timeout, Clock& clock, QObject* parent = nullptr);

 Q_SIGNALS:
  // Empty when the service accepted the selection, else the text to show.
  void finished(const QString& error);

 protected:
  void run() override;

 private:
  QString _submit();

  QString _url;
  QString _token;
  std::vector<std::string> _selected;
  QSslConfiguration _tls;
  double _timeout;
  Clock& _clock;
};

}  // namespace morvane::ui
