#pragma once
// The head both trade panels share: a title, a wrapped subtitle and one
// bordered card holding the form. The caller fills the form and adds the card
// to the layout where it belongs.
#include <QFormLayout>
#include <QFrame>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

namespace morvane::ui {

struct PanelCard {
  QVBoxLayout* layout = nullptr;  // the owner's own layout
  QFrame* card = nullptr;         // not yet added to the layout
  QFormLayout* form = nullptr;    // inside the card
};

// `card_name` is the card's object name (its style sheet selects it).
PanelCard make_panel_card(QWidget* owner, const QString& title, const QString& subtitle, const QString& card_name);

}  // namespace morvane::ui
