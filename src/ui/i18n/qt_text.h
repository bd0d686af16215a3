#pragma once
// The one road for interface texts into Qt widgets. Each wrapper passes only
// its text argument through the translation step (translation.h) and always
// runs the Qt call; the other arguments pass unchanged. Code in src/ never
// hands a literal text to the wrapped Qt setters and constructors directly
// (a test enforces it); tool tips, message boxes, icon forms of the
// factories and adders, and addItems are not translated.
//
// Text from outside the program (signal fields, broker errors, log lines,
// service messages) is shown only through make_label and message_box, which
// show it as plain text: Qt would otherwise render markup in it, and an
// <img> can reach local files.
#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVariant>
#include <utility>

#include "ui/i18n/translation.h"

namespace morvane::ui {

// --- setters ---------------------------------------------------------------
inline void set_text(QLabel* w, const QString& text) { w->setText(i18n::step(text)); }
inline void set_text(QAbstractButton* w, const QString& text) { w->setText(i18n::step(text)); }
inline void set_text(QAction* a, const QString& text) { a->setText(i18n::step(text)); }
inline void set_title(QGroupBox* w, const QString& title) { w->setTitle(i18n::step(title)); }
inline void set_title(QMenu* m, const QString& title) { m->setTitle(i18n::step(title)); }
inline void set_window_title(QWidget* w, const QString& title) { w->setWindowTitle(i18n::step(title)); }
inline void set_tab_text(QTabWidget* w, int index, const QString& text) { w->setTabText(index, i18n::step(text)); }
inline void set_item_text(QComboBox* w, int index, const QString& text) { w->setItemText(index, i18n::step(text)); }
inline void set_placeholder_text(QLineEdit* w, const QString& text) { w->setPlaceholderText(i18n::step(text)); }
inline void set_suffix(QSpinBox* w, const QString& suffix) { w->setSuffix(i18n::step(suffix)); }
inline void set_suffix(QDoubleSpinBox* w, const QString& suffix) { w->setSuffix(i18n::step(suffix)); }
inline void set_prefix(QSpinBox* w, const QString& prefix) { w->setPrefix(i18n::step(prefix)); }
inline void set_prefix(QDoubleSpinBox* w, const QString& prefix) { w->setPrefix(i18n::step(prefix)); }

// --- adders ----------------------------------------------------------------
// The item text is translated, the item data never.
inline void add_item(QComboBox* w, const QString& text, const QVariant& data = {}) {
  w->addItem(i18n::step(text), data);
}
inline void add_item(QComboBox* w, const QIcon& icon, const QString& text, const QVariant& data = {}) {
  w->addItem(icon, text, data);
}
inline int add_tab(QTabWidget* w, QWidget* page, const QString& label) { return w->addTab(page, i18n::step(label)); }
inline int add_tab(QTabWidget* w, QWidget* page, const QIcon& icon, const QString& label) {
  return w->addTab(page, icon, i18n::step(label));
}
inline void add_row(QFormLayout* form, const QString& label, QWidget* field) { form->addRow(i18n::step(label), field); }
inline void add_row(QFormLayout* form, const QString& label, QLayout* field) { form->addRow(i18n::step(label), field); }
inline QMenu* add_menu(QMenuBar* bar, const QString& title) { return bar->addMenu(i18n::step(title)); }
inline QAction* add_action(QMenu* menu, const QString& text) { return menu->addAction(i18n::step(text)); }
template <typename Slot>
QAction* add_action(QMenu* menu, const QString& text, const QObject* context, Slot&& slot) {
  return menu->addAction(i18n::step(text), context, std::forward<Slot>(slot));
}
inline QAction* add_action(QMenu* menu, const QIcon& icon, const QString& text) { return menu->addAction(icon, text); }

// --- factories -------------------------------------------------------------
// Qt aligns a label by its text's own script, so in a right-to-left
// interface a Latin text (a product name, a number, an untranslated outside
// message) would sit on the left. This aligns it where the layout begins;
// an alignment set later replaces it.
void align_to_layout_start(QLabel* label);

// A label that shows its text as plain text, whatever it holds.
inline QLabel* make_label(const QString& text, QWidget* parent = nullptr) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(i18n::step(text));
  align_to_layout_start(label);
  return label;
}
inline QGroupBox* make_group_box(const QString& title, QWidget* parent = nullptr) {
  return new QGroupBox(i18n::step(title), parent);
}
inline QPushButton* make_push_button(const QString& text, QWidget* parent = nullptr) {
  return new QPushButton(i18n::step(text), parent);
}
inline QPushButton* make_push_button(const QIcon& icon, const QString& text, QWidget* parent = nullptr) {
  return new QPushButton(icon, text, parent);
}
inline QCheckBox* make_check_box(const QString& text, QWidget* parent = nullptr) {
  return new QCheckBox(i18n::step(text), parent);
}
inline QRadioButton* make_radio_button(const QString& text, QWidget* parent = nullptr) {
  return new QRadioButton(i18n::step(text), parent);
}
inline QAction* make_action(const QString& text, QObject* parent = nullptr) {
  return new QAction(i18n::step(text), parent);
}
inline QAction* make_action(const QIcon& icon, const QString& text, QObject* parent = nullptr) {
  return new QAction(icon, text, parent);
}

// --- message boxes -----------------------------------------------------------
// A modal message box whose title and text are never read as markup; the
// title and each line of the text pass through the translation step (a line
// the layer does not know stays as it is), and in a right-to-left interface
// the text starts on the right. Returns the button pressed.
QMessageBox::StandardButton message_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                        const QString& text,
                                        QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                        QMessageBox::StandardButton default_button = QMessageBox::NoButton);

}  // namespace morvane::ui
