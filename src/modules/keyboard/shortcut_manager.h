#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <map>

class QCoreApplication;
class QKeyEvent;

namespace lumora {

// The canonical signature of shortcut text such as "Ctrl+Shift+H" ("ctrl+shift+h"),
// or the empty text when that text is unusable.
QString normalize_spec(const QString& spec);

// Makes the catalogue's combinations work while one of the program's own
// windows has the focus: an application-wide event filter that runs the
// action bound to a key press and swallows that press. Interface thread only.
class ShortcutManager : public QObject {
  Q_OBJECT
 public:
  // Installs itself as an event filter of `application` and becomes its child.
  explicit ShortcutManager(QCoreApplication* application);

  // Unusable shortcut text is logged and binds nothing. A later binding of the same
  // signature replaces the earlier one.
  void bind(const QString& spec, std::function<void()> action);
  void clear();

  bool eventFilter(QObject* watched, QEvent* event) override;

  // The signature of a live key press under the rules of the running OS
  // (on macOS Qt's Control flag is the Command key), or the empty text.
  static QString event_signature(const QKeyEvent& event);
  static QString key_name(int key);

 private:
  std::map<QString, std::function<void()>> bindings_;
};

}  // namespace lumora
