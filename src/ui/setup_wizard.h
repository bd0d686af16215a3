#pragma once
// The first-run setup wizard. exec() ends Accepted only when the user
// finishes its last page; by then the settings of its pages and
// setup_complete true are in the settings store. Closing it otherwise ends
// Rejected and stores nothing.
#include <QWizard>

class QRadioButton;

namespace morvane {
class Settings;
}

namespace morvane::ui {

class SetupWizard : public QWizard {
  Q_OBJECT
 public:
  explicit SetupWizard(Settings& store, QWidget* parent = nullptr);

  QRadioButton* paper_choice() const { return _paper; }
  QRadioButton* live_choice() const { return _live; }

  void accept() override;

 private:
  Settings& _store;
  QRadioButton* _paper = nullptr;
  QRadioButton* _live = nullptr;
};

}  // namespace morvane::ui
