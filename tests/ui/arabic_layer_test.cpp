/*
 * Checks the Arabic text layer in two parts: translate() with its table, which needs no
 * application, and the installation into a QApplication. For the second part the test program
 * starts itself again with a filter and an environment variable; the variable makes the parent
 * test skip in the child and the child test skip in a normal run. The parent judges the child by
 * its exit code and its printed summary. In the child, font and style sheet are set before the
 * installation so that the change can be measured, and the widgets are made after it.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QFormLayout>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QPushButton>
#include <QSet>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTranslator>
#include <cstdlib>
#include <optional>

#include "foundation/disclaimer.h"
#include "support/gui_app.h"
#include "support/modal_driver.h"
#include "ui/dialogs/disclaimer_dialog.h"
#include "ui/i18n/qt_text.h"
#include "ui/i18n/translation.h"

namespace morvane::ui::i18n {
namespace {

QString u(const char* s) { return QString::fromUtf8(s); }

// Each case is translated twice: the first result must match the table, and the second must leave
// that result as it is.
TEST(ArabicTable, TranslateFollowsTheLookupOrderAndEveryRule) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Captured values pass through in place: "Step 2 of 3" keeps its 2 and 3. A text that just
  // misses a rule comes back whole, as "Open Positions (x)" does without a number in the brackets.
  // Some rules do more than swap words: the closed position gets one dollar sign whether or not
  // the input had it, the failed cancel of order 77 loses its reason "gone", and the version line
  // loses its final line break.
  const Case cases[] = {
      // Telling entries and identity keys.
      {"Server: Connected", "الخادم: متصل"}, {"IB OK", "IB تمام"}, {"About Morvane", "حول Morvane"},
      {"Current Take Profit:", "جني الأرباح الحالي:"}, {"Edit TP", "تعديل جني الأرباح"}, {"&Yes", "&نعم"},
      {"Exit", "الخروج"}, {"EXIT", "الخروج"}, {"rejected", "مرفوض"}, {"monitoring", "قيد المراقبة"},
      {"🛑 KILL SWITCH", "🛑 إيقاف الطوارئ"}, {"Type CLOSE to confirm:", "اكتب CLOSE للتأكيد:"},
      {"Text Files (*.txt)", "ملفات نصية (*.txt)"}, {"PAPER", "تجريبي"}, {"h", "س"}, {"m", "د"},
      {"Morvane", "Morvane"}, {"CALL", "CALL"}, {" %", " %"},
      // Steps 1-3, 5, 6, 8.
      {"", ""}, {"الخادم: متصل", "الخادم: متصل"}, {"4:00 PM ET", "4:00 PM ET"}, {"$12.50", "$12.50"},
      {"-3%", "-3%"}, {" 5", " 5"}, {"  Ready ", "  جاهز "}, {"Strategy:", "الاستراتيجية:"},
      {"Symbol:", "الرمز:"}, {" Strategy:", " Strategy:"}, {"Nothing known here", "Nothing known here"},
      // The rules in order.
      {"Morvane v1.2.3", "Morvane الإصدار 1.2.3"}, {"Open Positions (4)", "المراكز المفتوحة (4)"},
      {"Open Positions", "المراكز المفتوحة"}, {"Open Positions (x)", "Open Positions (x)"},
      {"Today's Closed Positions (2)", "المراكز المغلقة اليوم (2)"}, {"Recent Signals (9)", "الإشارات الأخيرة (9)"},
      {"Live IB Orders (1)", "أوامر IB المباشرة (1)"}, {"Step 2 of 3", "الخطوة 2 من 3"},
      {"IB: Connecting...", "IB: جاري الاتصال..."},
      {"Signal abc rejected: stale", "تم رفض الإشارة abc: stale"},
      {"✗ Signal abc rejected: stale", "✗ تم رفض الإشارة abc: stale"},
      {"Manual trade queued: SPXW 5000C", "تم إدراج الصفقة اليدوية: SPXW 5000C"},
      {"⚠ Repairing protection for s1: no TP", "⚠ جاري إصلاح حماية s1: no TP"},
      {"✓ Protection restored for s1", "✓ تم استعادة حماية s1"},
      {"✗ Protection repair FAILED for s1", "✗ فشل إصلاح حماية s1"},
      {"Protection repair failed for s1 (tp)", "فشل إصلاح الحماية لـ s1 (tp)"},
      {"Order #77 cancel failed: gone", "فشل إلغاء الأمر رقم 77 — قد يكون قد تم تنفيذه أو إلغاؤه"},
      {"Order #77 cancel sent from Live Orders panel", "تم إرسال إلغاء الأمر رقم 77 من لوحة الأوامر المباشرة"},
      {"Close All: 3 closed, 1 failed", "إغلاق الكل: تم إغلاق 3، فشل 1"},
      {"Close All: 3 closed", "إغلاق الكل: تم إغلاق 3"},
      {"Position closed: 12.00", "تم إغلاق المركز: $12.00"}, {"Position closed: $12.00", "تم إغلاق المركز: $12.00"},
      {"Closing position (SPXW 5000C)...", "جاري إغلاق المركز (SPXW 5000C)..."},
      {"Ready • IB OK | Server OK", "جاهز • IB تمام | الخادم تمام"},
      {"App Version: 1.0", "إصدار التطبيق: 1.0"},
      {"Disk space low: 420MB free", "مساحة القرص منخفضة: 420 ميجابايت متاحة"},
      {"Edit Strategy", "تعديل الاستراتيجية"}, {"Edit Take Profit", "تعديل جني الأرباح"},
      {"Current Strategy:", "الحالي الاستراتيجية:"}, {"New Symbol:", "الجديد الرمز:"},
      {"Morvane v1.2.3\n", "Morvane الإصدار 1.2.3"},
      {"Unknown time zone \"Mars/Olympus\".", "منطقة زمنية غير معروفة \"Mars/Olympus\"."},
  };
  for (const auto& c : cases) {
    const QString got = translate(u(c.in));
    EXPECT_EQ(got, u(c.out)) << c.in;
    // Arabic output can be handed in again, as set_text() is further down, and must not change a
    // second time.
    EXPECT_EQ(translate(got), got) << "idempotent: " << c.in;
  }
  // Pins the number of rules, so adding or removing one fails here until the cases above are
  // looked at again.
  EXPECT_EQ(pattern_count(), 27u);
  // The parts are translated one by one, while the separators keep their exact spacing: two blanks
  // round the bullet, none round the bar.
  EXPECT_EQ(_translate_compound(u("Ready  •  IB OK|Server OK")), u("جاهز  •  IB تمام|الخادم تمام"));
  // Only these stay as they are; a text that ends a line keeps its break.
  const QSet<QString> kept = {u("Morvane"), u("IB Gateway / TWS"), u("WebSocket"), u("America/New_York"),
                              u("CALL"),    u("PUT"),              u(" %"),        u("%")};
  QSet<QString> keys;
  for (const auto& [key, value] : TRANSLATIONS()) {
    // One value per key: with two, the lookup would keep whichever came last.
    EXPECT_FALSE(keys.contains(key)) << "a second entry for " << key.toStdString();
    keys.insert(key);
    EXPECT_FALSE(value.isEmpty()) << key.toStdString();
    // The kept Latin values, such as CALL, must count as finished text too.
    EXPECT_TRUE(is_known_arabic(value));
    // Works both ways: it fails when an entry outside the set was left in English, and when one
    // inside it was translated.
    EXPECT_EQ(value == key, kept.contains(key)) << key.toStdString();
    EXPECT_EQ(value.endsWith('\n'), key.endsWith('\n')) << key.toStdString();
    // A leading & marks the keyboard mnemonic in Qt, so key and value must both have it or both
    // lack it.
    EXPECT_EQ(value.startsWith('&'), key.startsWith('&')) << key.toStdString();
  }
}

// The layer is one-way for the process, so installation runs in a child
// process of this test program.
constexpr const char* CHILD_ENV = "MORVANE_ARABIC_LAYER_CHILD";

TEST(ArabicLayer, InstallationRunsInItsOwnProcess) {
  // With the variable set this process is itself a child and must not start another.
  if (std::getenv(CHILD_ENV)) GTEST_SKIP();
  test::GuiApp app;
  QProcess child;
  // Starts from the parent's environment, so the child keeps its library and plugin paths; just
  // two values are added.
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert(CHILD_ENV, "1");
  // The offscreen platform needs no display.
  env.insert("QT_QPA_PLATFORM", "offscreen");
  child.setProcessEnvironment(env);
  // Both output streams end up in one text, which the failure messages below print.
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=ArabicLayerChild.*"});
  ASSERT_TRUE(child.waitForFinished(120000));
  const QString out = QString::fromUtf8(child.readAll());
  EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
  // The exit code is not enough, since a skipped test also ends with 0. The summary line proves
  // that one test really passed.
  EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
}

TEST(ArabicLayerChild, WrappedTextsTurnArabicOnceAndTheLayoutRunsRightToLeft) {
  if (!std::getenv(CHILD_ENV)) GTEST_SKIP();
  test::GuiApp gui;
  QApplication& app = gui.app();
  QFont base = QApplication::font();
  // Set before the installation, which is expected to bring this fractional size to 14.
  base.setPointSizeF(12.5);
  QApplication::setFont(base);
  app.setStyleSheet(QStringLiteral("QWidget { color: red; }"));
  EXPECT_FALSE(installed());

  install_arabic_translator(app);
  EXPECT_TRUE(installed());
  EXPECT_TRUE(patched());
  EXPECT_EQ(app.layoutDirection(), Qt::RightToLeft);
  EXPECT_EQ(QApplication::font().pointSize(), 14);
  EXPECT_EQ(QApplication::font().families().front(), "Segoe UI");
  const QString sheet = app.styleSheet();
  // The layer's rules are added behind the application's own sheet, which must survive.
  EXPECT_TRUE(sheet.startsWith("QWidget { color: red; }"));
  EXPECT_TRUE(sheet.contains("QMenu::item { padding: 6px 28px 6px 28px; }"));
  auto probe = app.findChildren<QTranslator*>();
  ASSERT_EQ(probe.size(), 1);  // qt6-translations-l10n carries qtbase_ar
  // An empty translator would mean that Qt's Arabic texts did not load, although the object
  // exists.
  EXPECT_FALSE(probe.front()->isEmpty());

  install_arabic_translator(app);  // a second call changes nothing
  EXPECT_EQ(QApplication::font().pointSize(), 14);
  // Compared with the sheet saved after the first call, so rules appended again would show.
  EXPECT_EQ(app.styleSheet(), sheet);
  EXPECT_EQ(app.findChildren<QTranslator*>().size(), 1);

  auto* label = make_label("Settings");
  EXPECT_EQ(label->text(), u("الإعدادات"));
  set_text(label, u("الإعدادات"));
  EXPECT_EQ(label->text(), u("الإعدادات"));
  set_text(label, "$12.50");
  EXPECT_EQ(label->text(), "$12.50");
  auto* group = make_group_box("Open Positions (3)");
  EXPECT_EQ(group->title(), u("المراكز المفتوحة (3)"));
  QComboBox combo;
  // The visible text is translated, the item data is not: code that reads "dark" back must find
  // the same value in both languages.
  add_item(&combo, "Dark", "dark");
  // Qt's own addItems() does not pass through the layer, so "Light" stays English.
  combo.addItems({"Light"});
  EXPECT_EQ(combo.itemText(0), u("داكن"));
  EXPECT_EQ(combo.itemData(0).toString(), "dark");
  EXPECT_EQ(combo.itemText(1), "Light");
  // The form with an icon leaves its text as given, unlike the plain form below.
  auto* with_icon = make_push_button(QIcon(), "Settings");
  EXPECT_EQ(with_icon->text(), "Settings");
  auto* plain = make_push_button("Settings");
  EXPECT_EQ(plain->text(), u("الإعدادات"));
  QTabWidget tabs;
  add_tab(&tabs, new QWidget, "Trading");
  EXPECT_EQ(tabs.tabText(0), u("التداول"));
  QMenuBar bar;
  QMenu* menu = add_menu(&bar, "Tools");
  EXPECT_EQ(menu->title(), u("أدوات"));
  EXPECT_EQ(add_action(menu, "Exit")->text(), u("الخروج"));
  EXPECT_EQ(_tr("Ready"), u("جاهز"));

  // A Latin text starts where the layout does, as an Arabic one would.
  auto* latin = make_label("IB Gateway / TWS");
  // In a right-to-left layout Qt mirrors AlignRight to the left unless AlignAbsolute is set with
  // it, so both flags are needed for the true right edge.
  EXPECT_EQ(latin->alignment() & (Qt::AlignHorizontal_Mask | Qt::AlignAbsolute), Qt::AlignRight | Qt::AlignAbsolute);
  delete latin;

  // Message boxes: the title and every known line in Arabic, an unknown
  // line (outside text) as it came.
  test::ModalDriver driver;
  // The driver must be armed first, because message_box() does not return until the box is
  // answered.
  driver.answer(QMessageBox::Ok).arm();
  message_box(nullptr, QMessageBox::Warning, "Invalid Setting",
              "Stop Loss value must be greater than 0\nwhen Stop Loss is enabled.\nbroker said: <b>no</b>");
  ASSERT_EQ(driver.boxes().size(), 1u);
  EXPECT_EQ(driver.boxes()[0].title, u("إعداد غير صالح"));
  EXPECT_EQ(driver.boxes()[0].text,
            u("يجب أن تكون قيمة وقف الخسارة أكبر من 0\nعند تفعيل وقف الخسارة.\nbroker said: <b>no</b>"));
  // As plain text the broker's <b> shows as characters and is not read as markup.
  EXPECT_EQ(driver.boxes()[0].format, Qt::PlainText);

  // The disclaimer's body is the Arabic one, its blocks right to left.
  DisclaimerDialog disclaimer;
  QTextDocument* doc = disclaimer.viewer()->document();
  EXPECT_FALSE(doc->toPlainText().contains("Trading Risk"));
  EXPECT_TRUE(doc->toPlainText().contains(u("مخاطر التداول")));
  // Empty blocks are left out, since they have no text whose direction could be judged.
  for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
    if (!b.text().isEmpty()) {
      EXPECT_EQ(b.textDirection(), Qt::RightToLeft) << b.text().toStdString();
    }
  // These widgets have no parent to delete them.
  delete label;
  delete group;
  delete with_icon;
  delete plain;
}

}  // namespace
}  // namespace morvane::ui::i18n
