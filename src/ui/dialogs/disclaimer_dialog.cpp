/*
 * Stacks a heading, the text view, a tick box and two buttons, and wires them in the constructor.
 * The tick box drives the accept button through _on_check, and the accept handler reads the box
 * once more before it ends the dialog. The widgets belong to the dialog through Qt's parent links,
 * so the stored pointers need no delete.
 */
#include "ui/dialogs/disclaimer_dialog.h"

#include <QCheckBox>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "foundation/disclaimer.h"
#include "ui/i18n/qt_text.h"

namespace morvane::ui {

DisclaimerDialog::DisclaimerDialog(QWidget* parent) : QDialog(parent) {
  set_window_title(this, "Morvane — Risk Disclaimer");
  setMinimumSize(600, 550);
  setModal(true);

  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(12);
  layout->setContentsMargins(20, 20, 20, 20);

  auto* heading = make_label("⚠  RISK DISCLAIMER", this);
  QFont heading_font(QStringLiteral("Segoe UI"), 16);
  heading_font.setBold(true);
  heading->setFont(heading_font);
  // A style rule, so the theme's label font does not override it.
  heading->setStyleSheet(QStringLiteral("color: #ff6b6b; font-family: 'Segoe UI'; font-size: 16pt; font-weight: bold;"));
  heading->setAlignment(Qt::AlignCenter);
  layout->addWidget(heading);

  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  line->setStyleSheet(QStringLiteral("color: #555;"));
  layout->addWidget(line);

  // Rich text is the constant's own markup (or the layer's translation of
  // it, whose blocks run right to left); links open in the browser.
  _viewer = new QTextBrowser(this);
  _viewer->setOpenExternalLinks(true);
  _viewer->setHtml(i18n::step(QString::fromUtf8(DISCLAIMER_TEXT)));
  _viewer->setStyleSheet(QStringLiteral(
      "QTextBrowser { background: #1a1a1a; border: 1px solid #333; border-radius: 6px; padding: 10px;"
      " color: #ddd; font-size: 13px; }"));
  // Only the view has a stretch factor, so a taller window gives its extra height to the text.
  layout->addWidget(_viewer, 1);

  _accept_box = make_check_box(
      "I have read, understood, and accept all terms above. I understand this Software trades real money "
      "and I accept all risks.",
      this);
  _accept_box->setStyleSheet(QStringLiteral("QCheckBox { color: #ccc; font-size: 12px; }"));
  layout->addWidget(_accept_box);

  auto* buttons = new QHBoxLayout;
  // Qt shows "&&" as one ampersand; a single one would mark the next character as a shortcut key.
  _decline = make_push_button("Decline && Exit", this);
  // Push buttons in a QDialog are auto-default unless told otherwise. With it off on both buttons,
  // Enter makes no choice for the user.
  _decline->setAutoDefault(false);
  _decline->setStyleSheet(QStringLiteral(
      "QPushButton { background: #444; color: #ccc; border: 1px solid #555; padding: 10px 24px;"
      " border-radius: 4px; font-size: 13px; }"
      "QPushButton:hover { background: #555; }"));
  _accept = make_push_button("I Accept — Continue", this);
  _accept->setAutoDefault(false);
  _accept->setStyleSheet(QStringLiteral(
      "QPushButton { background: #2d5a1e; color: #eee; border: 1px solid #3a7a28; font-weight: bold;"
      " padding: 10px 24px; border-radius: 4px; font-size: 13px; }"
      "QPushButton:hover { background: #3a7a28; }"
      "QPushButton:disabled { background: #333; color: #666; border: 1px solid #444; }"));
  // Has to match the unticked box by hand: toggled is emitted only on a change, so _on_check does
  // not run at the start.
  _accept->setEnabled(false);
  buttons->addWidget(_decline);
  buttons->addStretch(1);
  buttons->addWidget(_accept);
  layout->addLayout(buttons);

  connect(_accept_box, &QCheckBox::toggled, this, &DisclaimerDialog::_on_check);
  connect(_accept, &QPushButton::clicked, this, [this] {
    // Tested again although the button follows the box, because accept_button() lets other code
    // enable the button without a tick.
    if (_accept_box->isChecked()) accept();
  });
  connect(_decline, &QPushButton::clicked, this, &QDialog::reject);
}

void DisclaimerDialog::_on_check(bool checked) { _accept->setEnabled(checked); }

}  // namespace morvane::ui
