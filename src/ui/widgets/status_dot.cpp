/*
 * Turns a status string into a colour and shows it through the label's style sheet.
 */
#include "ui/widgets/status_dot.h"

namespace morvane::ui {

StatusDot::StatusDot(QWidget* parent) : QLabel(parent) {
  // The 6px corner radius in set_status rounds a square of this size into a disc; change both
  // together.
  setFixedSize(13, 13);
  set_status("off");
}

QString StatusDot::color_of(const QString& status) {
  if (status == "ok") return "#4ade80";
  if (status == "error") return "#ff6b6b";
  if (status == "warn") return "#f0a030";
  return "#555";
}

void StatusDot::set_status(const QString& status) {
  _status = status;
  setStyleSheet(QString("background-color: %1; border-radius: 6px; border: 1px solid #222;").arg(color_of(status)));
}

}  // namespace morvane::ui
