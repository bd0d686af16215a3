/*
 * Runs the text wrappers around Qt's setters, adders and constructors and reads the text back from
 * the widget. One table of cases is reused under three conditions: no translation installed, a
 * lookup that puts brackets around its input, and a lookup that throws. In each, the Qt call must
 * have taken place, with the text that the condition calls for. The last test checks that labels
 * and message boxes stay in plain text format, so markup in a text is shown literally.
 */
#include "ui/i18n/qt_text.h"

#include <gtest/gtest.h>

#include <QStyle>
#include <QTimer>

#include "support/gui_app.h"
#include "support/modal_driver.h"
#include "ui/i18n/translation.h"

namespace morvane::ui {
namespace {

// Every wrapper with the Qt value it sets, read back.
struct WrapperCase {
  const char* name;
  std::function<QString(const QString&)> apply;
};

// The cases capture owner by reference and share the combo box, tabs, form and menus created here,
// which belong to owner. The returned vector must therefore not be used after owner is gone, and a
// case may find items left by an earlier one.
std::vector<WrapperCase> wrapper_cases(QWidget& owner) {
  auto* combo = new QComboBox(&owner);
  // set_item_text needs an item at index 0 to change, and the data stored with it must survive the
  // new text.
  combo->addItem(QString(), "first");
  auto* tabs = new QTabWidget(&owner);
  tabs->addTab(new QWidget, QString());
  // Built without a parent; setLayout hands it to form_host, which owns it from then on.
  auto* form = new QFormLayout;
  auto* form_host = new QWidget(&owner);
  form_host->setLayout(form);
  auto* bar = new QMenuBar(&owner);
  auto* menu = new QMenu(&owner);
  auto* spin = new QSpinBox(&owner);
  auto* dspin = new QDoubleSpinBox(&owner);
  // QFormLayout makes the label widget itself when a row is added by text, so the label has to be
  // fetched back through the layout.
  auto label_of_row = [form](int row) {
    auto* item = form->itemAt(row, QFormLayout::LabelRole);
    return qobject_cast<QLabel*>(item->widget())->text();
  };
  return {
      {"QLabel set text", [&owner](const QString& t) { auto* w = new QLabel(&owner); set_text(w, t); return w->text(); }},
      {"QAbstractButton set text",
       [&owner](const QString& t) { auto* w = new QCheckBox(&owner); set_text(w, t); return w->text(); }},
      {"QGroupBox set title", [&owner](const QString& t) { auto* w = new QGroupBox(&owner); set_title(w, t); return w->title(); }},
      {"QWidget set window title", [&owner](const QString& t) { set_window_title(&owner, t); return owner.windowTitle(); }},
      {"QAction set text", [&owner](const QString& t) { auto* a = new QAction(&owner); set_text(a, t); return a->text(); }},
      {"QTabWidget set tab text", [tabs](const QString& t) { set_tab_text(tabs, 0, t); return tabs->tabText(0); }},
      {"QMenu set title", [menu](const QString& t) { set_title(menu, t); return menu->title(); }},
      {"QComboBox set item text",
       [combo](const QString& t) {
         set_item_text(combo, 0, t);
         EXPECT_EQ(combo->itemData(0).toString(), "first");
         return combo->itemText(0);
       }},
      {"QLineEdit set placeholder text",
       [&owner](const QString& t) { auto* w = new QLineEdit(&owner); set_placeholder_text(w, t); return w->placeholderText(); }},
      {"QSpinBox set suffix", [spin](const QString& t) { set_suffix(spin, t); return spin->suffix(); }},
      {"QDoubleSpinBox set suffix", [dspin](const QString& t) { set_suffix(dspin, t); return dspin->suffix(); }},
      {"QSpinBox set prefix", [spin](const QString& t) { set_prefix(spin, t); return spin->prefix(); }},
      {"QDoubleSpinBox set prefix", [dspin](const QString& t) { set_prefix(dspin, t); return dspin->prefix(); }},
      {"QComboBox add item",
       [combo](const QString& t) {
         add_item(combo, t, "dark");
         // The combo box already holds an item, so the one just added is found at count() - 1.
         EXPECT_EQ(combo->itemData(combo->count() - 1).toString(), "dark");
         return combo->itemText(combo->count() - 1);
       }},
      {"QTabWidget add tab", [tabs](const QString& t) { return tabs->tabText(add_tab(tabs, new QWidget, t)); }},
      {"QTabWidget add tab with icon",
       [tabs](const QString& t) { return tabs->tabText(add_tab(tabs, new QWidget, QIcon(), t)); }},
      {"QFormLayout add row",
       [form, label_of_row](const QString& t) {
         add_row(form, t, new QLineEdit);
         return label_of_row(form->rowCount() - 1);
       }},
      {"QMenuBar add menu", [bar](const QString& t) { return add_menu(bar, t)->title(); }},
      {"QMenu add action", [menu](const QString& t) { return add_action(menu, t)->text(); }},
      {"QLabel constructor", [&owner](const QString& t) { return make_label(t, &owner)->text(); }},
      {"QGroupBox constructor", [&owner](const QString& t) { return make_group_box(t, &owner)->title(); }},
      {"QPushButton constructor", [&owner](const QString& t) { return make_push_button(t, &owner)->text(); }},
      {"QCheckBox constructor", [&owner](const QString& t) { return make_check_box(t, &owner)->text(); }},
      {"QRadioButton constructor", [&owner](const QString& t) { return make_radio_button(t, &owner)->text(); }},
      {"QAction constructor", [&owner](const QString& t) { return make_action(t, &owner)->text(); }},
  };
}

TEST(QtText, AnEnglishBuildPassesEveryTextUnchangedAndRunsTheQtCall) {
  test::GuiApp gui;
  // A precondition: with a translation installed, the comparisons below would say nothing about
  // the pass-through.
  ASSERT_FALSE(i18n::installed());
  QWidget owner;
  for (const auto& c : wrapper_cases(owner))
    EXPECT_EQ(c.apply("Open Positions (3)"), "Open Positions (3)") << c.name;
  EXPECT_EQ(_tr("IB: Connected"), "IB: Connected");
  EXPECT_EQ(i18n::step("Settings"), "Settings");
  // The lookup itself is language-blind; only the step holds it back.
  EXPECT_EQ(i18n::translate("Settings"), QString::fromUtf8("الإعدادات"));
}

TEST(QtText, OnlyTheNamedTextReachesTheTranslationStep) {
  test::GuiApp gui;
  QStringList asked;
  // asked is declared before layer because the lookup appends to it by reference, so it has to
  // live longer. The brackets make each pass visible: [Trading] means one lookup, where a second
  // would give [[Trading]].
  i18n::TranslationOverride layer([&](const QString& t) {
    asked << t;
    return "[" + t + "]";
  });
  QWidget owner;
  for (const auto& c : wrapper_cases(owner)) EXPECT_EQ(c.apply("Trading"), "[Trading]") << c.name;
  EXPECT_EQ(_tr("Signal received: SPXW 5800.0 C"), "[Signal received: SPXW 5800.0 C]");

  // Icon forms, empty texts and the untranslated entry points pass as they are.
  asked.clear();
  // asked was just cleared, so finding it empty at the end proves that none of these calls reached
  // the lookup. The icon forms of button, action, menu action and combo item differ here from
  // add_tab, whose icon form does translate in the cases above.
  QIcon icon = owner.style()->standardIcon(QStyle::SP_DialogOkButton);
  EXPECT_EQ(make_push_button(icon, "Close", &owner)->text(), "Close");
  EXPECT_EQ(make_action(icon, "Close", &owner)->text(), "Close");
  QMenu menu;
  EXPECT_EQ(add_action(&menu, icon, "Close")->text(), "Close");
  QComboBox combo;
  add_item(&combo, icon, "Dark", "dark");
  combo.addItems({"INFO", "DEBUG"});
  EXPECT_EQ(combo.itemText(0), "Dark");
  EXPECT_EQ(combo.itemText(1), "INFO");
  EXPECT_EQ(make_label("", &owner)->text(), "");
  EXPECT_TRUE(asked.isEmpty()) << asked.join(", ").toStdString();

  // A menu entry with a slot: translated, and the slot still runs.
  int triggered = 0;
  QAction* entry = add_action(&menu, "Export", &owner, [&] { ++triggered; });
  EXPECT_EQ(entry->text(), "[Export]");
  entry->trigger();
  EXPECT_EQ(triggered, 1);
}

TEST(QtText, AFailingLookupGivesTheTextBackAndTheQtCallStillRuns) {
  test::GuiApp gui;
  // Throws on each call, so a case passes only if the exception stops inside the wrapper and the
  // original text still goes on to Qt.
  i18n::TranslationOverride layer([](const QString&) -> QString { throw std::runtime_error("table broken"); });
  QWidget owner;
  for (const auto& c : wrapper_cases(owner)) EXPECT_EQ(c.apply("Settings"), "Settings") << c.name;
  EXPECT_EQ(_tr("Settings"), "Settings");
}

TEST(QtText, LabelsAndMessageBoxesShowOutsideTextAsPlainText) {
  test::GuiApp gui;
  const QString outside = "<img src=\"file:///etc/passwd\"><b>rejected</b>";
  // No parent owns this label, so the test deletes it itself.
  QLabel* label = make_label(outside);
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  // Qt's default format would detect rich text from the leading tag; replacing the text must leave
  // the format at plain.
  set_text(label, "<i>" + outside);
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  EXPECT_EQ(label->text(), "<i>" + outside);
  delete label;

  test::ModalDriver driver;
  // The box blocks inside message_box until it is answered, so the driver has to be armed before
  // the call.
  driver.answer(QMessageBox::Ok).arm();
  EXPECT_EQ(message_box(nullptr, QMessageBox::Warning, "Order <b>failed</b>", outside), QMessageBox::Ok);
  ASSERT_EQ(driver.boxes().size(), 1u);
  EXPECT_EQ(driver.boxes()[0].title, "Order <b>failed</b>");
  EXPECT_EQ(driver.boxes()[0].text, outside);
  EXPECT_EQ(driver.boxes()[0].format, Qt::PlainText);
}

}  // namespace
}  // namespace morvane::ui
