#pragma once
// The connection bar's coloured disc: ok, warn, error or off (grey; also any
// other status). A new dot shows off.
#include <QLabel>
#include <QString>

namespace morvane::ui {

class StatusDot : public QLabel {
  Q_OBJECT
 public:
  explicit StatusDot(QWidget* parent = nullptr);
  void set_status(const QString& status);
  const QString& status() const { return _status; }
  // The disc colour of a status.
  static QString color_of(const QString& status);

 private:
  QString _status;
};

}  // namespace morvane::ui
