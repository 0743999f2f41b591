#include "support/ui_probe.h"

#include "modules/look/toast.h"

#include <QFrame>
#include <QLabel>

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

}  // namespace lumora::test
