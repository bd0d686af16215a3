#include "ui/i18n/qt_text.h"

namespace morvane::ui {

QMessageBox::StandardButton message_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                        const QString& text, QMessageBox::StandardButtons buttons,
                                        QMessageBox::StandardButton default_button) {
  QMessageBox box(icon, title, QString(), buttons, parent);
  box.setTextFormat(Qt::PlainText);
  box.setText(text);
  if (default_button != QMessageBox::NoButton) box.setDefaultButton(default_button);
  int answer = box.exec();
  return static_cast<QMessageBox::StandardButton>(answer);
}

}  // namespace morvane::ui
