#pragma once

#include <QObject>
#include <QStringList>

namespace lumora {
class Hotkeys;
}

namespace lumora::test {

// The names of the hotkey signals, in the order they reached the interface
// thread (queued, as the main window receives them).
class HotkeyLog : public QObject {
 public:
  explicit HotkeyLog(Hotkeys* hotkeys);
  QStringList names;
};

}  // namespace lumora::test
