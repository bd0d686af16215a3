/*
 * Checks the process-wide theme from its token lookups up to the pixels that real widgets paint.
 * The first tests ask for colours, sizes, fonts and style sheets directly, including the fallbacks
 * for unknown names and odd JSON values, and count the change signal. The last two apply the theme
 * to an application, show widgets and compare grabbed images with the token colours. Since mode
 * and font scale are shared state, each test holds a ThemeReset, and those that need an
 * application create the GuiApp before it.
 */
#include "ui/theme/theme.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QRadioButton>
#include <QSpinBox>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QStyleOptionSpinBox>
#include <QSignalSpy>
#include <cmath>

#include "support/gui_app.h"
#include "support/pixels.h"
#include "support/themed_sample.h"
#include "support/qt_wait.h"

namespace morvane::ui {
namespace {

// The theme is one instance for the process: every test starts from its defaults.
struct ThemeReset {
  // Mode and scale are set through the public setters, so a reset may emit themeChanged; a signal
  // spy has to be created after it.
  ThemeReset() {
    theme().set_mode("dark");
    theme().set_font_scale(1.0);
  }
  // Runs also when a failed ASSERT leaves the test early, so a light mode or a large scale does
  // not leak into the next test.
  ~ThemeReset() {
    theme().set_mode("dark");
    theme().set_font_scale(1.0);
  }
};

TEST(Theme, AnswersForKnownAndUnknownTokensSizesVariantsModesAndScales) {
  test::GuiApp gui;
  ThemeReset reset;
  Theme& t = theme();

  struct ColorCase {
    const char* mode;
    const char* token;
    const char* expected;
  };
  // An unknown token answers with the magenta #ff00ff rather than failing. Other tests search for
  // that colour to detect a misspelt token.
  const ColorCase colors[] = {
      {"dark", "bg_app", "#0f1115"},          {"light", "bg_app", "#f5f7fa"},
      {"dark", "border_focus", "#4a78c8"},    {"light", "danger_pressed", "#951117"},
      {"dark", "chart_fill_pos", "#223fb950"}, {"light", "chart_fill_neg", "#22cf222e"},
      {"dark", "no_such_token", "#ff00ff"},   {"light", "", "#ff00ff"},
  };
  for (const auto& c : colors) {
    t.set_mode(c.mode);
    EXPECT_EQ(t.color(c.token), c.expected) << c.mode << " " << c.token;
  }

  // Both palettes name the same tokens, and no token falls back.
  for (std::size_t i = 0; i < PALETTE_SIZE; ++i) EXPECT_EQ(DARK_PALETTE[i].name, LIGHT_PALETTE[i].name);
  for (const char* mode : {"dark", "light"}) {
    t.set_mode(mode);
    for (const auto& token : DARK_PALETTE) EXPECT_TRUE(t.qcolor(token.name).isValid()) << token.name;
    // The fills are their line colour, translucent, never another hue.
    for (auto [fill, line] : {std::pair{"chart_fill_pos", "chart_line_pos"}, {"chart_fill_neg", "chart_line_neg"}}) {
      // The colour strings put alpha first: in #223fb950 the alpha is 0x22 and the colour itself
      // is 3fb950.
      EXPECT_EQ(t.qcolor(fill).alpha(), 0x22) << mode;
      // The mask drops the alpha byte, so only red, green and blue are compared with the line
      // colour.
      EXPECT_EQ(t.qcolor(fill).rgb() & 0xffffff, t.qcolor(line).rgb() & 0xffffff) << mode << " " << fill;
    }
  }
  t.set_mode("dark");

  struct NumberCase {
    double scale;
    // A callable and not a value, because the table is built before the loop sets the scale of
    // each row.
    std::function<double()> got;
    double expected;
  };
  // Point sizes follow the scale: an unknown size falls back to the base of 10, which at 1.25
  // gives 12.5. An unknown radius gives 4, although radius() without a name gives 5.
  const NumberCase numbers[] = {
      {1.0, [&] { return t.pt("base"); }, 10.0},
      {1.25, [&] { return t.pt("h1"); }, 25.0},
      {1.25, [&] { return t.pt("nope"); }, 12.5},
      {1.0, [&] { return t.pt("xxs"); }, 7.5},
      {1.0, [&] { return double(t.space("lg")); }, 16},
      {1.0, [&] { return double(t.space("xxl")); }, 32},
      {1.0, [&] { return double(t.space("nope")); }, 8},
      {1.0, [&] { return double(t.radius()); }, 5},
      {1.0, [&] { return double(t.radius("pill")); }, 999},
      {1.0, [&] { return double(t.radius("nope")); }, 4},
      {1.25, [&] { return t.font("h2", true).pointSizeF(); }, 20.0},
  };
  for (const auto& n : numbers) {
    t.set_font_scale(n.scale);
    EXPECT_DOUBLE_EQ(n.got(), n.expected) << "scale " << n.scale << ", expected " << n.expected;
  }

  // The last row of the table left the scale at 1.25.
  t.set_font_scale(1.0);
  EXPECT_EQ(t.font_css(), "font-family: Segoe UI, -apple-system, sans-serif; font-size: 10.0pt; font-weight: 400;");
  // The second argument selects the bold weight, 600 instead of 400, and the third the monospace
  // family. Sizes are written with one decimal.
  EXPECT_EQ(t.font_css("sm", false, true),
            "font-family: Consolas, 'Courier New', monospace; font-size: 9.0pt; font-weight: 400;");
  t.set_font_scale(1.25);
  EXPECT_EQ(t.font_css("md", true),
            "font-family: Segoe UI, -apple-system, sans-serif; font-size: 13.1pt; font-weight: 600;");
  QFont mono = t.font("base", false, true);
  EXPECT_EQ(mono.family(), "Consolas");
  EXPECT_EQ(mono.styleHint(), QFont::Monospace);
  EXPECT_EQ(t.font().family(), "Segoe UI");
  EXPECT_EQ(t.font().styleHint(), QFont::SansSerif);
  EXPECT_TRUE(t.font("base", true).bold());

  struct PnlCase {
    Json value;
    const char* token;
  };
  // Amounts up to half a cent either way count as flat, the limit included: 0.005 is flat and
  // 0.0051 is positive. Null and unreadable text are flat too, while a number held as text, such
  // as "12.5", is read as a number.
  const PnlCase pnls[] = {{0.005, "pnl_flat"}, {-0.005, "pnl_flat"}, {0.0051, "pnl_pos"}, {-0.0051, "pnl_neg"},
                          {nullptr, "pnl_flat"}, {"x", "pnl_flat"},  {"12.5", "pnl_pos"},  {0, "pnl_flat"}};
  for (const auto& p : pnls) EXPECT_EQ(t.pnl_color(p.value), t.color(p.token)) << p.value.dump();
  EXPECT_EQ(t.pnl_color(std::nan("")), t.color("pnl_flat"));
  EXPECT_EQ(t.pnl_color(-3.0), t.color("pnl_neg"));

  // Strategy colours are the same in both modes, unlike the palette tokens.
  for (const char* mode : {"dark", "light"}) {
    t.set_mode(mode);
    EXPECT_EQ(Theme::strategy_color(""), "#58a6ff");
    EXPECT_EQ(Theme::strategy_color("manual"), "#bc8cff");
    EXPECT_EQ(Theme::strategy_color("test_signal"), "#56d4dd");
  }

  for (const char* mode : {"dark", "light"}) {
    t.set_mode(mode);
    // Unknown button variants fall back to the default and unknown badges to info. The inequality
    // checks make sure that the known variants do not all end in that same fallback.
    EXPECT_EQ(t.button("secondary"), t.button("default")) << mode;
    EXPECT_EQ(t.button("nope"), t.button()) << mode;
    EXPECT_NE(t.button("primary"), t.button()) << mode;
    EXPECT_EQ(t.badge_style("nope"), t.badge_style("info")) << mode;
    EXPECT_EQ(t.badge_style(), t.badge_style("info")) << mode;
    EXPECT_NE(t.badge_style("danger"), t.badge_style()) << mode;
    EXPECT_NE(t.badge_style("danger").indexOf(t.color("danger_bg")), -1) << mode;
  }
}

TEST(Theme, AnswersBeforeTheApplicationExists) {
  // Needs a process without a live application, so a GuiApp from an earlier test must be gone by
  // now. Colours, sizes and the global sheet must not depend on one.
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  ThemeReset reset;
  EXPECT_EQ(theme().color("bg_app"), "#0f1115");
  EXPECT_DOUBLE_EQ(theme().pt("h3"), 14.0);
  EXPECT_EQ(theme().global_stylesheet().indexOf("#ff00ff"), -1);
}

TEST(Theme, EveryStyleSheetResolvesItsTokens) {
  test::GuiApp gui;
  ThemeReset reset;
  Theme& t = theme();
  for (const char* mode : {"dark", "light"}) {
    // The outer values are the limits the scale is clamped to, as the steps of the next test show.
    for (double scale : {0.7, 1.0, 1.25, 1.8}) {
      t.set_mode(mode);
      t.set_font_scale(scale);
      QStringList sheets = {t.global_stylesheet()};
      for (const char* v : {"default", "primary", "danger", "success", "ghost"}) sheets << t.button(v);
      for (const char* v : {"info", "success", "warning", "danger", "muted"}) sheets << t.badge_style(v);
      for (const QString& css : sheets) {
        // Magenta in a sheet means that it asked for a token the palette lacks. The two checks
        // below catch a placeholder left unreplaced and a rule whose braces do not pair up.
        EXPECT_EQ(css.indexOf("#ff00ff"), -1) << mode << " " << scale << "\n" << css.toStdString();
        EXPECT_EQ(css.indexOf("$("), -1);
        EXPECT_EQ(css.count('{'), css.count('}'));
      }
    }
  }
}

TEST(Theme, ThemeChangedOnlyOnARealChange) {
  test::GuiApp gui;
  ThemeReset reset;
  Theme& t = theme();
  // Created after the reset, so signals from restoring the defaults are not counted.
  QSignalSpy spy(&t, &Theme::themeChanged);

  struct Step {
    Json mode_or_scale;
    bool is_mode;
    const char* mode_after;
    double scale_after;
    int emitted;
  };
  // The steps build on each other, so their order matters. " light" is not trimmed and falls back
  // to dark, which emits because the step before left light. "abc" as a scale means 1.0: it emits
  // nothing at 1.0 but once after 1.8. 1.259 after 1.25 is too small a change to count.
  const Step steps[] = {
      {"LIGHT", true, "light", 1.0, 1},   {"light", true, "light", 1.0, 0}, {" light", true, "dark", 1.0, 1},
      {"dark", true, "dark", 1.0, 0},     {5, true, "dark", 1.0, 0},        {nullptr, true, "dark", 1.0, 0},
      {"abc", false, "dark", 1.0, 0},     {1.005, false, "dark", 1.0, 0},   {2.5, false, "dark", 1.8, 1},
      {"abc", false, "dark", 1.0, 1},     {0.1, false, "dark", 0.7, 1},     {"1.25", false, "dark", 1.25, 1},
      {1.259, false, "dark", 1.25, 0},    {true, false, "dark", 1.0, 1},
  };
  for (const auto& s : steps) {
    spy.clear();
    if (s.is_mode)
      t.set_mode(s.mode_or_scale);
    else
      t.set_font_scale(s.mode_or_scale);
    EXPECT_EQ(t.mode(), s.mode_after) << s.mode_or_scale.dump();
    EXPECT_DOUBLE_EQ(t.font_scale(), s.scale_after) << s.mode_or_scale.dump();
    EXPECT_EQ(spy.count(), s.emitted) << s.mode_or_scale.dump();
  }
}

TEST(Theme, AppliedWidgetsShowTheTokenColours) {
  test::GuiApp gui;
  ThemeReset reset;
  Theme& t = theme();
  for (const char* mode : {"dark", "light"}) {
    SCOPED_TRACE(mode);
    t.set_mode(mode);
    t.set_font_scale(1.25);
    // Mode and scale must be set first, as the sheet, font and palette checked below are those of
    // the current settings. The base size of 10 at scale 1.25 gives the 12.5 points.
    t.apply_to(gui.app());
    EXPECT_EQ(gui.app().styleSheet(), t.global_stylesheet());
    EXPECT_DOUBLE_EQ(QApplication::font().pointSizeF(), 12.5);
    QPalette pal = QApplication::palette();
    EXPECT_EQ(pal.color(QPalette::Active, QPalette::Window), t.qcolor("bg_app"));
    EXPECT_EQ(pal.color(QPalette::Inactive, QPalette::Highlight), t.qcolor("accent"));
    EXPECT_EQ(pal.color(QPalette::Active, QPalette::PlaceholderText), t.qcolor("text_muted"));
    EXPECT_EQ(pal.color(QPalette::Disabled, QPalette::Text), t.qcolor("text_disabled"));
    EXPECT_EQ(pal.color(QPalette::Disabled, QPalette::ButtonText), t.qcolor("text_disabled"));
    EXPECT_EQ(pal.color(QPalette::Disabled, QPalette::Base), t.qcolor("bg_input"));

    // The disabled text colour is passed in so that the sample can count the pixels painted in it.
    auto sample = test::sample_themed_widgets(t.qcolor("text_disabled"));
    ASSERT_TRUE(sample.shown);
    EXPECT_EQ(sample.disabled_background, t.qcolor("bg_disabled"));
    EXPECT_GT(sample.disabled_text_pixels, 0);
    EXPECT_EQ(sample.hovered_background, t.qcolor("bg_hover"));
    EXPECT_EQ(sample.hovered_border, t.qcolor("border_strong"));

    // A style sheet reads the fill alpha first: 0x22 of the line colour over the window.
    QWidget window;
    auto* fill = new QFrame(&window);
    fill->setGeometry(10, 10, 60, 30);
    fill->setStyleSheet("background-color: " + t.color("chart_fill_pos") + "; border: none;");
    window.resize(100, 60);
    ASSERT_TRUE(test::qt_show_and_wait(window));
    // Grabs the window and not the frame, so the translucent fill is seen over the window's
    // background.
    QImage painted = window.grab(fill->geometry()).toImage();
    QColor over = t.qcolor("bg_app"), line = t.qcolor("chart_line_pos"), got = test::dominant_color(painted, painted.rect());
    // The expected channel with the fill at 0x22, or 34 of 255. In dark mode red goes from 15
    // towards 63 and ends near 21.4. Were alpha read last, blue would end near 72 instead of 29,
    // far outside the tolerance of 2.
    auto blend = [](int bg, int fg) { return bg + (fg - bg) * 0x22 / 255.0; };
    EXPECT_NEAR(got.red(), blend(over.red(), line.red()), 2.0);
    EXPECT_NEAR(got.green(), blend(over.green(), line.green()), 2.0);
    EXPECT_NEAR(got.blue(), blend(over.blue(), line.blue()), 2.0);
  }
}

// The controls draw with the theme's own images: a tick on the checked box,
// a round radio with a dot, arrows on the combo and spin boxes, greyed when
// disabled, in both modes.
TEST(Theme, ControlsDrawTheThemesIndicatorsAndArrows) {
  test::GuiApp gui;
  ThemeReset reset;
  Theme& t = theme();
  // The controls below take their images from these files. An unknown name gives an empty path
  // instead of a path to nothing.
  for (const char* name : {"check", "radio_on", "radio_off", "arrow_up", "arrow_down", "arrow_down_disabled"})
    EXPECT_TRUE(QFileInfo::exists(t.icon_file(name))) << name;
  EXPECT_TRUE(t.icon_file("no_such_image").isEmpty());

  for (const char* mode : {"dark", "light"}) {
    SCOPED_TRACE(mode);
    t.set_mode(mode);
    t.apply_to(gui.app());
    QWidget window;
    auto* lay = new QHBoxLayout(&window);
    auto* check = new QCheckBox("x");
    check->setChecked(true);
    auto* radio = new QRadioButton("x");
    radio->setChecked(true);
    auto* combo = new QComboBox;
    combo->addItems({"Dark", "Light"});
    auto* spin = new QSpinBox;
    spin->setRange(0, 100);
    spin->setValue(50);
    auto* spin_off = new QSpinBox;
    spin_off->setEnabled(false);
    // The widgets were made without a parent; adding them to the layout hands them to the window,
    // which deletes them at the end of each pass.
    for (QWidget* w : std::initializer_list<QWidget*>{check, radio, combo, spin, spin_off}) lay->addWidget(w);
    window.resize(600, 60);
    ASSERT_TRUE(test::qt_show_and_wait(window));

    // Asks the style where it draws the indicator. The rectangle is in the widget's own
    // coordinates, so it fits an image grabbed from that same widget.
    auto area = [](QWidget* w, QStyle::SubElement e) {
      QStyleOptionButton opt;
      opt.initFrom(w);
      return w->style()->subElementRect(e, &opt, w);
    };
    QImage box = check->grab().toImage();
    QRect ind = area(check, QStyle::SE_CheckBoxIndicator);
    EXPECT_GT(test::count_color(box.copy(ind), t.qcolor("accent")), 20);
    EXPECT_GT(test::count_color(box.copy(ind), t.qcolor("text_on_accent")), 3);  // the tick

    QImage round = radio->grab().toImage();
    QRect rind = area(radio, QStyle::SE_RadioButtonIndicator);
    // The centre shows the dot, while the corner of the indicator lies outside the circle and must
    // not be filled.
    EXPECT_EQ(round.pixelColor(rind.center()).rgb(), t.qcolor("accent").rgb());  // the dot
    EXPECT_NE(round.pixelColor(rind.topLeft()).rgb(), t.qcolor("accent").rgb());  // round, not square

    // Combo boxes and spin boxes need their own option type for the style to work out the arrow
    // rectangles, hence the cast and the two branches.
    auto sub_rect = [](QWidget* w, QStyle::ComplexControl cc, QStyle::SubControl sc) {
      if (auto* c = qobject_cast<QComboBox*>(w)) {
        QStyleOptionComboBox opt;
        opt.initFrom(c);
        return c->style()->subControlRect(cc, &opt, sc, c);
      }
      QStyleOptionSpinBox opt;
      opt.initFrom(w);
      opt.subControls = QStyle::SC_All;
      return w->style()->subControlRect(cc, &opt, sc, w);
    };
    QImage drop = combo->grab().toImage();
    EXPECT_GT(test::count_color(drop.copy(sub_rect(combo, QStyle::CC_ComboBox, QStyle::SC_ComboBoxArrow)),
                                t.qcolor("text_secondary")),
              4);
    QImage spun = spin->grab().toImage();
    // Each arrow is checked in its own rectangle, so one drawn arrow cannot stand in for a missing
    // one.
    for (auto sc : {QStyle::SC_SpinBoxUp, QStyle::SC_SpinBoxDown})
      EXPECT_GT(test::count_color(spun.copy(sub_rect(spin, QStyle::CC_SpinBox, sc)), t.qcolor("text_secondary")), 4);
    QImage off = spin_off->grab().toImage();
    QRect up_off = sub_rect(spin_off, QStyle::CC_SpinBox, QStyle::SC_SpinBoxUp);
    // No pixel of the enabled arrow colour may remain, so the greyed arrow has to replace the
    // normal one and not just be drawn over it.
    EXPECT_EQ(test::count_color(off.copy(up_off), t.qcolor("text_secondary")), 0);
    EXPECT_GT(test::count_color(off.copy(up_off), t.qcolor("text_disabled")), 4);
  }
  // ThemeReset restores only mode and scale, so the sheet set on the application is cleared here.
  gui.app().setStyleSheet({});
}

}  // namespace
}  // namespace morvane::ui
