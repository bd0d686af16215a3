/*
 * Builds a two-page modal wizard, a welcome text and a choice between paper and live trading,
 * preselected from the stored mode. Nothing is written until accept stores the choice.
 */
#include "ui/setup_wizard.h"

#include <QVBoxLayout>
#include <QWizardPage>

#include "foundation/settings.h"
#include "ui/i18n/qt_text.h"

namespace morvane::ui {

SetupWizard::SetupWizard(Settings& store, QWidget* parent) : QWizard(parent), _store(store) {
  set_window_title(this, "Morvane Setup");
  setModal(true);

  auto* intro = new QWizardPage(this);
  intro->setTitle("Welcome to Morvane");  // untranslated: wizard page titles are not wrapped
  auto* intro_layout = new QVBoxLayout(intro);
  auto* intro_text = make_label("This wizard prepares Morvane for its first start.", intro);
  intro_text->setWordWrap(true);
  intro_layout->addWidget(intro_text);
  addPage(intro);

  auto* mode = new QWizardPage(this);
  mode->setTitle("Trading mode");  // untranslated: wizard page titles are not wrapped
  auto* mode_layout = new QVBoxLayout(mode);
  _paper = make_radio_button("Paper trading (simulated account)", mode);
  _live = make_radio_button("Live trading (real money)", mode);
  Json current = _store.get("trading_mode");
  // Only the exact string "live" preselects live trading; a missing value, a non-string or "LIVE"
  // falls back to paper.
  bool live = current.is_string() && current.get<std::string>() == "live";
  (live ? _live : _paper)->setChecked(true);
  mode_layout->addWidget(_paper);
  mode_layout->addWidget(_live);
  addPage(mode);
}

void SetupWizard::accept() {
  // Mode and completion flag are stored in one call, before the base class closes the dialog as
  // accepted.
  _store.set_many(Json{{"trading_mode", _live->isChecked() ? "live" : "paper"}, {"setup_complete", true}});
  QWizard::accept();
}

}  // namespace morvane::ui
