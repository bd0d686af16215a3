#pragma once
// The translation step of the interface texts. Widgets are built with
// English texts; in the Arabic build the layer, once installed, translates
// the texts handed to the common Qt setters and constructors (qt_text.h) and
// those the main window passes through _tr. Until then every text passes
// unchanged.
#include <QString>
#include <functional>
#include <utility>
#include <vector>

class QApplication;

namespace morvane::ui {

namespace i18n {

// The layer's one-way installed flag.
bool installed();
void mark_installed();

// The lookup of an English text: the Arabic text, or the text unchanged
// when neither the table nor a rule knows it. Pure; any thread.
QString translate(const QString& text);
// Translates each piece between "•" and "|" separators, which stay as they are.
QString _translate_compound(const QString& text);
// The table, in its order; every value is also a known Arabic text.
const std::vector<std::pair<QString, QString>>& TRANSLATIONS();
bool is_known_arabic(const QString& text);
std::size_t pattern_count();

// Switches the running application to the Arabic interface once per
// process: wrappers on, right to left, Qt's catalogue, a larger font and
// room for Arabic text. Later calls do nothing.
void install_arabic_translator(QApplication& app);
void _install_method_patches();
bool patched();

// What every text wrapper does with its text: a non-empty text is translated
// while the layer is installed; a failing lookup gives the text back.
QString step(const QString& text);

// Stands in for the installed layer and its lookup while it lives, so tests
// can see which texts reach the step. GUI thread only; not nested.
class TranslationOverride {
 public:
  explicit TranslationOverride(std::function<QString(const QString&)> lookup);
  ~TranslationOverride();
  TranslationOverride(const TranslationOverride&) = delete;
  TranslationOverride& operator=(const TranslationOverride&) = delete;
};

}  // namespace i18n

// The main window's text hook: the whole text translated while the layer is
// installed, else unchanged.
QString _tr(const QString& text);

}  // namespace morvane::ui
