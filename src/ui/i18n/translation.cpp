#include "ui/i18n/translation.h"

#include <atomic>

namespace morvane::ui {

namespace i18n {

namespace {
std::atomic<bool> g_installed{false};
std::function<QString(const QString&)>* g_override = nullptr;

QString lookup(const QString& text) { return g_override ? (*g_override)(text) : translate(text); }
bool active() { return g_override != nullptr || g_installed.load(); }
}  // namespace

bool installed() { return g_installed.load(); }
void mark_installed() { g_installed.store(true); }

QString translate(const QString& text) { return text; }

QString step(const QString& text) {
  if (text.isEmpty() || !active()) return text;
  try {
    return lookup(text);
  } catch (...) {
    return text;
  }
}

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
