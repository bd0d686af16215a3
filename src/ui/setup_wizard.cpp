#include "ui/setup_wizard.h"

#include <QLabel>
#include <QRadioButton>
#include <QVBoxLayout>
#include <QWizardPage>

#include "core/settings.h"

namespace morvane::ui {

SetupWizard::SetupWizard(Settings& store, QWidget* parent) : QWizard(parent), _store(store) {
  setWindowTitle(tr("Morvane Setup"));
  setModal(true);

  auto* intro = new QWizardPage(this);
  intro->setTitle(tr("Welcome to Morvane"));
  auto* intro_layout = new QVBoxLayout(intro);
  auto* intro_text = new QLabel(tr("This wizard prepares Morvane for its first start."), intro);
  intro_text->setWordWrap(true);
  intro_layout->addWidget(intro_text);
  addPage(intro);

  auto* mode = new QWizardPage(this);
  mode->setTitle(tr("Trading mode"));
  auto* mode_layout = new QVBoxLayout(mode);
  _paper = new QRadioButton(tr("Paper trading (simulated account)"), mode);
  _live = new QRadioButton(tr("Live trading (real money)"), mode);
  Json current = _store.get("trading_mode");
  bool live = current.is_string() && current.get<std::string>() == "live";
  (live ? _live : _paper)->setChecked(true);
  mode_layout->addWidget(_paper);
  mode_layout->addWidget(_live);
  addPage(mode);
}

void SetupWizard::accept() {
  _store.set_many(Json{{"trading_mode", _live->isChecked() ? "live" : "paper"}, {"setup_complete", true}});
  QWizard::accept();
}

}  // namespace morvane::ui
