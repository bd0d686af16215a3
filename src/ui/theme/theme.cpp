/*
 * Turns named design tokens into colours, sizes, fonts, style sheets and small control images for
 * the whole application. A Theme points at one of two palettes and holds a font scale; the setters
 * change these and emit themeChanged, but restyling the application takes another call of
 * apply_to. Style sheets are templates with $(...) placeholders, which fill resolves through the
 * same lookups that widgets call directly. Image placeholders make it draw PNG files into a
 * temporary folder, because the finished sheet refers to them by path. An unknown token, size or
 * variant gets a fallback instead of an error.
 */
#include "ui/theme/theme.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <optional>

#include "common/text_format.h"
#include "foundation/config.h"
#include "common/value_read.h"

namespace morvane::ui {

// The fills are their line colour at alpha 0x22, alpha first as Qt reads it.
const std::array<ColorToken, PALETTE_SIZE> DARK_PALETTE = {{
    {"bg_app", "#0f1115"},          {"bg_panel", "#161a22"},        {"bg_elevated", "#1d2230"},
    {"bg_input", "#0c0f15"},        {"bg_hover", "#232838"},        {"bg_pressed", "#2b3245"},
    {"bg_selected", "#2d3650"},     {"bg_disabled", "#14171e"},     {"border", "#2a3142"},
    {"border_strong", "#3a4458"},   {"border_focus", "#4a78c8"},    {"text", "#e6e9ef"},
    {"text_secondary", "#9aa3b4"},  {"text_muted", "#6b7385"},      {"text_disabled", "#4a5160"},
    {"text_on_accent", "#ffffff"},  {"accent", "#4a78c8"},          {"accent_hover", "#5a88d8"},
    {"accent_pressed", "#3a68b8"},  {"success", "#3fb950"},         {"success_bg", "#12321a"},
    {"warning", "#d29922"},         {"warning_bg", "#3a2e0f"},      {"danger", "#f85149"},
    {"danger_hover", "#ff6259"},    {"danger_pressed", "#d84139"},  {"danger_bg", "#3a1212"},
    {"info", "#58a6ff"},            {"info_bg", "#0d2a4a"},         {"pnl_pos", "#3fb950"},
    {"pnl_neg", "#f85149"},         {"pnl_flat", "#9aa3b4"},        {"dot_green", "#3fb950"},
    {"dot_amber", "#d29922"},       {"dot_red", "#f85149"},         {"dot_grey", "#6b7385"},
    {"chart_grid", "#232838"},      {"chart_axis", "#6b7385"},      {"chart_line_pos", "#3fb950"},
    {"chart_line_neg", "#f85149"},  {"chart_line_flat", "#58a6ff"}, {"chart_fill_pos", "#223fb950"},
    {"chart_fill_neg", "#22f85149"},
}};

// Holds the same token names as the dark palette, so switching modes never leaves a token without
// a colour. A token added to one table has to be added to the other, and PALETTE_SIZE has to grow
// with them. Its two chart fills also use alpha 0x22, which is 34 of 255 or about 13% opaque.
const std::array<ColorToken, PALETTE_SIZE> LIGHT_PALETTE = {{
    {"bg_app", "#f5f7fa"},          {"bg_panel", "#ffffff"},        {"bg_elevated", "#f0f3f8"},
    {"bg_input", "#ffffff"},        {"bg_hover", "#e8ecf2"},        {"bg_pressed", "#dde2ea"},
    {"bg_selected", "#d4dcf0"},     {"bg_disabled", "#f0f2f5"},     {"border", "#d6dbe3"},
    {"border_strong", "#b0b8c5"},   {"border_focus", "#2762c8"},    {"text", "#1a1d24"},
    {"text_secondary", "#5a6170"},  {"text_muted", "#8a909c"},      {"text_disabled", "#b0b5bf"},
    {"text_on_accent", "#ffffff"},  {"accent", "#2762c8"},          {"accent_hover", "#1d52b0"},
    {"accent_pressed", "#164292"},  {"success", "#1a7f37"},         {"success_bg", "#dafbe1"},
    {"warning", "#9a6700"},         {"warning_bg", "#fff3cd"},      {"danger", "#cf222e"},
    {"danger_hover", "#b51a23"},    {"danger_pressed", "#951117"},  {"danger_bg", "#fde8e9"},
    {"info", "#0969da"},            {"info_bg", "#ddf4ff"},         {"pnl_pos", "#1a7f37"},
    {"pnl_neg", "#cf222e"},         {"pnl_flat", "#5a6170"},        {"dot_green", "#1a7f37"},
    {"dot_amber", "#9a6700"},       {"dot_red", "#cf222e"},         {"dot_grey", "#8a909c"},
    {"chart_grid", "#e8ecf2"},      {"chart_axis", "#5a6170"},      {"chart_line_pos", "#1a7f37"},
    {"chart_line_neg", "#cf222e"},  {"chart_line_flat", "#0969da"}, {"chart_fill_pos", "#221a7f37"},
    {"chart_fill_neg", "#22cf222e"},
}};

// Point sizes at font scale 1.0; pt() multiplies them by the current scale. The "base" row must
// stay, because pt() dereferences its lookup without a check.
const std::array<SizeToken, 11> FONT_SIZES_PT = {{{"xxs", 7.5},
                                                 {"xs", 8.0},
                                                 {"sm", 9.0},
                                                 {"base", 10.0},
                                                 {"md", 10.5},
                                                 {"lg", 11.5},
                                                 {"xl", 13.0},
                                                 {"h3", 14.0},
                                                 {"h2", 16.0},
                                                 {"h1", 20.0},
                                                 {"display", 28.0}}};
// Spacing and radii are whole pixels, so the cast to int in space() and radius() loses nothing.
// The font scale does not affect them.
const std::array<SizeToken, 7> SPACING_PX = {
    {{"xxs", 2}, {"xs", 4}, {"sm", 6}, {"md", 10}, {"lg", 16}, {"xl", 24}, {"xxl", 32}}};
const std::array<SizeToken, 5> RADIUS_PX = {{{"sm", 3}, {"md", 5}, {"lg", 8}, {"xl", 12}, {"pill", 999}}};

namespace {

// Returns an empty optional for an unknown name, which lets each caller choose its own fallback:
// the base size for fonts, 8 for spacing and 4 for radii.
template <std::size_t N>
std::optional<double> lookup(const std::array<SizeToken, N>& table, std::string_view name) {
  for (const auto& t : table)
    if (t.name == name) return t.value;
  return std::nullopt;
}

// strategy_color takes its index modulo the length of this table, so adding, removing or
// reordering entries changes the colour of existing strategies.
constexpr std::array<std::string_view, 10> STRATEGY_COLORS = {"#58a6ff", "#a371f7", "#3fb950", "#d29922", "#f778ba",
                                                              "#79c0ff", "#ff7b72", "#56d4dd", "#e3b341", "#bc8cff"};

// The first family of a family list ("Segoe UI" of the sans list).
QString first_family(std::string_view list) {
  // Without a comma, find returns npos and substr then takes the whole list, so a single family
  // works too.
  std::string_view first = list.substr(0, list.find(','));
  return QString::fromUtf8(first.data(), static_cast<qsizetype>(first.size())).trimmed();
}

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

Theme::Theme() : QObject(nullptr) {}

// Anything but "light" in any letter case selects dark, so an unexpected stored value still gives
// a usable theme. Setting the current mode again returns early and emits nothing, which spares
// listeners a needless restyle.
void Theme::set_mode(std::string_view mode) {
  std::string wanted = text::to_lower(mode) == "light" ? "light" : "dark";
  if (wanted == _mode) return;
  _mode = wanted;
  // The palette is switched before the signal goes out, because slots connected to themeChanged
  // may ask for colours at once.
  _palette = _mode == "light" ? &LIGHT_PALETTE : &DARK_PALETTE;
  Q_EMIT themeChanged();
}

// Accepts a raw settings value by turning it into text first; a value whose text is not "light"
// ends up as dark.
void Theme::set_mode(const Json& mode) { set_mode(text::py_str(mode)); }

void Theme::set_font_scale(double scale) {
  // Not-a-number has to be replaced before the clamp: its comparisons are all false, so it would
  // pass through and spoil every font size.
  if (std::isnan(scale)) scale = 1.0;
  scale = std::clamp(scale, FONT_SCALE_MIN, FONT_SCALE_MAX);
  // Changes below 0.01 are dropped without a signal. From 1.0, a request for 1.005 is ignored
  // while 1.05 is applied, provided it lies within the limits. The comparison uses the clamped
  // value, so asking again for more than the maximum does nothing once the maximum is set.
  if (std::fabs(scale - _font_scale) < 0.01) return;
  _font_scale = scale;
  Q_EMIT themeChanged();
}

// A value that cannot be read as a number resets the scale to 1.0 instead of keeping the current
// one.
void Theme::set_font_scale(const Json& scale) { set_font_scale(value::read_number(scale).value_or(1.0)); }

// Searches the active palette from the start and returns the text exactly as the table has it, so
// the chart fills come back with eight digits, alpha first. An unknown token gives MISSING_COLOR.
QString Theme::color(std::string_view token) const {
  for (const auto& t : *_palette)
    if (t.name == token) return qs(t.color);
  return qs(MISSING_COLOR);
}

QColor Theme::qcolor(std::string_view token) const { return QColor(color(token)); }

QString Theme::pnl_color(double value) const {
  // Amounts within half a cent of zero count as flat: 0.01 is positive, while 0.004 and exactly
  // 0.005 are flat. This keeps an amount displayed as 0.00 from being coloured as a gain or a
  // loss.
  if (value > 0.005) return color("pnl_pos");
  if (value < -0.005) return color("pnl_neg");
  return color("pnl_flat");  // also not-a-number
}

QString Theme::pnl_color(const Json& value) const {
  auto number = value::read_number(value);
  return number ? pnl_color(*number) : color("pnl_flat");
}

// Derives the colour from the id alone, so a strategy keeps it across runs and in both modes
// without anything being stored. MD5 serves here only to spread the ids over the table. Different
// ids can share a colour, as there are just ten.
QString Theme::strategy_color(std::string_view strategy_id) {
  if (strategy_id.empty()) return qs(STRATEGY_COLORS[0]);
  QByteArray digest = QCryptographicHash::hash(
      QByteArray(strategy_id.data(), static_cast<qsizetype>(strategy_id.size())), QCryptographicHash::Md5);
  std::uint32_t head = 0;
  // Joins the first four digest bytes with the highest first. The cast to an unsigned byte stops a
  // negative char from filling the upper bits with ones. Bytes 00 00 00 0d give 13, and 13 % 10
  // selects entry 3, "#d29922".
  for (int i = 0; i < 4; ++i) head = (head << 8) | static_cast<std::uint8_t>(digest[i]);
  return qs(STRATEGY_COLORS[head % STRATEGY_COLORS.size()]);
}

// Scales the table size: "sm" at scale 1.25 gives 9.0 * 1.25 = 11.25 points. An unknown name is
// treated as "base".
double Theme::pt(std::string_view size) const {
  return lookup(FONT_SIZES_PT, size).value_or(*lookup(FONT_SIZES_PT, "base")) * _font_scale;
}

QFont Theme::font(std::string_view size, bool bold, bool mono) const {
  // Only the first family; the style hint lets fontconfig stand in a font of
  // the same kind where that family is not installed.
  QFont f(first_family(mono ? FONT_FAMILY_MONO : FONT_FAMILY));
  f.setStyleHint(mono ? QFont::Monospace : QFont::SansSerif);
  f.setPointSizeF(pt(size));
  f.setBold(bold);
  return f;
}

// Unlike font(), this passes the whole family list on, since a style sheet can work through the
// alternatives itself. The size is written with one decimal and the fragment ends in a semicolon,
// so more declarations can follow it directly.
QString Theme::font_css(std::string_view size, bool bold, bool mono) const {
  std::string css = "font-family: " + std::string(mono ? FONT_FAMILY_MONO : FONT_FAMILY) + "; font-size: " +
                    text::fixed(pt(size), 1) + "pt; font-weight: " + (bold ? "600" : "400") + ";";
  return QString::fromStdString(css);
}

int Theme::space(std::string_view token) const {
  return static_cast<int>(lookup(SPACING_PX, token).value_or(8));
}

int Theme::radius(std::string_view token) const { return static_cast<int>(lookup(RADIUS_PX, token).value_or(4)); }

// Sets the palette, the font and the style sheet together from the current mode and scale. The
// sheet holds finished values, so a later mode or scale change shows in the application only after
// this runs again.
void Theme::apply_to(QApplication& app) const {
  static constexpr std::pair<QPalette::ColorRole, std::string_view> ROLES[] = {
      {QPalette::Window, "bg_app"},
      {QPalette::WindowText, "text"},
      {QPalette::Base, "bg_input"},
      {QPalette::AlternateBase, "bg_elevated"},
      {QPalette::ToolTipBase, "bg_elevated"},
      {QPalette::ToolTipText, "text"},
      {QPalette::Text, "text"},
      {QPalette::Button, "bg_elevated"},
      {QPalette::ButtonText, "text"},
      {QPalette::BrightText, "text"},
      {QPalette::Link, "accent"},
      {QPalette::Highlight, "accent"},
      {QPalette::HighlightedText, "text_on_accent"},
      {QPalette::PlaceholderText, "text_muted"},
  };
  QPalette palette;
  for (const auto& [role, token] : ROLES) palette.setColor(QPalette::All, role, qcolor(token));
  // Must follow the loop above, which writes every colour group including Disabled; in the other
  // order the greyed text would be overwritten.
  for (auto role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
    palette.setColor(QPalette::Disabled, role, qcolor("text_disabled"));
  app.setPalette(palette);
  app.setFont(font("base"));
  app.setStyleSheet(global_stylesheet());
}

namespace {

// --- indicator and arrow images ------------------------------------------------
// Style sheets draw sub-control images only from files, so the theme draws its
// own (in its palette's colours, at 1x and 2x) into a folder of this process.

struct IconSpec {
  // The name is what $(i:name) placeholders ask for and also becomes part of the file name. The
  // draw function works in logical pixels and need not know which scale is being rendered.
  std::string_view name;
  int w, h;  // logical pixels
  void (*draw)(QPainter&, const Theme&, QSizeF);
};

// Draws only the tick; the box behind it comes from the indicator's background in the style sheet.
// The points are fractions of the size: at 15 by 15 the line runs from (3.3, 7.8) down to (6.3,
// 10.8) and up to (11.7, 4.5).
void draw_check(QPainter& p, const Theme& t, QSizeF s) {
  QPen pen(t.qcolor("text_on_accent"), 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  QPainterPath tick;
  tick.moveTo(s.width() * 0.22, s.height() * 0.52);
  tick.lineTo(s.width() * 0.42, s.height() * 0.72);
  tick.lineTo(s.width() * 0.78, s.height() * 0.30);
  p.drawPath(tick);
}

void draw_radio(QPainter& p, QColor ring, QColor inside, std::optional<QColor> dot, QSizeF s) {
  // The half-pixel inset puts the centre of the one-pixel ring on pixel centres and keeps its
  // outer edge inside the image. For a width of 15 the outline runs from 0.5 to 14.5.
  QRectF outer(0.5, 0.5, s.width() - 1, s.height() - 1);
  p.setPen(QPen(ring, 1.0));
  p.setBrush(inside);
  p.drawEllipse(outer);
  if (!dot) return;
  p.setPen(Qt::NoPen);
  p.setBrush(*dot);
  // The last two arguments are radii, so the dot is half as wide as the image: 3.75 each way, or
  // 7.5 across, at size 15.
  p.drawEllipse(outer.center(), s.width() * 0.25, s.height() * 0.25);
}

void draw_arrow(QPainter& p, QColor color, bool up, QSizeF s) {
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  QPolygonF tri;
  // The triangle fills the whole image: a 9 by 5 down arrow has the corners (0, 0), (9, 0) and
  // (4.5, 5).
  if (up)
    tri << QPointF(0, s.height()) << QPointF(s.width(), s.height()) << QPointF(s.width() / 2, 0);
  else
    tri << QPointF(0, 0) << QPointF(s.width(), 0) << QPointF(s.width() / 2, s.height());
  p.drawPolygon(tri);
}

// Radio images contain the ring as well as the dot, because the style sheet removes the
// indicator's own border for radio buttons. A new image needs a row here before a template can
// name it; an unknown name yields "none".
constexpr IconSpec ICONS[] = {
    {"check", 15, 15, draw_check},
    {"radio_off", 15, 15,
     [](QPainter& p, const Theme& t, QSizeF s) { draw_radio(p, t.qcolor("border_strong"), t.qcolor("bg_input"), {}, s); }},
    {"radio_on", 15, 15,
     [](QPainter& p, const Theme& t, QSizeF s) {
       draw_radio(p, t.qcolor("accent"), t.qcolor("bg_input"), t.qcolor("accent"), s);
     }},
    {"radio_off_disabled", 15, 15,
     [](QPainter& p, const Theme& t, QSizeF s) { draw_radio(p, t.qcolor("border"), t.qcolor("bg_disabled"), {}, s); }},
    {"radio_on_disabled", 15, 15,
     [](QPainter& p, const Theme& t, QSizeF s) {
       draw_radio(p, t.qcolor("border"), t.qcolor("bg_disabled"), t.qcolor("text_disabled"), s);
     }},
    {"arrow_down", 9, 5, [](QPainter& p, const Theme& t, QSizeF s) { draw_arrow(p, t.qcolor("text_secondary"), false, s); }},
    {"arrow_up", 9, 5, [](QPainter& p, const Theme& t, QSizeF s) { draw_arrow(p, t.qcolor("text_secondary"), true, s); }},
    {"arrow_down_disabled", 9, 5,
     [](QPainter& p, const Theme& t, QSizeF s) { draw_arrow(p, t.qcolor("text_disabled"), false, s); }},
    {"arrow_up_disabled", 9, 5,
     [](QPainter& p, const Theme& t, QSizeF s) { draw_arrow(p, t.qcolor("text_disabled"), true, s); }},
};

// The folder is made once, on first use, with the X characters replaced to make its name unique.
// If that fails it stays invalid for the whole run, and icon_url then answers "none" to every
// request.
QTemporaryDir& icon_dir() {
  // Removed with the process's static objects at exit.
  static QTemporaryDir dir(QDir::tempPath() + "/morvane-theme-XXXXXX");
  return dir;
}

bool write_icon(const IconSpec& spec, const Theme& t, const QString& path) {
  for (int scale : {1, 2}) {
    QImage img(spec.w * scale, spec.h * scale, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined contents, so it must be cleared before antialiased shapes are
    // blended onto it.
    img.fill(Qt::transparent);
    // Must be set before painting starts: with ratio 2 the painter maps the 15 logical pixels onto
    // 30 real ones, so the same draw code serves both scales.
    img.setDevicePixelRatio(scale);
    {
      // The inner block ends the painter before the image is saved, so all drawing is finished by
      // then.
      QPainter p(&img);
      p.setRenderHint(QPainter::Antialiasing);
      spec.draw(p, t, QSizeF(spec.w, spec.h));
    }
    QString file = scale == 1 ? path : path.chopped(4) + "@2x.png";
    if (!img.save(file, "PNG")) return false;
  }
  return true;
}

// url("<file>") of the named image in the current palette, drawn on first
// use; "none" when it cannot be written (the control then shows no image).
QString icon_url(const Theme& t, std::string_view name) {
  const IconSpec* spec = nullptr;
  for (const auto& candidate : ICONS)
    if (candidate.name == name) spec = &candidate;
  QTemporaryDir& dir = icon_dir();
  if (!spec || !dir.isValid()) return "none";
  // The mode is part of the file name, so each palette has its own set and an image already drawn
  // is reused after switching back. Changing a colour at run time within one mode would not redraw
  // it.
  QString path = dir.filePath(QString::fromStdString(t.mode() + "_" + std::string(name) + ".png"));
  if (!QFileInfo::exists(path) && !write_icon(*spec, t, path)) return "none";
  return "url(\"" + path + "\")";
}

}  // namespace

QString Theme::icon_file(std::string_view name) const {
  QString url = icon_url(*this, name);
  // Strips the wrapper that icon_url adds: five characters for url(" in front and two for ")
  // behind, seven in total. The answer "none" becomes an empty string.
  return url.startsWith("url(") ? url.mid(5, url.size() - 7) : QString();
}

namespace {

// Fills "$(token)" with the token's colour, "$(r:name)" with a radius,
// "$(f:size)" / "$(fb:size)" with a regular / bold font fragment and
// "$(i:name)" with the url of one of the theme's images.
QString fill(const Theme& t, std::string_view tmpl) {
  // Copies the text between placeholders and appends each value in a single pass, so inserted text
  // is never scanned again. Markers such as %1 pass through untouched, which button() relies on.
  std::string out;
  out.reserve(tmpl.size() * 2);
  std::size_t i = 0;
  while (i < tmpl.size()) {
    std::size_t start = tmpl.find("$(", i);
    if (start == std::string_view::npos) {
      out += tmpl.substr(i);
      break;
    }
    out += tmpl.substr(i, start - i);
    std::size_t end = tmpl.find(')', start);
    // The key lies between the two opening characters and the closing bracket. In "$(r:md)" it is
    // "r:md", whose prefix selects the radius table and yields "5px". A key without a known prefix
    // is taken as a colour token.
    std::string_view key = tmpl.substr(start + 2, end - start - 2);
    if (key.substr(0, 2) == "r:")
      out += std::to_string(t.radius(key.substr(2))) + "px";
    else if (key.substr(0, 2) == "i:")
      out += icon_url(t, key.substr(2)).toStdString();
    else if (key.substr(0, 3) == "fb:")
      out += t.font_css(key.substr(3), true).toStdString();
    else if (key.substr(0, 2) == "f:")
      out += t.font_css(key.substr(2), false).toStdString();
    else
      out += t.color(key).toStdString();
    i = end + 1;
  }
  return QString::fromStdString(out);
}

// The first rule gives every widget the application background, so labels are made transparent
// again to show the panel they sit on. Order matters where selectors weigh the same: the radio
// indicator rule must stay below the one it shares with check boxes, because it removes the border
// and fill set there. Font placeholders expand to complete declarations and therefore have no
// semicolon after them.
constexpr std::string_view GLOBAL_RULES = R"css(QWidget { color: $(text); background-color: $(bg_app); $(f:base) }
QMainWindow, QDialog { background-color: $(bg_app); }
QFrame#Panel { background-color: $(bg_panel); border: 1px solid $(border); border-radius: $(r:md); }
QFrame#Elevated { background-color: $(bg_elevated); border: 1px solid $(border); border-radius: $(r:md); }
QLabel { background: transparent; }
QLabel#H1 { $(fb:h1) color: $(text); }
QLabel#H2 { $(fb:h2) color: $(text); }
QLabel#H3 { $(fb:h3) color: $(text); }
QLabel#Muted { color: $(text_muted); }
QLabel#Secondary { color: $(text_secondary); }
QLineEdit, QComboBox, QSpinBox, QDoubleSpinBox, QPlainTextEdit, QTextEdit, QDateEdit, QTimeEdit { background-color: $(bg_input); color: $(text); border: 1px solid $(border); border-radius: $(r:sm); padding: 5px 8px; selection-background-color: $(accent); selection-color: $(text_on_accent); }
QLineEdit:focus, QComboBox:focus, QSpinBox:focus, QDoubleSpinBox:focus, QPlainTextEdit:focus, QTextEdit:focus { border: 1px solid $(border_focus); }
QLineEdit:disabled, QComboBox:disabled, QSpinBox:disabled, QDoubleSpinBox:disabled { background-color: $(bg_disabled); color: $(text_disabled); }
QComboBox::drop-down { border: none; width: 20px; }
QComboBox::down-arrow { image: $(i:arrow_down); width: 9px; height: 5px; }
QComboBox::down-arrow:disabled { image: $(i:arrow_down_disabled); }
QAbstractSpinBox { padding-right: 22px; }
QAbstractSpinBox::up-button, QAbstractSpinBox::down-button { subcontrol-origin: border; width: 18px; border: none; background: transparent; }
QAbstractSpinBox::up-button { subcontrol-position: top right; margin-top: 2px; }
QAbstractSpinBox::down-button { subcontrol-position: bottom right; margin-bottom: 2px; }
QAbstractSpinBox::up-button:hover, QAbstractSpinBox::down-button:hover { background-color: $(bg_hover); border-radius: $(r:sm); }
QAbstractSpinBox::up-arrow { image: $(i:arrow_up); width: 9px; height: 5px; }
QAbstractSpinBox::down-arrow { image: $(i:arrow_down); width: 9px; height: 5px; }
QAbstractSpinBox::up-arrow:disabled, QAbstractSpinBox::up-arrow:off { image: $(i:arrow_up_disabled); }
QAbstractSpinBox::down-arrow:disabled, QAbstractSpinBox::down-arrow:off { image: $(i:arrow_down_disabled); }
QComboBox QAbstractItemView { background-color: $(bg_elevated); color: $(text); border: 1px solid $(border_strong); selection-background-color: $(bg_selected); outline: none; }
QPushButton { background-color: $(bg_elevated); color: $(text); border: 1px solid $(border); border-radius: $(r:sm); padding: 6px 14px; $(fb:base) }
QPushButton:hover { background-color: $(bg_hover); border-color: $(border_strong); }
QPushButton:pressed { background-color: $(bg_pressed); }
QPushButton:disabled { background-color: $(bg_disabled); color: $(text_disabled); border-color: $(border); }
QPushButton:focus { outline: none; border: 1px solid $(border_focus); }
QCheckBox, QRadioButton { spacing: 8px; color: $(text); }
QCheckBox::indicator, QRadioButton::indicator { width: 15px; height: 15px; border: 1px solid $(border_strong); background-color: $(bg_input); border-radius: $(r:sm); }
QCheckBox::indicator:checked { background-color: $(accent); border-color: $(accent); image: $(i:check); }
QCheckBox::indicator:disabled { background-color: $(bg_disabled); border-color: $(border); }
QCheckBox::indicator:checked:disabled { background-color: $(text_disabled); border-color: $(text_disabled); }
QRadioButton::indicator { border: none; background: transparent; border-radius: 0px; image: $(i:radio_off); }
QRadioButton::indicator:checked { image: $(i:radio_on); }
QRadioButton::indicator:disabled { image: $(i:radio_off_disabled); }
QRadioButton::indicator:checked:disabled { image: $(i:radio_on_disabled); }
QGroupBox { background-color: $(bg_panel); border: 1px solid $(border); border-radius: $(r:md); margin-top: 14px; padding-top: 10px; $(fb:base) }
QGroupBox::title { subcontrol-origin: margin; left: 12px; padding: 0 6px; color: $(text_secondary); }
QTabWidget::pane { background-color: $(bg_panel); border: 1px solid $(border); border-radius: $(r:md); top: -1px; }
QTabBar::tab { background-color: $(bg_app); color: $(text_secondary); padding: 7px 16px; border: 1px solid $(border); border-bottom: none; border-top-left-radius: $(r:md); border-top-right-radius: $(r:md); $(fb:base) }
QTabBar::tab:selected { background-color: $(bg_panel); color: $(text); }
QTabBar::tab:hover:!selected { background-color: $(bg_hover); }
QMenu { background-color: $(bg_elevated); color: $(text); border: 1px solid $(border_strong); padding: 4px; }
QMenu::item { padding: 6px 20px; border-radius: $(r:sm); }
QMenu::item:selected { background-color: $(bg_selected); }
QMenu::separator { height: 1px; background: $(border); margin: 4px 6px; }
QMenuBar { background-color: $(bg_panel); color: $(text); }
QMenuBar::item { background: transparent; padding: 6px 12px; }
QMenuBar::item:selected { background-color: $(bg_hover); }
QStatusBar { background-color: $(bg_panel); color: $(text_secondary); border-top: 1px solid $(border); }
QScrollArea { background: transparent; border: none; }
QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }
QScrollBar:horizontal { background: transparent; height: 10px; margin: 2px; }
QScrollBar::handle:vertical { background: $(border_strong); border-radius: 5px; min-height: 24px; }
QScrollBar::handle:horizontal { background: $(border_strong); border-radius: 5px; min-width: 24px; }
QScrollBar::handle:vertical:hover, QScrollBar::handle:horizontal:hover { background: $(text_muted); }
QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; }
QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }
QToolTip { background-color: $(bg_elevated); color: $(text); border: 1px solid $(border_strong); padding: 4px 8px; }
QProgressBar { background-color: $(bg_input); border: 1px solid $(border); border-radius: $(r:sm); text-align: center; color: $(text); }
QProgressBar::chunk { background-color: $(accent); border-radius: $(r:sm); }
)css";

// The $(...) parts are resolved first, and button() then puts the variant's declarations in place
// of %1 to %3. %1 stands after the border declaration so that a variant's border-color overrides
// the default one.
constexpr std::string_view BUTTON_BASE =
    "QPushButton { border-radius: $(r:sm); padding: 6px 14px; $(fb:base) border: 1px solid $(border); %1 }\n"
    "QPushButton:hover { %2 }\n"
    "QPushButton:pressed { %3 }\n"
    "QPushButton:disabled { background-color: $(bg_disabled); color: $(text_disabled); border-color: $(border); }\n";

}  // namespace

QString Theme::global_stylesheet() const { return fill(*this, GLOBAL_RULES); }

namespace {

// The three texts are templates themselves and may be empty: the success variant has no hover or
// pressed declarations, so those states add no change of their own.
struct ButtonVariant {
  std::string_view name, normal, hover, pressed;
};
// The last row is the default style.
constexpr ButtonVariant BUTTON_VARIANTS[] = {
    {"primary", "background-color: $(accent); border-color: $(accent); color: $(text_on_accent);",
     "background-color: $(accent_hover); border-color: $(accent_hover);", "background-color: $(accent_pressed);"},
    {"danger", "background-color: $(danger); border-color: $(danger); color: #ffffff;",
     "background-color: $(danger_hover); border-color: $(danger_hover);", "background-color: $(danger_pressed);"},
    {"success", "background-color: $(success); border-color: $(success); color: #ffffff;", "", ""},
    {"ghost", "background-color: transparent; border-color: transparent; color: $(text_secondary);",
     "background-color: $(bg_hover); color: $(text);", "background-color: $(bg_pressed);"},
    {"default", "background-color: $(bg_elevated); color: $(text);",
     "background-color: $(bg_hover); border-color: $(border_strong);", "background-color: $(bg_pressed);"},
};

// Here text and fill are colour token names, not colours or templates; badge_style looks them up
// in the current palette.
struct BadgeVariant {
  std::string_view name, text, fill;
};
// The first row is the fallback.
constexpr BadgeVariant BADGE_VARIANTS[] = {{"info", "info", "info_bg"},
                                           {"success", "success", "success_bg"},
                                           {"warning", "warning", "warning_bg"},
                                           {"danger", "danger", "danger_bg"},
                                           {"muted", "text_muted", "bg_elevated"}};

}  // namespace

QString Theme::button(std::string_view variant) const {
  // Starts at the last row, so an unknown variant gets the default style. Keep that row last when
  // adding variants.
  const ButtonVariant* v = &BUTTON_VARIANTS[std::size(BUTTON_VARIANTS) - 1];
  for (const auto& candidate : BUTTON_VARIANTS)
    if (candidate.name == variant) v = &candidate;
  // The three fragments are filled separately and inserted by one arg call, which replaces all
  // markers at once, so a percent sign inside a fragment could not be mistaken for a marker.
  return fill(*this, BUTTON_BASE).arg(fill(*this, v->normal), fill(*this, v->hover), fill(*this, v->pressed));
}

QString Theme::badge_style(std::string_view variant) const {
  const BadgeVariant* v = &BADGE_VARIANTS[0];
  for (const auto& candidate : BADGE_VARIANTS)
    if (candidate.name == variant) v = &candidate;
  // Returns bare declarations without a selector, for use on a single widget. The first call fills
  // %1 and both uses of %2, so text and border share a colour; the following calls each take the
  // lowest marker left, %3 and then %4, so their order must stay.
  return QString("background-color: %1; color: %2; border: 1px solid %2; border-radius: %3px; padding: 2px 8px; %4")
      .arg(color(v->fill), color(v->text))
      .arg(radius("sm"))
      .arg(font_css("xs", true));
}

// The one instance that callers share; it is created on the first call, so a mode or scale set
// through it applies to all of them.
Theme& theme() {
  // Never destroyed: widgets may still ask while the process ends.
  static Theme* instance = new Theme;
  return *instance;
}

}  // namespace morvane::ui
