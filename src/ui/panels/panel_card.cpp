/*
 * Builds the shared top of a panel inside the owner's new layout: title, subtitle, then a styled
 * card with an empty form.
 */
#include "ui/panels/panel_card.h"

#include <QLabel>

#include "ui/i18n/qt_text.h"
#include "ui/theme/theme.h"

namespace morvane::ui {

// The owner must not have a layout yet, as Qt refuses a second one. Widgets are parented to the
// owner, which deletes them.
PanelCard make_panel_card(QWidget* owner, const QString& title, const QString& subtitle, const QString& card_name) {
  auto& t = theme();
  auto* v = new QVBoxLayout(owner);
  v->setContentsMargins(16, 16, 16, 16);
  v->setSpacing(12);

  auto* header = make_label(title, owner);
  header->setStyleSheet(t.font_css("h2", true));
  v->addWidget(header);
  auto* sub = make_label(subtitle, owner);
  sub->setWordWrap(true);
  sub->setStyleSheet(QString("color: %1;").arg(t.color("text_secondary")) + t.font_css("sm"));
  v->addWidget(sub);

  auto* card = new QFrame(owner);
  card->setObjectName(card_name);
  // The #%1 selector limits the border to this card; a plain QFrame rule would also reach the
  // labels, which derive from QFrame.
  card->setStyleSheet(QString("QFrame#%1 { background: %2; border: 1px solid %3; border-radius: %4px; }"
                              " QLabel { background: transparent; }")
                          .arg(card_name, t.color("bg_panel"), t.color("border"))
                          .arg(t.radius("md")));
  auto* form = new QFormLayout(card);
  form->setContentsMargins(16, 16, 16, 16);
  form->setSpacing(10);
  return {v, card, form};
}

}  // namespace morvane::ui
