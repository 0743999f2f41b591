#pragma once

#include "platform/global_hotkeys.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <map>

namespace lumora::platform {

// One entry of the portal's a(sa{sv}) shortcut lists.
struct PortalShortcut {
  QString id;
  QVariantMap properties;
};
using PortalShortcutList = QList<PortalShortcut>;

QDBusArgument& operator<<(QDBusArgument& arg, const PortalShortcut& s);
const QDBusArgument& operator>>(const QDBusArgument& arg, PortalShortcut& s);

// Global hotkeys through org.freedesktop.portal.GlobalShortcuts: a session,
// one binding call with every hotkey, and Activated signals. Lives on the
// thread that starts it; D-Bus delivers its signals there.
class PortalHotkeyListener : public QObject, public HotkeyListener {
  Q_OBJECT
 public:
  explicit PortalHotkeyListener(std::vector<GlobalHotkey> hotkeys);
  ~PortalHotkeyListener() override;

  bool start(QString* error) override;
  void stop() override;

 private Q_SLOTS:
  void on_response(uint response, const QVariantMap& results, const QDBusMessage& message);
  void on_activated(const QDBusMessage& message);
  void on_shortcuts_changed(const QDBusMessage& message);

 private:
  using Done = std::function<void(uint response, const QVariantMap& results)>;
  void request(const QString& method, QList<QVariant> args, QVariantMap options, Done done);
  void bind_shortcuts();
  void log_triggers(const QVariant& shortcuts, const QString& how);
  void fail(const QString& reason);
  void watch_response(const QString& path);
  void close_session();

  std::vector<GlobalHotkey> hotkeys_;
  QString token_prefix_;
  int next_request_ = 0;
  QString session_token_;
  QString session_;  // the session handle once created
  std::map<QString, Done> pending_;
  bool running_ = false;
  bool failed_ = false;
};

}  // namespace lumora::platform

Q_DECLARE_METATYPE(lumora::platform::PortalShortcut)
