#pragma once

#include <QColor>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <nlohmann/json.hpp>

namespace lumora {

// The 17 named colours of one theme, each "#rrggbb" in lower case.
struct Palette {
  QString bg;
  QString surface;
  QString surface_alt;
  QString border;
  QString text;
  QString text_muted;
  QString accent;
  QString accent_hover;
  QString accent_press;
  QString user_bubble;
  QString ai_bubble;
  QString ai_role;
  QString user_role;
  QString error;
  QString warn;
  QString code_bg;
  QString code_fg;

  // Lookup by key name; empty for a key that is not in the table.
  QString value(const QString& key) const;
  // The key names in table order.
  static const QStringList& keys();
};

extern const Palette PALETTE_DARK;
extern const Palette PALETTE_LIGHT;

inline constexpr double UI_OPACITY_MIN = 0.3;
inline constexpr double UI_OPACITY_MAX = 1.0;
inline constexpr double UI_OPACITY_STEP = 0.05;

// The dark palette for exactly "dark", the light one for anything else.
// Inside QWidget members call it as lumora::palette, QWidget::palette hides it.
const Palette& palette(const QString& theme);

// Any value to an opacity in [UI_OPACITY_MIN, UI_OPACITY_MAX]; what does not read
// as a number (null, other text, NaN) gives 1.0.
double clamp_ui_opacity(double value);
double clamp_ui_opacity(const QVariant& value);
double clamp_ui_opacity(const QString& value);
double clamp_ui_opacity(const char* value);
double clamp_ui_opacity(const nlohmann::ordered_json& value);

// "#rgb" / "#rrggbb" plus an opacity to "rgba(r, g, b, 0.000)"; an unreadable
// colour falls back to the dark background (30, 34, 48).
QString hex_to_rgba(const QString& color, double alpha);
// The main window's surface as the application sheet paints it, pixel for pixel.
QColor surface_color(const QString& theme, double ui_alpha);

// Grey for line icons on tool and action buttons. The light grey suits dark
// surfaces only; the light theme takes its muted text colour instead.
QString icon_tint(const QString& theme);

// The application style sheet for a theme and interface opacity. Makes sure the
// two combo-box chevron images exist in the temp folder.
QString app_stylesheet(const QString& theme = QStringLiteral("dark"), double ui_alpha = 1.0);

}  // namespace lumora
