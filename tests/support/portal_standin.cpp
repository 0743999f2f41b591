/*
 * Starts the portal program as a child process and steers it with blocking calls over the session
 * bus. start() must return true before the other calls, since it waits for the line that says the
 * bus name is taken. Each steering method goes through control() and turns an error reply into
 * false, an empty result or -1. WaylandSession is separate and only changes the environment of the
 * test process.
 */
#include "support/portal_standin.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QJsonDocument>

namespace lumora::test {

namespace {

QDBusMessage control(const QString& method, const QList<QVariant>& args = {}) {
  QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"),
                                                  QStringLiteral("/org/lumora/test"),
                                                  QStringLiteral("org.lumora.test.PortalStandIn"), method);
  m.setArguments(args);
  // Blocks for up to 10 seconds. A timeout or a missing service also comes back as an error
  // message, so the callers' check for ReplyMessage covers these too.
  return QDBusConnection::sessionBus().call(m, QDBus::Block, 10000);
}

}  // namespace

PortalStandIn::PortalStandIn(QStringList args) : args_(std::move(args)) {
  process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
}

PortalStandIn::~PortalStandIn() { stop(); }

QString PortalStandIn::executable() { return QStringLiteral(LUMORA_TEST_BINARY_DIR "/tests/lumora-portal-standin"); }

bool PortalStandIn::start(QString* error) {
  process_.start(executable(), args_);
  if (!process_.waitForStarted(10000)) {
    if (error) *error = QStringLiteral("cannot start %1: %2").arg(executable(), process_.errorString());
    return false;
  }
  while (!process_.canReadLine()) {
    if (!process_.waitForReadyRead(10000)) {
      if (error) *error = QStringLiteral("the stand-in portal never said it was ready");
      return false;
    }
  }
  // The program prints this line after registering its objects and its name, so calls made from
  // here on find both. If it exits early, the wait above fails instead.
  if (process_.readLine().trimmed() != "ready") {
    if (error) *error = QStringLiteral("the stand-in portal did not start");
    return false;
  }
  return true;
}

void PortalStandIn::stop() {
  if (process_.state() == QProcess::NotRunning) return;
  process_.terminate();
  if (!process_.waitForFinished(5000)) {
    process_.kill();
    process_.waitForFinished(5000);
  }
}

bool PortalStandIn::activate(const QString& id) {
  return control(QStringLiteral("Activate"), {id}).type() == QDBusMessage::ReplyMessage;
}

bool PortalStandIn::change_trigger(const QString& id, const QString& trigger) {
  return control(QStringLiteral("ChangeTrigger"), {id, trigger}).type() == QDBusMessage::ReplyMessage;
}

QJsonArray PortalStandIn::shortcuts() {
  const QDBusMessage reply = control(QStringLiteral("Shortcuts"));
  if (reply.type() != QDBusMessage::ReplyMessage) return {};
  // The list travels as one JSON string; text that does not parse gives an empty array.
  return QJsonDocument::fromJson(reply.arguments().value(0).toString().toUtf8()).array();
}

int PortalStandIn::open_sessions() {
  const QDBusMessage reply = control(QStringLiteral("OpenSessions"));
  // -1 keeps a failed call apart from a true count of zero.
  return reply.type() == QDBusMessage::ReplyMessage ? reply.arguments().value(0).toInt() : -1;
}

QStringList PortalStandIn::session_paths() {
  const QDBusMessage reply = control(QStringLiteral("SessionPaths"));
  return reply.type() == QDBusMessage::ReplyMessage ? reply.arguments().value(0).toStringList() : QStringList();
}

bool PortalStandIn::set_screenshot_response(uint response) {
  return control(QStringLiteral("SetScreenshotResponse"), {response}).type() == QDBusMessage::ReplyMessage;
}

QJsonArray PortalStandIn::screenshots() {
  const QDBusMessage reply = control(QStringLiteral("Screenshots"));
  if (reply.type() != QDBusMessage::ReplyMessage) return {};
  return QJsonDocument::fromJson(reply.arguments().value(0).toString().toUtf8()).array();
}

WaylandSession::WaylandSession() {
  // An unset variable and an empty one both read as an empty array, so the flag is what lets the
  // destructor restore the right one of the two.
  had_ = qEnvironmentVariableIsSet("WAYLAND_DISPLAY");
  previous_ = qgetenv("WAYLAND_DISPLAY");
  qputenv("WAYLAND_DISPLAY", "wayland-lumora-test");
}

WaylandSession::~WaylandSession() {
  if (had_) {
    qputenv("WAYLAND_DISPLAY", previous_);
  } else {
    qunsetenv("WAYLAND_DISPLAY");
  }
}

}  // namespace lumora::test
