#pragma once
// The translation step of the interface texts. Widgets are built with
// English texts; in the Arabic build the layer, once installed, translates
// the texts handed to the common Qt setters and constructors (qt_text.h) and
// those the main window passes through _tr. Until then every text passes
// unchanged.
#include <QString>
#include <functional>

namespace morvane::ui {

namespace i18n {

// The layer's one-way installed flag.
bool installed();
void mark_installed();

// The lookup of an English text: the text itself while no table is loaded.
QString translate(const QString& text);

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
