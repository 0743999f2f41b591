#include "support/ui_probe.h"

#include "modules/look/toast.h"

#include <QFrame>
#include <QLabel>
#include <QProcess>
#include <QWidget>

namespace lumora::test {

QStringList toast_texts(ToastManager* toasts) {
  QStringList out;
  for (QFrame* t : toasts->toasts()) {
    for (QLabel* l : t->findChildren<QLabel*>()) {
      if (!l->text().isEmpty()) out << l->text();
    }
  }
  return out;
}

bool managed_by_window_manager(QWidget* window) {
  QProcess xprop;
  xprop.start(QStringLiteral("xprop"),
              {QStringLiteral("-id"), QString::number(window->winId()), QStringLiteral("_NET_WM_ALLOWED_ACTIONS")});
  if (!xprop.waitForFinished(5000)) return false;
  return xprop.readAllStandardOutput().contains("_NET_WM_ACTION_RESIZE");
}

}  // namespace lumora::test
