/*
 * Shows the risk text and ends accepted only if the user ticks the box and then presses the accept
 * button. The box drives that button's enabled state, and the caller learns the choice from the
 * dialog's result code.
 */
#include "ui/disclaimer_dialog.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "ui/i18n/qt_text.h"

namespace morvane::ui {

DisclaimerDialog::DisclaimerDialog(QWidget* parent) : QDialog(parent) {
  set_window_title(this, "Risk Disclaimer");
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  auto* text = make_label(
      QStringLiteral("Morvane places real orders for SPX index options in your Interactive Brokers account, "
         "automatically and without asking you first.\n\n"
         "Options trading carries a high level of risk; you can lose the whole amount you invest. "
         "Signals are no promise of profit, and software, network or broker faults can cause losses.\n\n"
         "You alone are responsible for every order placed from this program."),
      this);
  text->setWordWrap(true);
  layout->addWidget(text);

  _accept_box = make_check_box("I have read and understood the risks and accept full responsibility", this);
  layout->addWidget(_accept_box);

  auto* buttons = new QHBoxLayout;
  _decline = make_push_button("Decline", this);
  _accept = make_push_button("I Accept", this);
  // Matches the box, which starts unticked; the toggled signal fires only on a change, so the
  // first state has to be set by hand.
  _accept->setEnabled(false);
  buttons->addStretch(1);
  buttons->addWidget(_decline);
  buttons->addWidget(_accept);
  layout->addLayout(buttons);

  connect(_accept_box, &QCheckBox::toggled, _accept, &QPushButton::setEnabled);
  // Checks the box once more, so acceptance doesn't rest on the button's enabled state alone.
  connect(_accept, &QPushButton::clicked, this, [this] {
    if (_accept_box->isChecked()) accept();
  });
  connect(_decline, &QPushButton::clicked, this, &QDialog::reject);
}

}  // namespace morvane::ui
