/*
 * Helpers that inspect what is on screen: toast texts, the window manager's hold on a window, and
 * pixel colours.
 */
#include "support/ui_probe.h"

#include "modules/look/toast.h"

#include <QFrame>
#include <QLabel>
#include <QProcess>
#include <QWidget>

#include <cstdlib>

namespace lumora::test {

QStringList toast_texts(ToastManager* toasts) {
  QStringList out;
  for (QFrame* t : toasts->toasts()) {
    for (QLabel* l : t->findChildren<QLabel*>()) {
      // Labels without text are skipped, so one toast can add several entries or none.
      if (!l->text().isEmpty()) out << l->text();
    }
  }
  return out;
}

bool managed_by_window_manager(QWidget* window) {
  QProcess xprop;
  xprop.start(QStringLiteral("xprop"),
              {QStringLiteral("-id"), QString::number(window->winId()), QStringLiteral("_NET_WM_ALLOWED_ACTIONS")});
  // Also false when xprop cannot be started.
  if (!xprop.waitForFinished(5000)) return false;
  return xprop.readAllStandardOutput().contains("_NET_WM_ACTION_RESIZE");
}

int color_distance(QRgb pixel, const QColor& color) {
  // Runs from 0 to 765 (3 x 255) and ignores alpha.
  return std::abs(qRed(pixel) - color.red()) + std::abs(qGreen(pixel) - color.green()) +
         std::abs(qBlue(pixel) - color.blue());
}

int count_near(const QImage& image, const QColor& color, int within, const QRect& area) {
  int n = 0;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    // The comparison is strict: within 1 counts exact matches only, and 0 counts nothing. The area
    // must lie inside the image.
    for (int x = area.left(); x <= area.right(); ++x) n += color_distance(image.pixel(x, y), color) < within;
  }
  return n;
}

}  // namespace lumora::test
