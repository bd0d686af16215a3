// The theme gallery: every themed control in dark and light at scales 1.0
// and 1.25, and an open menu grabbed from the screen.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QVBoxLayout>

#include "screenshots/scene.h"
#include "support/qt_wait.h"
#include "ui/theme/theme.h"

namespace morvane::shots {
namespace {

using ui::theme;

// The window owns the controls that build() adds. The focused pointer is borrowed from it and is
// valid only while the window lives.
struct Gallery {
  QWidget window;
  QLineEdit* focused = nullptr;
};

// The object name lets a style sheet pick out the label with an id selector such as #H1. The label
// has no parent until the caller puts it in a layout.
QLabel* named_label(const QString& text, const char* name) {
  auto* l = new QLabel(text);
  l->setObjectName(name);
  return l;
}

// Fills the window row by row. Spacing and the button and badge styles are read from the theme
// while building, so the mode and scale must be set beforehand; a gallery already built would keep
// the old values.
void build(Gallery& g) {
  g.window.setWindowTitle("Theme gallery");
  auto* root = new QVBoxLayout(&g.window);
  root->setSpacing(theme().space("md"));
  root->setContentsMargins(theme().space("lg"), theme().space("lg"), theme().space("lg"), theme().space("lg"));

  auto* heads = new QHBoxLayout;
  heads->addWidget(named_label("Heading 1", "H1"));
  heads->addWidget(named_label("Heading 2", "H2"));
  heads->addWidget(named_label("Heading 3", "H3"));
  heads->addWidget(named_label("Secondary text", "Secondary"));
  heads->addWidget(named_label("Muted caption", "Muted"));
  heads->addStretch(1);
  root->addLayout(heads);

  auto* buttons = new QHBoxLayout;
  for (const char* v : {"default", "primary", "danger", "success", "ghost"}) {
    // Capitalises the first letter for the caption, so primary becomes Primary, while the style
    // lookup below keeps the lower-case name.
    auto* b = new QPushButton(QString(v).replace(0, 1, QString(v).at(0).toUpper()));
    b->setStyleSheet(theme().button(v));
    // Keeps the keyboard focus off the buttons, leaving it to the input that is meant to show it.
    b->setFocusPolicy(Qt::NoFocus);
    buttons->addWidget(b);
  }
  auto* disabled = new QPushButton("Disabled");
  disabled->setEnabled(false);
  buttons->addWidget(disabled);
  buttons->addSpacing(theme().space("xl"));
  for (const char* v : {"info", "success", "warning", "danger", "muted"}) {
    auto* badge = new QLabel(QString(v).toUpper());
    badge->setStyleSheet(theme().badge_style(v));
    buttons->addWidget(badge);
  }
  buttons->addStretch(1);
  root->addLayout(buttons);

  auto* inputs = new QHBoxLayout;
  auto* normal = new QLineEdit("SPXW 5800 C");
  g.focused = new QLineEdit("Focused input");
  auto* off = new QLineEdit("Disabled input");
  off->setEnabled(false);
  auto* placeholder = new QLineEdit;
  placeholder->setPlaceholderText("Placeholder");
  auto* combo = new QComboBox;
  combo->addItems({"Dark", "Light"});
  auto* spin = new QSpinBox;
  spin->setRange(1, 100);
  spin->setValue(30);
  spin->setSuffix(" s");
  // The list type is spelled out because the controls are of different classes and a braced list
  // of them has no common type to deduce.
  for (QWidget* w : std::initializer_list<QWidget*>{normal, g.focused, off, placeholder, combo, spin})
    inputs->addWidget(w);
  root->addLayout(inputs);

  auto* middle = new QHBoxLayout;
  auto* group = new QGroupBox("Open Positions (2)");
  auto* group_layout = new QGridLayout(group);
  auto* checked = new QCheckBox("Sound alerts");
  checked->setChecked(true);
  auto* unchecked = new QCheckBox("Start with the system");
  auto* check_off = new QCheckBox("Disabled option");
  check_off->setEnabled(false);
  // Radio buttons under one parent exclude each other, so Live stays off while Paper is on.
  auto* radio_on = new QRadioButton("Paper");
  radio_on->setChecked(true);
  auto* radio_off = new QRadioButton("Live");
  auto* radio_dim = new QRadioButton("Disabled choice");
  radio_dim->setChecked(true);
  radio_dim->setEnabled(false);
  auto* spin_dim = new QSpinBox;
  spin_dim->setValue(5);
  spin_dim->setEnabled(false);
  group_layout->addWidget(checked, 0, 0);
  group_layout->addWidget(unchecked, 1, 0);
  group_layout->addWidget(check_off, 2, 0);
  group_layout->addWidget(radio_on, 0, 1);
  group_layout->addWidget(radio_off, 1, 1);
  // A group of its own, so the enabled radio stays checked.
  auto* dim_box = new QWidget;
  auto* dim_layout = new QHBoxLayout(dim_box);
  dim_layout->setContentsMargins(0, 0, 0, 0);
  dim_layout->addWidget(radio_dim);
  dim_layout->addWidget(spin_dim);
  group_layout->addWidget(dim_box, 2, 1);
  auto* progress = new QProgressBar;
  progress->setRange(0, 100);
  progress->setValue(60);
  // Row 3, column 0, one row high and two columns wide: the bar runs beneath both columns of
  // choices.
  group_layout->addWidget(progress, 3, 0, 1, 2);
  middle->addWidget(group, 2);

  auto* tabs = new QTabWidget;
  for (const char* name : {"Trading", "Risk", "Advanced"}) {
    auto* page = new QWidget;
    auto* page_layout = new QVBoxLayout(page);
    auto* panel = new QFrame;
    // The object names, not the class, tell the two frames apart for the style sheet. The minimum
    // height gives the empty frames an area to paint.
    panel->setObjectName("Panel");
    panel->setMinimumHeight(40);
    auto* elevated = new QFrame;
    elevated->setObjectName("Elevated");
    elevated->setMinimumHeight(40);
    page_layout->addWidget(panel);
    page_layout->addWidget(elevated);
    tabs->addTab(page, name);
  }
  middle->addWidget(tabs, 2);

  auto* scroll = new QScrollArea;
  auto* long_list = new QWidget;
  auto* list_layout = new QVBoxLayout(long_list);
  // Thirty lines need more than the fixed height of 180, so the scroll bar has a real range and a
  // handle shorter than its track.
  for (int i = 1; i <= 30; ++i) list_layout->addWidget(new QLabel(QString("Activity line %1").arg(i)));
  scroll->setWidget(long_list);
  scroll->setWidgetResizable(true);
  scroll->setFixedHeight(180);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  middle->addWidget(scroll, 1);
  root->addLayout(middle);
  root->addStretch(1);
  g.window.resize(1180, 520);
}

// Two decimals keep the names uniform: dark at 1.0 gives dark_1.00 and light at 1.25 gives
// light_1.25. snprintf cuts a longer name to fit the buffer.
std::string state_name(const char* mode, double scale) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s_%.2f", mode, scale);
  return buf;
}

void run(SceneContext& ctx) {
  for (const char* mode : {"dark", "light"}) {
    for (double scale : {1.0, 1.25}) {
      theme().set_mode(mode);
      theme().set_font_scale(scale);
      theme().apply_to(*qApp);
      const std::string state = state_name(mode, scale);

      // A new gallery for each mode and scale, built after the theme is applied, so its styles and
      // spacing belong to this combination.
      Gallery g;
      build(g);
      // A widget has the keyboard focus only while its window is active, so the window is shown,
      // activated and waited for before setFocus. Otherwise the input could be painted without its
      // focus look.
      test::qt_show_and_wait(g.window);
      g.window.activateWindow();
      test::qt_wait_until([&] { return g.window.isActiveWindow(); });
      g.focused->setFocus();
      QImage shot = ctx.grab(g.window);
      ctx.save(shot, state);
      ctx.expect_no_magenta(shot, state);
      std::vector<std::pair<std::string, QColor>> keys;
      for (const char* token : {"bg_app", "bg_panel", "bg_elevated", "bg_input", "bg_disabled", "accent", "danger",
                                "success", "info_bg", "success_bg", "warning_bg", "danger_bg", "border_strong",
                                "border_focus"})
        keys.emplace_back(token, theme().qcolor(token));
      // The images of the controls: the tick, the radio dot and the arrows.
      keys = {{"text_on_accent (tick)", theme().qcolor("text_on_accent")},
              {"text_secondary (arrows)", theme().qcolor("text_secondary")},
              {"text_disabled (greyed arrows, dot)", theme().qcolor("text_disabled")}};
      ctx.expect_colors(shot, state, keys);

      // Declared after the gallery, so the menu is destroyed before the window that is its parent.
      QMenu menu(&g.window);
      menu.addAction("Close Position");
      QAction* selected = menu.addAction("Edit TP/SL");
      menu.addSeparator();
      menu.addAction("Cancel Entry");
      // popup() returns at once, whereas exec() would block until the menu closed and the grab
      // could not follow.
      menu.popup(g.window.mapToGlobal(QPoint(200, 120)));
      // Highlights an entry without a mouse, so that bg_selected has somewhere to appear in the
      // picture.
      menu.setActiveAction(selected);
      QImage popup = ctx.grab_popup(menu);
      ctx.save(popup, state + "_menu");
      ctx.expect_no_magenta(popup, state + "_menu");
      ctx.expect_colors(popup, state + "_menu",
                        {{"bg_elevated", theme().qcolor("bg_elevated")},
                         {"bg_selected", theme().qcolor("bg_selected")},
                         {"border_strong", theme().qcolor("border_strong")}});
      // Closed before the pass ends, so the menu is off the screen when the next gallery is shown.
      menu.close();
    }
  }
}

// Constructing this object at program start puts the scene on the list under the name that also
// becomes its output folder.
const SceneRegistration registration("theme_gallery", run);

}  // namespace
}  // namespace morvane::shots
