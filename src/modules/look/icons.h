#pragma once

#include <QIcon>
#include <QString>
#include <QStringList>

namespace lumora {

// The named line icon tinted with `color` (any SVG colour form) at size x size.
// An unknown or empty name gives a null QIcon. Results are cached (128 most
// recent), so a repeated request returns the same QIcon.
QIcon icon(const QString& name, const QString& color = QStringLiteral("#e5e9f0"), int size = 18);

// Makes sure "qss_<name>_<colour>_<size>.png" exists in the temp folder and returns
// its absolute path with forward slashes, for a style sheet's url(...). An existing
// file of that name is reused as it is.
QString write_icon_png(const QString& name, const QString& color = QStringLiteral("#9aa3b8"), int size = 14);

// Every icon name, in table order.
QStringList icon_names();

// The SVG document of an icon with "currentColor" still in it; empty when unknown.
QString icon_svg(const QString& name);

}  // namespace lumora
