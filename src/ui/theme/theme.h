#pragma once
// The desktop client's design system: two palettes of named colour tokens,
// font sizes, spacing and radii, and the one Theme object that turns them
// into Qt colours, fonts, style sheets and button and badge styles. Every
// widget takes its colours from theme(); it can be asked before the Qt
// application exists. Used on the GUI thread only.
#include <QColor>
#include <QFont>
#include <QObject>
#include <QString>
#include <array>
#include <string>
#include <string_view>

#include "common/json.h"

class QApplication;

namespace morvane::ui {

struct ColorToken {
  std::string_view name;
  std::string_view color;  // "#RRGGBB", or "#AARRGGBB" for the translucent fills
};
struct SizeToken {
  std::string_view name;
  double value;
};

inline constexpr std::size_t PALETTE_SIZE = 43;
extern const std::array<ColorToken, PALETTE_SIZE> DARK_PALETTE;
extern const std::array<ColorToken, PALETTE_SIZE> LIGHT_PALETTE;
extern const std::array<SizeToken, 11> FONT_SIZES_PT;
extern const std::array<SizeToken, 7> SPACING_PX;
extern const std::array<SizeToken, 5> RADIUS_PX;
inline constexpr std::string_view FONT_FAMILY = "Segoe UI, -apple-system, sans-serif";
inline constexpr std::string_view FONT_FAMILY_MONO = "Consolas, 'Courier New', monospace";
inline constexpr std::string_view MISSING_COLOR = "#ff00ff";
inline constexpr double FONT_SCALE_MIN = 0.7;
inline constexpr double FONT_SCALE_MAX = 1.8;

class Theme : public QObject {
  Q_OBJECT
 public:
  Theme();

  // "dark" or "light".
  const std::string& mode() const { return _mode; }
  // "light" (after lower-casing) selects light, anything else dark.
  void set_mode(std::string_view mode);
  void set_mode(const char* mode) { set_mode(std::string_view(mode)); }
  void set_mode(const std::string& mode) { set_mode(std::string_view(mode)); }
  // The value's text form (a number or null is never "light").
  void set_mode(const Json& mode);

  double font_scale() const { return _font_scale; }
  // Clamped to 0.7..1.8; a change under 0.01 is ignored.
  void set_font_scale(double scale);
  // A value that is not a number (nor a text holding one) counts as 1.0.
  void set_font_scale(const Json& scale);

  // The colour text of a token; MISSING_COLOR for an unknown one.
  QString color(std::string_view token) const;
  QColor qcolor(std::string_view token) const;
  // pnl_pos above 0.005, pnl_neg below -0.005, else (also for no value) pnl_flat.
  QString pnl_color(double value) const;
  // A value that is missing or does not read as a number is flat.
  QString pnl_color(const Json& value) const;
  // The same colour for one strategy in every mode and run.
  static QString strategy_color(std::string_view strategy_id);

  // Point size of a size token times the scale; unknown tokens give base.
  double pt(std::string_view size = "base") const;
  QFont font(std::string_view size = "base", bool bold = false, bool mono = false) const;
  QString font_css(std::string_view size = "base", bool bold = false, bool mono = false) const;
  // Pixels; unknown tokens give 8 and 4.
  int space(std::string_view token) const;
  int radius(std::string_view token = "md") const;

  // Palette, font and the global style sheet onto the application.
  void apply_to(QApplication& app) const;
  QString global_stylesheet() const;
  // The file of one of the images the global style sheet draws its controls
  // with ("check", "radio_on", "arrow_down", ...) in the current palette;
  // empty for an unknown name or when it cannot be written.
  QString icon_file(std::string_view name) const;
  // "primary", "danger", "success", "ghost"; anything else the default style.
  QString button(std::string_view variant = "default") const;
  // "info", "success", "warning", "danger", "muted"; anything else info.
  QString badge_style(std::string_view variant = "info") const;

 Q_SIGNALS:
  void themeChanged();

 private:
  std::string _mode = "dark";
  double _font_scale = 1.0;
  const std::array<ColorToken, PALETTE_SIZE>* _palette = &DARK_PALETTE;
};

// The one instance; built on first use.
Theme& theme();

}  // namespace morvane::ui
