#pragma once

#include <QJsonArray>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace lumora::test {

// lumora-portal-standin run as a child process: the desktop portal service on
// the test environment's private session bus, steered from the test.
class PortalStandIn {
 public:
  // Options as the program takes them: --refuse-session, --refuse-bind,
  // --no-global-shortcuts.
  explicit PortalStandIn(QStringList args = {});
  ~PortalStandIn();
  PortalStandIn(const PortalStandIn&) = delete;
  PortalStandIn& operator=(const PortalStandIn&) = delete;

  // Starts it and waits until it owns its bus name; false with a reason.
  bool start(QString* error = nullptr);
  void stop();

  // Emits Activated (and Deactivated) for every open session.
  bool activate(const QString& id);
  // Emits ShortcutsChanged with a new trigger for one shortcut.
  bool change_trigger(const QString& id, const QString& trigger);
  // The last bound shortcuts: objects with id, description, preferred_trigger.
  QJsonArray shortcuts();
  int open_sessions();
  QStringList session_paths();
  // How later Screenshot calls answer: 0 with a picture, 1 cancelled, 2 refused,
  // 3 not at all.
  bool set_screenshot_response(uint response);
  // Every Screenshot call so far: objects with "options" and, when a picture
  // was written, "file".
  QJsonArray screenshots();

  static QString executable();

 private:
  QStringList args_;
  QProcess process_;
};

// Sets WAYLAND_DISPLAY for its lifetime, so the program takes the session for
// a Wayland one.
class WaylandSession {
 public:
  WaylandSession();
  ~WaylandSession();

 private:
  QByteArray previous_;
  bool had_ = false;
};

}  // namespace lumora::test
