/*
 * Turns English interface texts into Arabic at the moment they are handed to a widget. step() is
 * the entrance: it returns the text unchanged until the layer is marked installed or an override
 * is set, and otherwise goes to the override or to translate(), which tries a fixed table and then
 * a list of patterns. Text that nothing matches stays in English, and a failing lookup does the
 * same instead of throwing. install_arabic_translator() switches the layer on and also adjusts the
 * application's direction, Qt's own texts, the font and the style sheet. Widgets filled before
 * that keep their English until their text is set again.
 */
#include "ui/i18n/translation.h"

#include <QApplication>
#include <QFont>
#include <QHash>
#include <QSet>
#include <QLibraryInfo>
#include <QRegularExpression>
#include <QTranslator>
#include <atomic>
#include <utility>
#include <vector>

#include "common/logging.h"
#include "foundation/disclaimer.h"

namespace morvane::ui {

namespace i18n {

namespace {
#include "ui/i18n/disclaimer_ar.inc"

std::atomic<bool> g_installed{false};
// While set, it replaces the table and the patterns entirely, and makes step() active even if the
// layer was never installed.
std::function<QString(const QString&)>* g_override = nullptr;

QString lookup(const QString& text) { return g_override ? (*g_override)(text) : translate(text); }
bool active() { return g_override != nullptr || g_installed.load(); }
}  // namespace

bool installed() { return g_installed.load(); }
void mark_installed() { g_installed.store(true); }

// Built on first use from the included pairs and kept for the whole run, so the returned reference
// stays valid. The lookup map and the set of Arabic texts are both derived from it.
const std::vector<std::pair<QString, QString>>& TRANSLATIONS() {
  static const std::vector<std::pair<QString, QString>> table = [] {
    static const std::pair<const char*, const char*> raw[] = {
#include "ui/i18n/translations_ar.inc"
    };
    std::vector<std::pair<QString, QString>> out;
    for (const auto& [k, v] : raw) out.emplace_back(QString::fromUtf8(k), QString::fromUtf8(v));
    return out;
  }();
  return table;
}

namespace {
log::Logger& logger() {
  static log::Logger lg = log::get("ui.translation");
  return lg;
}

const QHash<QString, QString>& table_map() {
  static const QHash<QString, QString> map = [] {
    QHash<QString, QString> m;
    // QHash::insert overwrites, so if an English text occurs twice in the table the later pair
    // wins.
    for (const auto& [k, v] : TRANSLATIONS()) m.insert(k, v);
    return m;
  }();
  return map;
}

// The Arabic side of the table, used to recognise text that has already been translated.
const QSet<QString>& known_arabic() {
  static const QSet<QString> set = [] {
    QSet<QString> s;
    for (const auto& [k, v] : TRANSLATIONS()) s.insert(v);
    return s;
  }();
  return set;
}

// Falls back to the key itself, so a word the table lacks stays in English inside an otherwise
// Arabic sentence.
QString value_or(const QString& key) { return table_map().value(key, key); }

// A pattern and the function that builds the Arabic text from its captures. It is a plain function
// pointer, so a builder can't capture state.
struct Rule {
  QRegularExpression re;
  QString (*build)(const QRegularExpressionMatch&);
};

// "the rest": up to the line's end, one final line break allowed ($ without
// multiline matches before a final \n).
const std::vector<Rule>& patterns() {
  // translate() uses the first rule that matches, so a narrower pattern has to stand before a
  // wider one that would also fit. Captured ids, numbers and reasons are mostly copied as they
  // are; a few builders translate the captured part too.
  static const std::vector<Rule> rules = [] {
    auto r = [](const char* re, QString (*build)(const QRegularExpressionMatch&)) {
      return Rule{QRegularExpression(QString::fromUtf8(re)), build};
    };
    return std::vector<Rule>{
        r(R"(^Morvane v(.+)$)", [](const auto& m) { return QString::fromUtf8("Morvane الإصدار ") + m.captured(1); }),
        r(R"(^Open Positions \((\d+)\)$)",
          [](const auto& m) { return QString::fromUtf8("المراكز المفتوحة (") + m.captured(1) + ")"; }),
        r(R"(^Today's Closed Positions \((\d+)\)$)",
          [](const auto& m) { return QString::fromUtf8("المراكز المغلقة اليوم (") + m.captured(1) + ")"; }),
        r(R"(^Recent Signals \((\d+)\)$)",
          [](const auto& m) { return QString::fromUtf8("الإشارات الأخيرة (") + m.captured(1) + ")"; }),
        r(R"(^Live IB Orders \((\d+)\)$)",
          [](const auto& m) { return QString::fromUtf8("أوامر IB المباشرة (") + m.captured(1) + ")"; }),
        r(R"(^Step (\d+) of (\d+)$)", [](const auto& m) {
          // "Step 2 of 5" captures 2 and 5, and only the words around them change.
          return QString::fromUtf8("الخطوة ") + m.captured(1) + QString::fromUtf8(" من ") + m.captured(2);
        }),
        r(R"(^IB: (Connected|Disconnected|Connecting\.\.\.|Stale — reconnecting\.\.\.)$)",
          [](const auto& m) { return "IB: " + value_or(m.captured(1)); }),
        r(R"(^Signal (\S+) rejected: (.+)$)", [](const auto& m) {
          return QString::fromUtf8("تم رفض الإشارة ") + m.captured(1) + ": " + m.captured(2);
        }),
        r(R"(^✗ Signal (\S+) rejected: (.+)$)", [](const auto& m) {
          return QString::fromUtf8("✗ تم رفض الإشارة ") + m.captured(1) + ": " + m.captured(2);
        }),
        r(R"(^Manual trade queued: (.+)$)",
          [](const auto& m) { return QString::fromUtf8("تم إدراج الصفقة اليدوية: ") + m.captured(1); }),
        r(R"(^⚠ Repairing protection for (\S+): (.+)$)", [](const auto& m) {
          return QString::fromUtf8("⚠ جاري إصلاح حماية ") + m.captured(1) + ": " + m.captured(2);
        }),
        r(R"(^✓ Protection restored for (\S+)$)",
          [](const auto& m) { return QString::fromUtf8("✓ تم استعادة حماية ") + m.captured(1); }),
        r(R"(^✗ Protection repair FAILED for (\S+)$)",
          [](const auto& m) { return QString::fromUtf8("✗ فشل إصلاح حماية ") + m.captured(1); }),
        r(R"(^Protection repair failed for (\S+) \((\S+)\)$)", [](const auto& m) {
          return QString::fromUtf8("فشل إصلاح الحماية لـ ") + m.captured(1) + " (" + m.captured(2) + ")";
        }),
        r(R"(^Order #(\d+) cancel failed)", [](const auto& m) {
          // This pattern has no end anchor, so whatever follows "cancel failed" in the source is
          // dropped in favour of the fixed Arabic ending.
          return QString::fromUtf8("فشل إلغاء الأمر رقم ") + m.captured(1) +
                 QString::fromUtf8(" — قد يكون قد تم تنفيذه أو إلغاؤه");
        }),
        r(R"(^Order #(\d+) cancel sent from Live Orders panel$)", [](const auto& m) {
          return QString::fromUtf8("تم إرسال إلغاء الأمر رقم ") + m.captured(1) +
                 QString::fromUtf8(" من لوحة الأوامر المباشرة");
        }),
        // A failed close must stay visible, so the failed count is carried.
        r(R"(^Close All: (\d+) closed(?:, (\d+) failed)?)", [](const auto& m) {
          QString out = QString::fromUtf8("إغلاق الكل: تم إغلاق ") + m.captured(1);
          // The second group is optional: "Close All: 3 closed, 1 failed" captures 3 and 1, while
          // "Close All: 3 closed" leaves it uncaptured and adds no failure part.
          if (m.hasCaptured(2) && !m.captured(2).isEmpty())
            out += QString::fromUtf8("، فشل ") + m.captured(2);
          return out;
        }),
        r(R"(^Position closed: \$?(.+)$)",
          [](const auto& m) { return QString::fromUtf8("تم إغلاق المركز: $") + m.captured(1); }),
        r(R"(^Closing position \((.+)\)\.\.\.$)",
          [](const auto& m) { return QString::fromUtf8("جاري إغلاق المركز (") + m.captured(1) + ")..."; }),
        r(R"(^Ready • (.+)$)",
          [](const auto& m) { return QString::fromUtf8("جاهز • ") + _translate_compound(m.captured(1)); }),
        r(R"(^App Version: (.+)$)",
          [](const auto& m) { return QString::fromUtf8("إصدار التطبيق: ") + m.captured(1); }),
        r(R"(^Morvane v(.+) is available\.$)", [](const auto& m) {
          return QString::fromUtf8("الإصدار ") + m.captured(1) + QString::fromUtf8(" من Morvane متاح.");
        }),
        r(R"(^Disk space low: (\d+)MB free$)", [](const auto& m) {
          return QString::fromUtf8("مساحة القرص منخفضة: ") + m.captured(1) + QString::fromUtf8(" ميجابايت متاحة");
        }),
        r(R"(^Edit (.+)$)", [](const auto& m) { return QString::fromUtf8("تعديل ") + translate(m.captured(1)); }),
        r(R"(^Current (.+):$)",
          [](const auto& m) { return QString::fromUtf8("الحالي ") + translate(m.captured(1)) + ":"; }),
        r(R"(^New (.+):$)", [](const auto& m) { return QString::fromUtf8("الجديد ") + translate(m.captured(1)) + ":"; }),
        r(R"re(^Unknown time zone "(.+)"\.$)re", [](const auto& m) {
          return QString::fromUtf8("منطقة زمنية غير معروفة \"") + m.captured(1) + "\".";
        }),
    };
  }();
  return rules;
}

// Needs a non-empty text because it reads the first character; translate() has returned by then
// for an empty one. One leading space is allowed before a digit or "$", so " 5" and " $5" count,
// but " -5" doesn't.
bool numeric_start(const QString& t) {
  const QChar c = t.at(0);
  if ((c >= '0' && c <= '9') || c == '$' || c == '-' || c == '+' || c == '.' || c == ',') return true;
  return t.size() >= 2 && c == ' ' && ((t.at(1) >= '0' && t.at(1) <= '9') || t.at(1) == '$');
}
}  // namespace

std::size_t pattern_count() { return patterns().size(); }

bool is_known_arabic(const QString& text) { return known_arabic().contains(text); }

// The steps run from cheapest and most exact to loosest: already Arabic, numeric, exact entry,
// entry without outer spaces, entry without its colon, then the patterns. Each returns at once, so
// an exact entry always beats a pattern.
QString translate(const QString& text) {
  if (text.isEmpty()) return text;
  try {
    // Makes a second pass harmless: a table result that comes through here again is returned as it
    // is.
    if (known_arabic().contains(text)) return text;
    // Stands before the table and the patterns, so amounts such as "+2.5%" or "$120" that refresh
    // often cost no further lookup.
    if (numeric_start(text)) return text;
    if (auto it = table_map().constFind(text); it != table_map().constEnd()) return *it;
    const QString stripped = text.trimmed();
    if (!stripped.isEmpty() && stripped != text) {
      if (auto it = table_map().constFind(stripped); it != table_map().constEnd()) {
        // Puts the original outer spaces back. If the table holds "Cancel", then "  Cancel " has
        // lead 2, and the two spaces before and the one after survive around the translation.
        const qsizetype lead = text.indexOf(stripped);
        return text.left(lead) + *it + text.mid(lead + stripped.size());
      }
    }
    // Lets one entry serve both a word and its form label: "Fill price:" uses the entry for "Fill
    // price" and gets its colon back. An entry that includes the colon has already won above.
    if (text.endsWith(':')) {
      if (auto it = table_map().constFind(text.chopped(1)); it != table_map().constEnd()) return *it + ":";
    }
    for (const auto& rule : patterns()) {
      const auto m = rule.re.match(text);
      if (!m.hasMatch()) continue;
      try {
        // A builder may call translate() again on its capture, as "Edit Take Profit" does with
        // "Take Profit". The capture is always shorter than the text, so the recursion ends.
        return rule.build(m);
      } catch (...) {
        // A rule that cannot build its text leaves the text untranslated.
        return text;
      }
    }
  } catch (...) {
    // No rule applies: the text stays untranslated.
  }
  return text;
}

// Splits at "•" or "|", translates each piece alone and copies the separators with their spacing.
// "A • B | C" gives three pieces, and one unknown piece doesn't stop the others from being
// translated.
QString _translate_compound(const QString& text) {
  static const QRegularExpression sep(QStringLiteral(R"(\s*[•|]\s*)"));
  QString out;
  qsizetype pos = 0;
  auto it = sep.globalMatch(text);
  while (it.hasNext()) {
    const auto m = it.next();
    out += translate(text.mid(pos, m.capturedStart() - pos));
    out += m.captured(0);
    pos = m.capturedEnd();
  }
  // The piece after the last separator, or the whole text when there was none.
  out += translate(text.mid(pos));
  return out;
}

namespace {
std::atomic<bool> g_patched{false};
}

bool patched() { return g_patched.load(); }

// The wrappers in qt_text.h translate once the layer is marked installed.
void _install_method_patches() {
  // exchange() sets the flag and returns its old value in one step, so only the first caller goes
  // on, even with several threads.
  if (g_patched.exchange(true)) return;
  mark_installed();
}

namespace {
std::atomic<bool> g_arabic_installed{false};
}

void install_arabic_translator(QApplication& app) {
  // The flag is set before the work, so the steps run once even if one fails. Repeating them would
  // enlarge the font and append the style sheet again.
  if (g_arabic_installed.exchange(true)) return;
  _install_method_patches();
  // Each step has its own try block: a failure in one is logged and the rest still run.
  try {
    app.setLayoutDirection(Qt::RightToLeft);
  } catch (...) {
    MLOG_DEBUG(logger(), "Right-to-left layout not set: {}", log::current_exception_text());
  }
  try {
    auto* translator = new QTranslator(&app);
    const QString dir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    // Covers the texts Qt supplies itself, such as standard button names. The second file name is
    // tried only if the first doesn't load; a loaded translator belongs to the application and
    // lives as long as it.
    if (translator->load(QStringLiteral("qtbase_ar"), dir) || translator->load(QStringLiteral("qt_ar"), dir))
      QCoreApplication::installTranslator(translator);
    else
      delete translator;
  } catch (...) {
    MLOG_DEBUG(logger(), "Qt's Arabic translations not installed: {}", log::current_exception_text());
  }
  try {
    QFont font = QApplication::font();
    // pointSize() is -1 when the font was set in pixels, so adding 1 would give an invalid size;
    // 10 is used instead.
    if (font.pointSize() > 0)
      font.setPointSize(font.pointSize() + 1);
    else
      font.setPointSize(10);
    font.setFamilies({QStringLiteral("Segoe UI"), QStringLiteral("Tahoma"), QStringLiteral("Arial"),
                      QStringLiteral("Helvetica"), QStringLiteral("DejaVu Sans")});
    QApplication::setFont(font);
  } catch (...) {
    MLOG_DEBUG(logger(), "Arabic font not set: {}", log::current_exception_text());
  }
  try {
    // Appended to the current sheet, so these rules win over earlier ones of equal weight. Setting
    // a new application sheet later without this part would drop them.
    app.setStyleSheet(app.styleSheet() + QStringLiteral(
        "\nQPushButton, QToolButton, QCommandLinkButton { min-height: 26px; padding-left: 10px; padding-right: 10px; }"
        "\nQLabel { padding-right: 2px; padding-left: 2px; }"
        "\nQGroupBox { padding-top: 14px; }"
        "\nQComboBox, QLineEdit, QSpinBox, QDoubleSpinBox { min-height: 24px; }"
        // The spin buttons move to the left with the layout; the room the
        // theme keeps for them has to move too.
        "\nQAbstractSpinBox { padding-left: 22px; padding-right: 8px; }"
        "\nQTabBar::tab { min-width: 80px; padding: 6px 14px; }"
        "\nQMenu::item { padding: 6px 28px 6px 28px; }\n"));
  } catch (...) {
    MLOG_DEBUG(logger(), "Right-to-left style sheet not applied: {}", log::current_exception_text());
  }
}

QString step(const QString& text) {
  // Before installation, and without an override, this is a plain pass-through, which lets the
  // widget wrappers call it unconditionally.
  if (text.isEmpty() || !active()) return text;
  try {
    return lookup(text);
  } catch (...) {
    // A lookup that fails leaves the text untranslated.
    return text;
  }
}

// Overrides don't nest: the destructor resets the pointer to null, not to an earlier override. The
// pointer isn't atomic, so create and destroy one only while no other thread is translating.
TranslationOverride::TranslationOverride(std::function<QString(const QString&)> fn) {
  g_override = new std::function<QString(const QString&)>(std::move(fn));
}

TranslationOverride::~TranslationOverride() {
  delete g_override;
  g_override = nullptr;
}

}  // namespace i18n

QString _tr(const QString& text) { return i18n::step(text); }

}  // namespace morvane::ui
