#pragma once

#include <QColor>
#include <QImage>
#include <QRect>
#include <QStringList>

class QWidget;

namespace lumora {
class ToastManager;
}

namespace lumora::test {

// The texts of the toasts a manager shows now, oldest first.
QStringList toast_texts(ToastManager* toasts);

// Whether the window manager has taken the window on (it has told which
// actions it allows, so system moves and resizes reach it). A window can be
// exposed before that moment on a busy machine.
bool managed_by_window_manager(QWidget* window);

// How far a pixel is from a colour: the sum of its three channels' differences.
int color_distance(QRgb pixel, const QColor& color);

// The pixels of `image` inside `area` that are nearer `color` than `within`.
int count_near(const QImage& image, const QColor& color, int within, const QRect& area);

}  // namespace lumora::test
