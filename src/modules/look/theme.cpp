/*
 * Turns a theme name and an opacity into the colours and the Qt style sheet of the program.
 * palette() picks one of two fixed colour sets, the clamp_ui_opacity() overloads bring a setting
 * of whatever type into the allowed range, and hex_to_rgba() joins a colour and an opacity into
 * sheet syntax. app_stylesheet() combines these with icon images into one string, while
 * surface_color() gives the translucent window background as a QColor that matches the sheet.
 * Unusable input falls back to a default instead of failing.
 */
#include "modules/look/theme.h"

#include "modules/look/icons.h"

#include <algorithm>
#include <cmath>

namespace lumora {

// The colours are given by position, so an entry added, removed or moved here needs the same
// change in the light set.
const Palette PALETTE_DARK{
    QStringLiteral("#1e2230"), QStringLiteral("#262b3b"), QStringLiteral("#2f3447"), QStringLiteral("#3b4256"),
    QStringLiteral("#e5e9f0"), QStringLiteral("#9aa3b8"), QStringLiteral("#88c0d0"), QStringLiteral("#a3d1de"),
    QStringLiteral("#6fa8b8"), QStringLiteral("#3b4459"), QStringLiteral("#2b324a"), QStringLiteral("#a3be8c"),
    QStringLiteral("#88c0d0"), QStringLiteral("#bf616a"), QStringLiteral("#ebcb8b"), QStringLiteral("#171a23"),
    QStringLiteral("#e5e9f0"),
};

const Palette PALETTE_LIGHT{
    QStringLiteral("#f5f7fb"), QStringLiteral("#ffffff"), QStringLiteral("#eef1f7"), QStringLiteral("#d6dbe5"),
    QStringLiteral("#1c2333"), QStringLiteral("#5f6779"), QStringLiteral("#3a82a3"), QStringLiteral("#4a96b8"),
    QStringLiteral("#2c6680"), QStringLiteral("#dbe8f3"), QStringLiteral("#e6efe1"), QStringLiteral("#3f7a3c"),
    QStringLiteral("#2f5d77"), QStringLiteral("#b3434a"), QStringLiteral("#a07800"), QStringLiteral("#1a1d27"),
    QStringLiteral("#f0f1f5"),
};

// The list is built on the first call and shared afterwards. Its order has to match the pointer
// array in value().
const QStringList& Palette::keys() {
  static const QStringList names{
      QStringLiteral("bg"),          QStringLiteral("surface"),      QStringLiteral("surface_alt"),
      QStringLiteral("border"),      QStringLiteral("text"),         QStringLiteral("text_muted"),
      QStringLiteral("accent"),      QStringLiteral("accent_hover"), QStringLiteral("accent_press"),
      QStringLiteral("user_bubble"), QStringLiteral("ai_bubble"),    QStringLiteral("ai_role"),
      QStringLiteral("user_role"),   QStringLiteral("error"),        QStringLiteral("warn"),
      QStringLiteral("code_bg"),     QStringLiteral("code_fg"),
  };
  return names;
}

QString Palette::value(const QString& key) const {
  // Parallel to keys(): the index of a name there picks the field here. "border" is at index 3 and
  // so yields &border; an unknown name has index -1 and yields a null string. A new colour has to
  // go into both lists at the same place.
  const QString* fields[] = {&bg,        &surface,      &surface_alt,  &border,      &text,      &text_muted,
                             &accent,    &accent_hover, &accent_press, &user_bubble, &ai_bubble, &ai_role,
                             &user_role, &error,        &warn,         &code_bg,     &code_fg};
  const qsizetype i = keys().indexOf(key);
  return i < 0 ? QString() : *fields[i];
}

// The match is exact: "Dark", an empty name or an unknown theme gives the light palette.
const Palette& palette(const QString& theme) { return theme == QLatin1String("dark") ? PALETTE_DARK : PALETTE_LIGHT; }

QString icon_tint(const QString& theme) {
  return theme == QLatin1String("dark") ? QStringLiteral("#cdd2dc") : PALETTE_LIGHT.text_muted;
}

double clamp_ui_opacity(double value) {
  // Tested first, because comparisons with NaN are false and std::clamp would hand it back
  // unchanged. Infinities need no such test; they end at one of the bounds.
  if (std::isnan(value)) return 1.0;
  return std::clamp(value, UI_OPACITY_MIN, UI_OPACITY_MAX);
}

double clamp_ui_opacity(const QString& value) {
  bool ok = false;
  // The whole trimmed text has to be a number with a decimal point: " 0.9 " is read as 0.9, while
  // "90%", "0,9" and an empty string give full opacity.
  const double v = value.trimmed().toDouble(&ok);
  return ok ? clamp_ui_opacity(v) : 1.0;
}

// A literal could convert to QString or to a JSON value equally well; this exact match keeps such
// calls from being ambiguous. Null means full opacity.
double clamp_ui_opacity(const char* value) { return value ? clamp_ui_opacity(QString::fromUtf8(value)) : 1.0; }

double clamp_ui_opacity(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
      return clamp_ui_opacity(value.toDouble());
    case QMetaType::QString:
      return clamp_ui_opacity(value.toString());
    case QMetaType::QByteArray:
      return clamp_ui_opacity(QString::fromUtf8(value.toByteArray()));
    default:
      return 1.0;
  }
}

double clamp_ui_opacity(const nlohmann::ordered_json& value) {
  // Integers and floating-point values both count as numbers; a bool, null, array or object falls
  // through to 1.0.
  if (value.is_number()) return clamp_ui_opacity(value.get<double>());
  if (value.is_string()) return clamp_ui_opacity(QString::fromStdString(value.get<std::string>()));
  return 1.0;
}

namespace {

// Accepts hex digits and nothing else, so a sign, a space or a "0x" prefix fails. "1e" gives 1 *
// 16 + 14 = 30. The output is written on success alone, and the callers pass at most two digits,
// so the sum cannot overflow.
bool read_hex(QStringView piece, int* out) {
  if (piece.isEmpty()) return false;
  int v = 0;
  for (QChar c : piece) {
    const char16_t u = c.unicode();
    int d = -1;
    if (u >= u'0' && u <= u'9')
      d = u - u'0';
    else if (u >= u'a' && u <= u'f')
      d = u - u'a' + 10;
    else if (u >= u'A' && u <= u'F')
      d = u - u'A' + 10;
    if (d < 0) return false;
    v = v * 16 + d;
  }
  *out = v;
  return true;
}

}  // namespace

QString hex_to_rgba(const QString& color, double alpha) {
  QString h = color;
  while (h.startsWith(QLatin1Char('#'))) h.remove(0, 1);
  // The short form doubles each digit: "#abc" becomes "aabbcc".
  if (h.size() == 3) {
    const QChar d[] = {h[0], h[0], h[1], h[1], h[2], h[2]};
    h = QString(d, 6);
  }
  const QStringView v(h);
  // These defaults, #1e2230, are replaced as a whole or not at all. The separate pr, pg and pb
  // keep a half-read colour such as "#ff" from mixing with them. Digits after the sixth are
  // ignored.
  int r = 30, g = 34, b = 48;
  int pr = 0, pg = 0, pb = 0;
  if (read_hex(v.mid(0, 2), &pr) && read_hex(v.mid(2, 2), &pg) && read_hex(v.mid(4, 2), &pb)) {
    r = pr;
    g = pg;
    b = pb;
  }
  const double a = std::isnan(alpha) ? 1.0 : std::clamp(alpha, 0.0, 1.0);
  // With "#1e2230" and 0.85 the result is "rgba(30, 34, 48, 0.850)".
  return QStringLiteral("rgba(%1, %2, %3, %4)").arg(r).arg(g).arg(b).arg(QString::number(a, 'f', 3));
}

QColor surface_color(const QString& theme, double ui_alpha) {
  QColor c(palette(theme).bg);
  // As the sheet's rgba() reads its own text: three decimals, then cut to 0–255.
  const double a = QString::number(clamp_ui_opacity(ui_alpha), 'f', 3).toDouble();
  // The cast cuts instead of rounding: 0.85 * 255 = 216.75 becomes 216. Rounding to 217 would make
  // a painted surface differ slightly from one drawn by the sheet.
  c.setAlpha(static_cast<int>(a * 255));
  return c;
}

// Opacity reaches a part of the colours. Names ending in _a carry it and go to the main surface,
// buttons and combo boxes; colours taken straight from p stay opaque, as for text, dialogs, menus
// and tooltips. In the sheet a more specific selector wins, and among equals the later rule, so
// the order of the calls matters.
QString app_stylesheet(const QString& theme, double ui_alpha) {
  const Palette& p = palette(theme);
  const double a = clamp_ui_opacity(ui_alpha);
  // Borders are a little more solid than the fills they surround: 0.85 gives 0.95, and 0.95 is
  // held at 1.0.
  const double a_border = std::min(1.0, a + 0.1);
  auto t = [a](const QString& hex) { return hex_to_rgba(hex, a); };

  const QString bg_a = t(p.bg), surface_a = t(p.surface), surface_alt_a = t(p.surface_alt);
  const QString accent_a = t(p.accent), accent_hover_a = t(p.accent_hover), accent_press_a = t(p.accent_press);
  const QString error_a = t(p.error);
  const QString border_a = hex_to_rgba(p.border, a_border);

  // A sheet refers to images by url, so the icons are written out as PNG files and the returned
  // strings are put into the rules below. The check mark has the background colour because it lies
  // on the accent fill of a checked box.
  const QString arrow = write_icon_png(QStringLiteral("chevron_down"), p.text_muted, 14);
  const QString arrow_on = write_icon_png(QStringLiteral("chevron_down"), p.accent, 14);
  const QString check = write_icon_png(QStringLiteral("check"), p.bg, 14);

  QString s;
  s.reserve(6000);
  auto rule = [&s](const QString& selector, const QString& body) {
    s += selector + QStringLiteral(" { ") + body + QStringLiteral(" }\n");
  };

  // The base for all widgets. It sets no background, so child widgets do not cover the translucent
  // surface.
  rule("QWidget", QStringLiteral("color: %1; font-family: \"Inter\", \"Segoe UI\", \"SF Pro Text\", "
                                 "\"Helvetica Neue\", sans-serif; font-size: 14px;")
                      .arg(p.text));
  rule("QDialog", QStringLiteral("background-color: %1;").arg(p.bg));
  rule("QWidget#main_surface", QStringLiteral("background-color: %1;").arg(bg_a));
  rule("QFrame#card",
       QStringLiteral("background-color: %1; border: 1px solid %2; border-radius: 12px;").arg(p.surface, p.border));
  rule("QLabel", QStringLiteral("background: transparent;"));
  rule("QLabel#title", QStringLiteral("font-size: 18px; font-weight: 600;"));
  rule("QLabel#subtitle", QStringLiteral("color: %1; font-size: 12px;").arg(p.text_muted));
  rule("QLineEdit, QPlainTextEdit, QTextEdit",
       QStringLiteral("background-color: %1; border: 1px solid %2; border-radius: 8px; padding: 8px 10px; "
                      "selection-background-color: %3; selection-color: %4;")
           .arg(p.surface_alt, p.border, p.accent, p.bg));
  rule("QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus", QStringLiteral("border: 1px solid %1;").arg(p.accent));
  rule("QPushButton", QStringLiteral("background-color: %1; color: %2; border: 1px solid %3; border-radius: 8px; "
                                     "padding: 7px 14px; font-weight: 500;")
                          .arg(surface_alt_a, p.text, border_a));
  rule("QPushButton:hover", QStringLiteral("background-color: %1;").arg(border_a));
  rule("QPushButton:pressed", QStringLiteral("background-color: %1;").arg(surface_a));
  // An object name outranks a state such as :hover, so the general hover and pressed rules do not
  // reach the fill of a named button. That is why this one brings its own; the danger button has
  // none and keeps its fill.
  rule("QPushButton#primary",
       QStringLiteral("background-color: %1; color: %2; border: 1px solid %3;").arg(accent_a, p.bg, accent_a));
  rule("QPushButton#primary:hover", QStringLiteral("background-color: %1;").arg(accent_hover_a));
  rule("QPushButton#primary:pressed", QStringLiteral("background-color: %1;").arg(accent_press_a));
  rule("QPushButton#danger",
       QStringLiteral("background-color: %1; color: #ffffff; border: 1px solid %2;").arg(error_a, error_a));
  rule("QPushButton#ghost", QStringLiteral("background: transparent; border: 1px solid %1;").arg(p.border));
  rule("QPushButton#icon", QStringLiteral("background: transparent; border: none; padding: 6px 10px; "
                                          "border-radius: 8px; font-size: 16px;"));
  rule("QPushButton#icon:hover", QStringLiteral("background-color: %1;").arg(p.surface_alt));
  // The transparent border reserves the pixel that the focus ring colours later, so the button
  // does not shift.
  rule("QToolButton", QStringLiteral("background: transparent; border: 1px solid transparent; padding: 4px 8px; "
                                     "border-radius: 6px;"));
  rule("QToolButton:hover", QStringLiteral("background-color: %1;").arg(p.surface_alt));
  rule("QScrollArea", QStringLiteral("border: none; background: transparent;"));
  // The viewport is the first QWidget and the content widget the second; both have to be
  // see-through for the surface to show.
  rule("QScrollArea > QWidget > QWidget", QStringLiteral("background: transparent;"));
  rule("QAbstractScrollArea", QStringLiteral("background: transparent;"));
  // The 4 px inset runs along the bar only: across it, a margin as wide as the
  // bar's 8 px would leave the handle no room at all.
  rule("QScrollBar:vertical", QStringLiteral("background: transparent; width: 8px; margin: 4px 0px;"));
  rule("QScrollBar::handle:vertical",
       QStringLiteral("background: %1; border-radius: 4px; min-height: 30px;").arg(p.border));
  rule("QScrollBar::handle:vertical:hover", QStringLiteral("background: %1;").arg(p.accent));
  // Zero height removes the arrow buttons at the ends of the bar.
  rule("QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical", QStringLiteral("height: 0px;"));
  rule("QTabWidget::pane", QStringLiteral("border: 1px solid %1; border-radius: 10px; top: -1px;").arg(p.border));
  // The invisible 2 px line holds the place of the accent line of the selected tab, so the text
  // does not jump on selection.
  rule("QTabBar::tab", QStringLiteral("padding: 8px 16px; background: transparent; color: %1; border: none; "
                                      "border-bottom: 2px solid transparent;")
                           .arg(p.text_muted));
  rule("QTabBar::tab:selected", QStringLiteral("color: %1; border-bottom: 2px solid %2;").arg(p.text, p.accent));
  // The right padding of 32 px keeps the text clear of the 28 px drop-down area.
  rule("QComboBox", QStringLiteral("background-color: %1; border: 1px solid %2; border-radius: 8px; "
                                   "padding: 7px 32px 7px 12px; min-height: 22px; color: %3;")
                        .arg(surface_alt_a, border_a, p.text));
  rule("QComboBox:hover", QStringLiteral("border: 1px solid %1;").arg(p.accent));
  rule("QComboBox:focus, QComboBox:on",
       QStringLiteral("border: 1px solid %1; background-color: %2;").arg(p.accent, surface_a));
  rule("QComboBox::drop-down", QStringLiteral("subcontrol-origin: padding; subcontrol-position: top right; "
                                              "width: 28px; border: none; background: transparent;"));
  rule("QComboBox::down-arrow", QStringLiteral("image: url(%1); width: 12px; height: 12px;").arg(arrow));
  rule("QComboBox::down-arrow:on", QStringLiteral("image: url(%1);").arg(arrow_on));
  rule("QComboBox QAbstractItemView",
       QStringLiteral("background-color: %1; border: 1px solid %2; border-radius: 10px; padding: 6px; "
                      "outline: none; selection-background-color: %3; selection-color: %4;")
           .arg(p.surface, p.border, p.accent, p.bg));
  rule("QComboBox QAbstractItemView::item",
       QStringLiteral("padding: 8px 12px; border-radius: 6px; min-height: 22px; color: %1; "
                      "background: transparent;")
           .arg(p.text));
  rule("QComboBox QAbstractItemView::item:hover", QStringLiteral("background-color: %1;").arg(p.surface_alt));
  // As specific as the hover rule and placed after it, so a row that is both selected and hovered
  // shows the accent colour.
  rule("QComboBox QAbstractItemView::item:selected",
       QStringLiteral("background-color: %1; color: %2;").arg(p.accent, p.bg));
  rule("QCheckBox", QStringLiteral("spacing: 8px;"));
  // The box in the theme's colours: the platform's white box with a check
  // mark in the light text colour of the dark theme hardly shows its state.
  rule("QCheckBox::indicator",
       QStringLiteral("width: 16px; height: 16px; border: 1px solid %1; border-radius: 4px; background-color: %2;")
           .arg(p.border, p.surface_alt));
  rule("QCheckBox::indicator:hover", QStringLiteral("border: 1px solid %1;").arg(p.accent));
  // %1 serves both border and fill. Passing both values in one arg() call fills the places in a
  // single pass, so a percent sign in the image path is not taken for a placeholder.
  rule("QCheckBox::indicator:checked",
       QStringLiteral("border: 1px solid %1; background-color: %1; image: url(%2);").arg(p.accent, check));
  rule("QCheckBox::indicator:disabled", QStringLiteral("border: 1px solid %1; background-color: %2;")
                                            .arg(p.border, p.surface));
  // Horizontal bars as the vertical ones: the platform's light trough would
  // cross dark code blocks and the log view.
  rule("QScrollBar:horizontal", QStringLiteral("background: transparent; height: 8px; margin: 0px 4px;"));
  rule("QScrollBar::handle:horizontal",
       QStringLiteral("background: %1; border-radius: 4px; min-width: 30px;").arg(p.border));
  rule("QScrollBar::handle:horizontal:hover", QStringLiteral("background: %1;").arg(p.accent));
  rule("QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal", QStringLiteral("width: 0px;"));
  rule("QStatusBar", QStringLiteral("background-color: %1; color: %2;").arg(p.surface, p.text_muted));
  rule("QMenu", QStringLiteral("background-color: %1; border: 1px solid %2; border-radius: 8px; padding: 4px;")
                    .arg(p.surface, p.border));
  rule("QMenu::item", QStringLiteral("padding: 6px 16px; border-radius: 6px;"));
  rule("QMenu::item:selected", QStringLiteral("background-color: %1; color: %2;").arg(p.accent, p.bg));
  rule("QToolTip", QStringLiteral("background-color: %1; color: %2; border: 1px solid %3; border-radius: 6px; "
                                  "padding: 4px 8px;")
                       .arg(p.surface, p.text, p.border));
  // The keyboard focus shows as a ring in the accent colour; on an accent or
  // error button, in the text colour. Last, so that it wins over hover.
  rule("QPushButton:focus", QStringLiteral("border: 1px solid %1;").arg(p.accent));
  // The named rules set their own border and outrank the plain :focus rule above, so the ring has
  // to be repeated for them by name.
  rule("QPushButton#ghost:focus, QPushButton#icon:focus", QStringLiteral("border: 1px solid %1;").arg(p.accent));
  rule("QPushButton#primary:focus, QPushButton#danger:focus", QStringLiteral("border: 1px solid %1;").arg(p.text));
  rule("QToolButton:focus", QStringLiteral("border: 1px solid %1;").arg(p.accent));
  // The text takes the accent colour here, since the indicator's border already uses it for
  // hovered and checked.
  rule("QCheckBox:focus", QStringLiteral("color: %1;").arg(p.accent));
  return s;
}

}  // namespace lumora
