#pragma once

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

}  // namespace lumora::test
