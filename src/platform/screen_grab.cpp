/*
 * Takes a screenshot either straight from the screen object or, in a Wayland session, through the
 * desktop's portal over D-Bus. The portal path turns an asynchronous exchange into a blocking
 * call: it subscribes to the Response signal, sends the request and spins a nested event loop
 * until an answer, a D-Bus error, the portal's exit or a time limit ends the wait. The first of
 * these is recorded in a PortalAnswer, and the code after the loop turns it into a pixmap or an
 * exception.
 */
#include "platform/screen_grab.h"

#include "modules/core/logging.h"
#include "platform/display_session.h"
#include "platform/portal_request.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QEventLoop>
#include <QImageReader>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QUrl>

#include <stdexcept>

namespace lumora::platform {

namespace {

const Log LOG{"modules.screenshot"};

const QString SCREENSHOT_IFACE = QStringLiteral("org.freedesktop.portal.Screenshot");

// A desktop may ask the user first; past this the request is given up.
constexpr int ANSWER_LIMIT_MS = 120000;

class WindowSystemGrabber : public ScreenGrabber {
 public:
  QPixmap grab(QScreen* screen) override {
    if (!screen) throw std::runtime_error("there is no screen");
    // Window id 0 stands for the whole screen rather than one window.
    return screen->grabWindow(0);
  }
};

class PortalGrabber : public ScreenGrabber {
 public:
  QPixmap grab(QScreen* screen) override;

 private:
  // True while a grab waits in its nested event loop, from which the interface can call grab
  // again.
  bool busy_ = false;
};

// Why a Response other than success came back, in the user's words.
QString refusal_text(uint response) {
  if (response == 1) return QStringLiteral("the screenshot was cancelled on the desktop");
  return QStringLiteral("the desktop refused the screenshot (portal response %1)").arg(response);
}

}  // namespace

// Waits for one Request's Response signal; QtDBus delivers signals to slots only.
class PortalAnswer : public QObject {
  Q_OBJECT
 public:
  explicit PortalAnswer(QEventLoop* loop) : loop_(loop) {}

  bool answered = false;
  // 2 is the portal's code for a request that ended in some other way, so an unset response never
  // reads as success.
  uint response = 2;
  QVariantMap results;
  QString failure;

  void fail(const QString& reason) {
    // The first outcome wins: a late time-out cannot overwrite an answer, nor a late answer a
    // failure.
    if (answered || !failure.isEmpty()) return;
    failure = reason;
    loop_->quit();
  }

 public Q_SLOTS:
  void on_response(uint code, const QVariantMap& values) {
    if (answered || !failure.isEmpty()) return;
    answered = true;
    response = code;
    results = values;
    loop_->quit();
  }

 private:
  QEventLoop* loop_;
};

QPixmap PortalGrabber::grab(QScreen*) {
  if (busy_) throw std::runtime_error("a screenshot is already being taken");
  busy_ = true;
  // Clears the flag on every way out, including the throws below; otherwise one failed grab would
  // block all later ones.
  struct Release {
    bool& flag;
    ~Release() { flag = false; }
  } release{busy_};

  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) throw std::runtime_error("there is no D-Bus session bus for the desktop's portal");

  // Declared before the answer, which keeps a pointer to it and so must be destroyed first.
  QEventLoop loop;
  PortalAnswer answer(&loop);
  const QString token = new_portal_token();
  const QString expected = portal_request_path(token);
  // Listen before asking, so a quick Response is not missed.
  bus.connect(PORTAL_DESKTOP, expected, PORTAL_REQUEST_IFACE, QStringLiteral("Response"), &answer,
              SLOT(on_response(uint, QVariantMap)));
  QStringList watched{expected};
  QDBusServiceWatcher gone(PORTAL_DESKTOP, bus, QDBusServiceWatcher::WatchForUnregistration);
  // A portal that exits after accepting the call sends no Response; without this watch the wait
  // would last until the time limit.
  QObject::connect(&gone, &QDBusServiceWatcher::serviceUnregistered, &answer,
                   [&answer] { answer.fail(QStringLiteral("the desktop's portal went away")); });
  QTimer limit;
  limit.setSingleShot(true);
  QObject::connect(&limit, &QTimer::timeout, &answer,
                   [&answer] { answer.fail(QStringLiteral("the desktop did not answer the screenshot request")); });

  QDBusMessage call = QDBusMessage::createMethodCall(PORTAL_DESKTOP, PORTAL_DESKTOP_PATH, SCREENSHOT_IFACE,
                                                     QStringLiteral("Screenshot"));
  // The portal builds the request's object path from this token, which is why the expected path
  // can be known before the call.
  const QVariantMap options{{QStringLiteral("handle_token"), token},
                            {QStringLiteral("modal"), false},
                            {QStringLiteral("interactive"), false}};
  call << QString() << options;
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), &answer);
  // A good reply carries only the request's path. The picture comes later with the Response
  // signal, so success here does not end the loop.
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &answer, [&](QDBusPendingCallWatcher* w) {
    const QDBusPendingReply<QDBusObjectPath> reply = *w;
    if (reply.isError()) {
      answer.fail(QStringLiteral("the desktop's screenshot portal failed: %1").arg(reply.error().message()));
      return;
    }
    // Older portals answer on a path of their own choosing.
    const QString actual = reply.value().path();
    if (actual != expected && !answer.answered) {
      bus.connect(PORTAL_DESKTOP, actual, PORTAL_REQUEST_IFACE, QStringLiteral("Response"), &answer,
                  SLOT(on_response(uint, QVariantMap)));
      watched << actual;
    }
  });
  // The limit covers the whole exchange up to the Response, not just the method reply: 120000 ms
  // is two minutes.
  limit.start(ANSWER_LIMIT_MS);
  loop.exec();
  for (const QString& path : watched) {
    bus.disconnect(PORTAL_DESKTOP, path, PORTAL_REQUEST_IFACE, QStringLiteral("Response"), &answer,
                   SLOT(on_response(uint, QVariantMap)));
  }

  if (!answer.failure.isEmpty()) {
    // Tell the desktop to drop a request we no longer wait for.
    bus.asyncCall(QDBusMessage::createMethodCall(PORTAL_DESKTOP, expected, PORTAL_REQUEST_IFACE,
                                                 QStringLiteral("Close")));
    throw std::runtime_error(answer.failure.toStdString());
  }
  // The loop can also end because the application quits; response then still holds its initial 2,
  // so this throws as for a refusal.
  if (answer.response != 0) throw std::runtime_error(refusal_text(answer.response).toStdString());

  const QUrl uri(answer.results.value(QStringLiteral("uri")).toString());
  if (!uri.isLocalFile()) throw std::runtime_error("the desktop's portal returned no screenshot file");
  const QString file = uri.toLocalFile();
  // A reader rather than a plain image load, because its error string explains a failure in the
  // message below.
  QImageReader reader(file);
  const QImage image = reader.read();
  if (image.isNull()) {
    throw std::runtime_error(
        QStringLiteral("cannot read the screenshot at %1: %2").arg(file, reader.errorString()).toStdString());
  }
  LOG.info(QStringLiteral("Screenshot taken through the desktop's portal from %1").arg(file));
  return QPixmap::fromImage(image);
}

std::unique_ptr<ScreenGrabber> make_window_system_grabber() { return std::make_unique<WindowSystemGrabber>(); }

std::unique_ptr<ScreenGrabber> make_portal_grabber() { return std::make_unique<PortalGrabber>(); }

QPixmap grab_screen(QScreen* screen) {
  // One portal grabber for the program, so a second request while the first
  // waits is refused instead of nested.
  static const std::unique_ptr<ScreenGrabber> portal = make_portal_grabber();
  static const std::unique_ptr<ScreenGrabber> window_system = make_window_system_grabber();
#if defined(__linux__)
  if (choose_display().wayland_session) return portal->grab(screen);
#endif
  return window_system->grab(screen);
}

}  // namespace lumora::platform

#include "screen_grab.moc"
