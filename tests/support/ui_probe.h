#pragma once

#include <QStringList>

namespace lumora {
class ToastManager;
}

namespace lumora::test {

// The texts of the toasts a manager shows now, oldest first.
QStringList toast_texts(ToastManager* toasts);

}  // namespace lumora::test
