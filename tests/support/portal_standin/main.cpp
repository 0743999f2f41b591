// lumora-portal-standin: a stand-in for the desktop portal service
// (org.freedesktop.portal.Desktop) on the test environment's private session
// bus, for the interfaces that have no real backend on these machines. It
// speaks the portal's request pattern: every call returns a Request object
// path at once and answers later with that object's Response signal.
//
// Interfaces: org.freedesktop.portal.GlobalShortcuts (CreateSession,
// BindShortcuts, ListShortcuts, the Activated, Deactivated and
// ShortcutsChanged signals), org.freedesktop.portal.Session (Close) and
// org.freedesktop.portal.Request (Close), and org.freedesktop.portal.Screenshot
// (Screenshot: writes a PNG of its own and answers with its file:// URI, or
// refuses). A further portal is one more handler in Portal::handleMessage.
//
// Tests steer it through org.lumora.test.PortalStandIn at /org/lumora/test:
//   Activate(s id)                      Activated + Deactivated for the open session
//   ChangeTrigger(s id, s description)  ShortcutsChanged with that trigger
//   Shortcuts() -> s                    the last bound shortcuts as JSON
//   OpenSessions() -> i                 sessions not closed yet
//   SessionPaths() -> as                their object paths
//   SetScreenshotResponse(u response)   how later Screenshot calls answer: 0
//                                       with a picture, 1 cancelled, 2 refused,
//                                       3 never (the request stays open)
//   Screenshots() -> s                  every Screenshot call so far as JSON:
//                                       objects with options and the file
//
// Options: --refuse-session, --refuse-bind (answer with response 2),
// --no-global-shortcuts (the interface is missing, as on desktops without it).
// Prints "ready" on standard output once it owns the name.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QDateTime>
#include <QDir>
#include <QImage>
#include <QColor>
#include <QTemporaryDir>
#include <QUrl>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <cstdio>
#include <map>

namespace {

const QString DESKTOP = QStringLiteral("org.freedesktop.portal.Desktop");
const QString ROOT = QStringLiteral("/org/freedesktop/portal/desktop");
const QString SHORTCUTS = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString REQUEST = QStringLiteral("org.freedesktop.portal.Request");
const QString SESSION = QStringLiteral("org.freedesktop.portal.Session");
const QString SCREENSHOT = QStringLiteral("org.freedesktop.portal.Screenshot");
const QString CONTROL = QStringLiteral("org.lumora.test.PortalStandIn");

// One entry of the shortcut lists on the bus, with the D-Bus type (sa{sv}). The two stream
// operators below must write and read the fields in this same order.
struct Shortcut {
  QString id;
  QVariantMap properties;
};

QDBusArgument& operator<<(QDBusArgument& arg, const Shortcut& s) {
  // The structure markers make id and properties one value; without them a list of shortcuts would
  // not match the a(sa{sv}) given in introspect().
  arg.beginStructure();
  arg << s.id << s.properties;
  arg.endStructure();
  return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, Shortcut& s) {
  arg.beginStructure();
  arg >> s.id >> s.properties;
  arg.endStructure();
  return arg;
}

}  // namespace

// The macro specializes a Qt template, so it stands outside the unnamed namespace. It lets a
// Shortcut travel inside a QVariant.
Q_DECLARE_METATYPE(Shortcut)

namespace {

struct Options {
  bool refuse_session = false;
  bool refuse_bind = false;
  bool global_shortcuts = true;
};

// The caller's unique name as the portal writes it in object paths.
QString path_element(const QString& sender) {
  // Dots and the leading colon are not allowed in an object path: ":1.42" becomes "1_42".
  QString s = sender;
  if (s.startsWith(QLatin1Char(':'))) s.remove(0, 1);
  return s.replace(QLatin1Char('.'), QLatin1Char('_'));
}

// Answers for the whole object tree below ROOT and for the control object. Portal calls and
// control calls meet in the same state: a session made by CreateSession is what Activate signals
// to, and what BindShortcuts stores is what Shortcuts reports. Everything runs on the one event
// loop of main(), so no locking is needed.
class Portal : public QDBusVirtualObject {
 public:
  explicit Portal(Options options) : options_(options) {}

  QString introspect(const QString& path) const override {
    QString xml;
    if (path == ROOT) {
      xml += QStringLiteral(
          "<interface name=\"org.freedesktop.portal.Screenshot\">"
          "<method name=\"Screenshot\"><arg type=\"s\" direction=\"in\"/><arg type=\"a{sv}\" direction=\"in\"/>"
          "<arg type=\"o\" direction=\"out\"/></method>"
          "<property name=\"version\" type=\"u\" access=\"read\"/>"
          "</interface>");
    }
    // With --no-global-shortcuts the interface is missing here and its calls end in the
    // UnknownMethod error of handleMessage(), so both ways of probing for it agree.
    if (path == ROOT && options_.global_shortcuts) {
      xml += QStringLiteral(
          "<interface name=\"org.freedesktop.portal.GlobalShortcuts\">"
          "<method name=\"CreateSession\"><arg type=\"a{sv}\" direction=\"in\"/>"
          "<arg type=\"o\" direction=\"out\"/></method>"
          "<method name=\"BindShortcuts\"><arg type=\"o\" direction=\"in\"/>"
          "<arg type=\"a(sa{sv})\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
          "<arg type=\"a{sv}\" direction=\"in\"/><arg type=\"o\" direction=\"out\"/></method>"
          "<method name=\"ListShortcuts\"><arg type=\"o\" direction=\"in\"/>"
          "<arg type=\"a{sv}\" direction=\"in\"/><arg type=\"o\" direction=\"out\"/></method>"
          "<signal name=\"Activated\"><arg type=\"o\"/><arg type=\"s\"/><arg type=\"t\"/><arg type=\"a{sv}\"/>"
          "</signal>"
          "<signal name=\"Deactivated\"><arg type=\"o\"/><arg type=\"s\"/><arg type=\"t\"/><arg type=\"a{sv}\"/>"
          "</signal>"
          "<signal name=\"ShortcutsChanged\"><arg type=\"o\"/><arg type=\"a(sa{sv})\"/></signal>"
          "<property name=\"version\" type=\"u\" access=\"read\"/>"
          "</interface>");
    }
    return xml;
  }

  // Every path sends its own reply and returns true; false would make Qt answer the call with an
  // error of its own. The order matters only for the control interface, which is matched by name
  // before any path is looked at.
  bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
    const QString iface = m.interface();
    const QString member = m.member();
    if (iface == CONTROL) return control(m, bus);
    if (iface == QLatin1String("org.freedesktop.DBus.Properties") && member == u"Get" &&
        m.arguments().value(0).toString() == SHORTCUTS && options_.global_shortcuts) {
      // Properties.Get returns a variant, hence the QDBusVariant around the number; the uint
      // matches the type "u" of the version property.
      bus.send(m.createReply(QVariant::fromValue(QDBusVariant(uint(1)))));
      return true;
    }
    if (iface == SHORTCUTS && options_.global_shortcuts && m.path() == ROOT) {
      if (member == u"CreateSession") return create_session(m, bus);
      if (member == u"BindShortcuts") return bind_shortcuts(m, bus);
      if (member == u"ListShortcuts") return list_shortcuts(m, bus);
    }
    if (iface == SCREENSHOT && m.path() == ROOT && member == u"Screenshot") return screenshot(m, bus);
    if ((iface == SESSION || iface == REQUEST) && member == u"Close") {
      // erase() returns 0 for a path that is not open, so closing a session twice gives an error
      // the second time. A closed session gets no further signals. Closing a request only gets an
      // empty reply, as requests are not stored.
      if (iface == SESSION && sessions_.erase(m.path()) == 0) {
        bus.send(m.createErrorReply(QDBusError::UnknownObject, QStringLiteral("no such session")));
        return true;
      }
      bus.send(m.createReply());
      return true;
    }
    bus.send(m.createErrorReply(QDBusError::UnknownMethod,
                                QStringLiteral("the stand-in portal has no %1.%2").arg(iface, member)));
    return true;
  }

 private:
  QString request_path(const QDBusMessage& m, const QVariantMap& options) {
    // With a handle_token the caller can work out the path beforehand and listen for Response
    // before it makes the call. For sender ":1.42" and token "abc" the path ends in
    // "/request/1_42/abc". Without a token the counter supplies one, such as "t1".
    QString token = options.value(QStringLiteral("handle_token")).toString();
    if (token.isEmpty()) token = QStringLiteral("t%1").arg(++counter_);
    return QStringLiteral("%1/request/%2/%3").arg(ROOT, path_element(m.service()), token);
  }

  // Returns the request handle at once and answers on it afterwards.
  void respond(const QDBusMessage& m, const QDBusConnection& bus, const QString& request, uint response,
               const QVariantMap& results) {
    // The handle goes out before the signal, so the caller knows the path by the time Response
    // arrives. The signal is addressed to the caller alone.
    bus.send(m.createReply(QVariant::fromValue(QDBusObjectPath(request))));
    QDBusMessage signal = QDBusMessage::createTargetedSignal(m.service(), request, REQUEST, QStringLiteral("Response"));
    signal << response << results;
    bus.send(signal);
  }

  bool create_session(const QDBusMessage& m, const QDBusConnection& bus) {
    const QVariantMap options = qdbus_cast<QVariantMap>(m.arguments().value(0));
    const QString request = request_path(m, options);
    // Refused before anything is stored, so OpenSessions does not count the attempt.
    if (options_.refuse_session) {
      respond(m, bus, request, 2, {});
      return true;
    }
    QString token = options.value(QStringLiteral("session_handle_token")).toString();
    // The counter is shared with request_path(): a first call that brings neither token gets
    // request "t1" and session "s2".
    if (token.isEmpty()) token = QStringLiteral("s%1").arg(++counter_);
    const QString session = QStringLiteral("%1/session/%2/%3").arg(ROOT, path_element(m.service()), token);
    // The caller's bus name is kept because later signals are addressed to it. A repeated token
    // from the same caller gives the same path and so the same entry.
    sessions_[session] = m.service();
    // The session path is sent as a plain string here, not as an object path.
    respond(m, bus, request, 0, {{QStringLiteral("session_handle"), session}});
    return true;
  }

  bool bind_shortcuts(const QDBusMessage& m, const QDBusConnection& bus) {
    // The arguments are the session, the shortcuts, a string that is not read, and the options,
    // which is why the options are at index 3.
    const QList<QVariant> args = m.arguments();
    const QString session = qdbus_cast<QDBusObjectPath>(args.value(0)).path();
    QList<Shortcut> shortcuts;
    // A list of structures arrives still marshalled, so it is unpacked through operator>> of
    // Shortcut.
    args.value(1).value<QDBusArgument>() >> shortcuts;
    const QVariantMap options = qdbus_cast<QVariantMap>(args.value(3));
    const QString request = request_path(m, options);
    // An unknown session fails the call itself: the caller gets an error instead of a request
    // handle, and no Response follows.
    if (!sessions_.count(session)) {
      bus.send(m.createErrorReply(QDBusError::AccessDenied, QStringLiteral("no such session")));
      return true;
    }
    if (options_.refuse_bind) {
      respond(m, bus, request, 2, {});
      return true;
    }
    // Each accepted bind replaces the whole list, whichever session sent it. A refused one returns
    // above and leaves the earlier list in place.
    bound_.clear();
    QList<Shortcut> answer;
    for (const Shortcut& s : shortcuts) {
      bound_.push_back(s);
      // The answer reports the wish as granted: a preferred_trigger of "CTRL+a" comes back as the
      // trigger_description "CTRL+a". bound_ keeps the properties as the caller sent them, so a
      // test can check those.
      QVariantMap props{
          {QStringLiteral("description"), s.properties.value(QStringLiteral("description"))},
          {QStringLiteral("trigger_description"), s.properties.value(QStringLiteral("preferred_trigger"))}};
      answer.push_back(Shortcut{s.id, props});
    }
    respond(m, bus, request, 0, {{QStringLiteral("shortcuts"), QVariant::fromValue(answer)}});
    return true;
  }

  bool list_shortcuts(const QDBusMessage& m, const QDBusConnection& bus) {
    const QVariantMap options = qdbus_cast<QVariantMap>(m.arguments().value(1));
    // These are the stored properties, so trigger_description appears here only if the caller sent
    // it or ChangeTrigger has set it, unlike in the answer to BindShortcuts.
    respond(m, bus, request_path(m, options), 0, {{QStringLiteral("shortcuts"), QVariant::fromValue(bound_)}});
    return true;
  }

  // A picture that differs from one call to the next, so a test can tell
  // which call's file it got.
  bool screenshot(const QDBusMessage& m, const QDBusConnection& bus) {
    const QVariantMap options = qdbus_cast<QVariantMap>(m.arguments().value(1));
    const QString request = request_path(m, options);
    QJsonObject call;
    QJsonObject opts;
    // The options are kept as JSON so that Screenshots can hand them back to the test. They are
    // recorded for every outcome, including the calls that get no picture.
    for (auto it = options.begin(); it != options.end(); ++it) opts[it.key()] = QJsonValue::fromVariant(it.value());
    call[QStringLiteral("options")] = opts;
    if (screenshot_response_ > 2) {
      screenshots_.append(call);  // left open, as a desktop that waits for the user
      // The caller gets its handle but no Response, so its request stays pending. Any value above
      // 2 ends here.
      bus.send(m.createReply(QVariant::fromValue(QDBusObjectPath(request))));
      return true;
    }
    if (screenshot_response_ != 0) {
      screenshots_.append(call);
      respond(m, bus, request, screenshot_response_, {});
      return true;
    }
    // Counts all earlier calls, also those without a picture: after one cancelled call the first
    // file is Screenshot-2.png.
    const int n = screenshots_.size() + 1;
    QImage image(320, 180, QImage::Format_RGB32);
    // The hue moves on by 47 degrees for each call: 47 for the first, and 376 % 360 = 16 for the
    // eighth.
    image.fill(QColor::fromHsv((n * 47) % 360, 200, 220));
    for (int y = 20; y < 60; ++y) {
      // A black block 40 pixels wide moves right by 10 for each call and starts over at the 28th,
      // where 280 % 280 is 0. It starts at 270 at most and so ends before 310, inside the width of
      // 320; setPixel() needs valid coordinates.
      for (int x = 10 * n % 280; x < 10 * n % 280 + 40; ++x) image.setPixel(x, y, qRgb(0, 0, 0));
    }
    const QString file = files_.filePath(QStringLiteral("Screenshot-%1.png").arg(n));
    // A picture that cannot be written is answered like a refusal, and its record has no "file".
    if (!image.save(file, "PNG")) {
      screenshots_.append(call);
      respond(m, bus, request, 2, {});
      return true;
    }
    // Has to be set before the append, which stores a copy of the object.
    call[QStringLiteral("file")] = file;
    screenshots_.append(call);
    respond(m, bus, request, 0, {{QStringLiteral("uri"), QUrl::fromLocalFile(file).toString()}});
    return true;
  }

  bool control(const QDBusMessage& m, const QDBusConnection& bus) {
    const QString member = m.member();
    const QList<QVariant> args = m.arguments();
    if (member == u"Activate") {
      for (const auto& [session, owner] : sessions_) {
        // A press and its release follow each other at once, for each open session. The id is
        // passed on without a look at bound_, so a test can also send one that was never bound.
        for (const char* name : {"Activated", "Deactivated"}) {
          QDBusMessage signal = QDBusMessage::createTargetedSignal(owner, ROOT, SHORTCUTS, QString::fromLatin1(name));
          // The order and types follow the signature o, s, t, a{sv} from introspect(); the casts
          // give the time in milliseconds the 64-bit unsigned type and the id a plain string.
          signal << QVariant::fromValue(QDBusObjectPath(session)) << args.value(0).toString()
                 << qulonglong(QDateTime::currentMSecsSinceEpoch()) << QVariantMap();
          bus.send(signal);
        }
      }
      bus.send(m.createReply());
      return true;
    }
    if (member == u"ChangeTrigger") {
      for (Shortcut& s : bound_) {
        // Stored in bound_, so Shortcuts and ListShortcuts show the new trigger afterwards too,
        // while preferred_trigger keeps the caller's value.
        if (s.id == args.value(0).toString()) s.properties[QStringLiteral("trigger_description")] = args.value(1);
      }
      // Sent even when no id matched; the list is then unchanged. Each session receives the full
      // list, not just the changed entry.
      for (const auto& [session, owner] : sessions_) {
        QDBusMessage signal =
            QDBusMessage::createTargetedSignal(owner, ROOT, SHORTCUTS, QStringLiteral("ShortcutsChanged"));
        signal << QVariant::fromValue(QDBusObjectPath(session)) << QVariant::fromValue(bound_);
        bus.send(signal);
      }
      bus.send(m.createReply());
      return true;
    }
    if (member == u"Shortcuts") {
      QJsonArray out;
      for (const Shortcut& s : bound_) {
        QJsonObject o{{QStringLiteral("id"), s.id}};
        // The properties are put beside "id" in one flat object, each as text. A value with no
        // text form becomes an empty string.
        for (auto it = s.properties.begin(); it != s.properties.end(); ++it) o[it.key()] = it.value().toString();
        out.append(o);
      }
      bus.send(m.createReply(QString::fromUtf8(QJsonDocument(out).toJson(QJsonDocument::Compact))));
      return true;
    }
    if (member == u"SessionPaths") {
      QStringList paths;
      for (const auto& [session, owner] : sessions_) paths << session;
      bus.send(m.createReply(paths));
      return true;
    }
    if (member == u"SetScreenshotResponse") {
      // Holds for all later calls until it is set again; a request already left open is not
      // answered by the change.
      screenshot_response_ = args.value(0).toUInt();
      bus.send(m.createReply());
      return true;
    }
    if (member == u"Screenshots") {
      bus.send(m.createReply(QString::fromUtf8(QJsonDocument(screenshots_).toJson(QJsonDocument::Compact))));
      return true;
    }
    if (member == u"OpenSessions") {
      // The cast gives the reply the type "i" instead of a 64-bit one.
      bus.send(m.createReply(int(sessions_.size())));
      return true;
    }
    bus.send(m.createErrorReply(QDBusError::UnknownMethod, member));
    return true;
  }

  Options options_;
  // Never reset, so the tokens made from it do not repeat while the program runs.
  int counter_ = 0;
  std::map<QString, QString> sessions_;  // session path -> owner
  // One list for all sessions; it outlives the session that bound it, since Close removes only the
  // session.
  QList<Shortcut> bound_;
  uint screenshot_response_ = 0;
  // Grows by one entry for each Screenshot call, and its size numbers the next picture.
  QJsonArray screenshots_;
  QTemporaryDir files_;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Qt can only put these types into messages or read them from messages once they are registered,
  // so this comes before the bus is used. The list needs a registration of its own.
  qDBusRegisterMetaType<Shortcut>();
  qDBusRegisterMetaType<QList<Shortcut>>();
  Options options;
  const QStringList args = app.arguments();
  options.refuse_session = args.contains(QStringLiteral("--refuse-session"));
  options.refuse_bind = args.contains(QStringLiteral("--refuse-bind"));
  options.global_shortcuts = !args.contains(QStringLiteral("--no-global-shortcuts"));

  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    std::fprintf(stderr, "lumora-portal-standin: no session bus\n");
    return 1;
  }
  Portal portal(options);
  // SubPath sends calls for all paths below ROOT to this object, so sessions and requests need no
  // registration of their own. The control path lies outside ROOT and is registered separately.
  if (!bus.registerVirtualObject(ROOT, &portal, QDBusConnection::SubPath) ||
      !bus.registerVirtualObject(QStringLiteral("/org/lumora/test"), &portal)) {
    std::fprintf(stderr, "lumora-portal-standin: cannot register the portal objects\n");
    return 1;
  }
  // Taken only after the objects are in place, so a client that sees the name appear can call them
  // at once. It fails when another process owns the name.
  if (!bus.registerService(DESKTOP)) {
    std::fprintf(stderr, "lumora-portal-standin: %s is taken\n", qPrintable(DESKTOP));
    return 1;
  }
  std::printf("ready\n");
  // Standard output is buffered when it is a pipe, so without the flush the line would stay here
  // while the starting test waits for it and gives up.
  std::fflush(stdout);
  return app.exec();
}
