/*
 * Aligns labels for right-to-left layouts and runs the translated plain-text message box.
 */
#include "ui/i18n/qt_text.h"

#include <QGuiApplication>
#include <QStringList>

namespace morvane::ui {

void align_to_layout_start(QLabel* label) {
  if (QGuiApplication::layoutDirection() != Qt::RightToLeft) return;
  Qt::Alignment vertical = label->alignment() & Qt::AlignVertical_Mask;
  // Qt mirrors AlignRight in a right-to-left layout; AlignAbsolute stops that, so the text really
  // sits on the right.
  label->setAlignment(Qt::AlignRight | Qt::AlignAbsolute | vertical);
}

QMessageBox::StandardButton message_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                        const QString& text, QMessageBox::StandardButtons buttons,
                                        QMessageBox::StandardButton default_button) {
  QStringList lines = text.split('\n');
  // Translating line by line lets known lines change while unknown ones, and the blank ones, stay.
  for (QString& line : lines) line = i18n::step(line);
  // Built with an empty text so that the plain-text format is in place before any content arrives.
  QMessageBox box(icon, i18n::step(title), QString(), buttons, parent);
  box.setTextFormat(Qt::PlainText);
  box.setText(lines.join('\n'));
  // Looks up Qt's internal label by its object name, and skips the alignment if none is found.
  if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) align_to_layout_start(label);
  // Mirrored, the style draws a standard button's icon over a short Arabic
  // word ("Yes", "No"); the words alone read clearly.
  if (QGuiApplication::layoutDirection() == Qt::RightToLeft)
    for (QAbstractButton* b : box.buttons()) b->setIcon(QIcon());
  if (default_button != QMessageBox::NoButton) box.setDefaultButton(default_button);
  int answer = box.exec();
  return static_cast<QMessageBox::StandardButton>(answer);
}

}  // namespace morvane::ui
