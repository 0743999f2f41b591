/*
 * Registers global hotkeys with the desktop portal over D-Bus and runs their callbacks when the
 * portal signals a press. start() subscribes to the shortcut signals, then chains CreateSession
 * and BindShortcuts. For each call request() parks a continuation in pending_ under the path where
 * the Response is expected, and on_response() takes it out and runs it. The handlers check
 * running_, so what arrives after stop() has no effect. Refusals go through fail(), which stops
 * the listener before it reports.
 */
#include "platform/portal_hotkeys.h"

#include "modules/core/logging.h"
#include "platform/portal_request.h"

#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QRandomGenerator>
#include <QTimer>

namespace lumora::platform {

namespace {

const Log LOG{"modules.hotkeys"};

const QString& DESKTOP = PORTAL_DESKTOP;
const QString& DESKTOP_PATH = PORTAL_DESKTOP_PATH;
const QString SHORTCUTS_IFACE = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString& REQUEST_IFACE = PORTAL_REQUEST_IFACE;
const QString& SESSION_IFACE = PORTAL_SESSION_IFACE;

// Gives the same text for a handle sent as an object path and one sent as a string, so both
// compare with session_. toString() alone would turn an object path into an empty text.
QString handle_text(const QVariant& v) {
  if (v.metaType() == QMetaType::fromType<QDBusObjectPath>()) return v.value<QDBusObjectPath>().path();
  return v.toString();
}

// QtDBus leaves a nested structure list inside a variant as a raw QDBusArgument, which has to be
// streamed out here. A value of an unrelated type gives an empty list.
PortalShortcutList shortcut_list(const QVariant& v) {
  PortalShortcutList out;
  if (v.metaType() == QMetaType::fromType<QDBusArgument>()) {
    v.value<QDBusArgument>() >> out;
  } else if (v.canConvert<PortalShortcutList>()) {
    out = v.value<PortalShortcutList>();
  }
  return out;
}

}  // namespace

QDBusArgument& operator<<(QDBusArgument& arg, const PortalShortcut& s) {
  arg.beginStructure();
  // This order makes the wire signature (sa{sv}); operator>> has to read the fields in the same
  // order.
  arg << s.id << s.properties;
  arg.endStructure();
  return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, PortalShortcut& s) {
  arg.beginStructure();
  arg >> s.id >> s.properties;
  arg.endStructure();
  return arg;
}

std::unique_ptr<HotkeyListener> make_portal_hotkey_listener(std::vector<GlobalHotkey> hotkeys) {
  return std::make_unique<PortalHotkeyListener>(std::move(hotkeys));
}

PortalHotkeyListener::PortalHotkeyListener(std::vector<GlobalHotkey> hotkeys) {
  // Without both registrations QtDBus cannot marshal the list that bind_shortcuts() sends.
  qDBusRegisterMetaType<PortalShortcut>();
  qDBusRegisterMetaType<PortalShortcutList>();
  // A later hotkey with the same text replaces the earlier one.
  for (GlobalHotkey& h : hotkeys) {
    // The list never holds a text twice, so one search is enough. The survivor takes the later
    // place: texts A, B, A leave B and the last A.
    auto same = std::find_if(hotkeys_.begin(), hotkeys_.end(), [&](const GlobalHotkey& o) { return o.text == h.text; });
    if (same != hotkeys_.end()) hotkeys_.erase(same);
    hotkeys_.push_back(std::move(h));
  }
  // The random number keeps the tokens of different listeners on this connection apart. Tokens end
  // up as object path elements, where only letters, digits and underscores are allowed.
  token_prefix_ = QStringLiteral("lumora%1").arg(QRandomGenerator::global()->generate());
}

PortalHotkeyListener::~PortalHotkeyListener() { stop(); }

// True means only that setup has begun; a missing bus or a refusal is reported later through
// fail(), and the error argument stays untouched. The leading stop() closes the session of an
// earlier start.
bool PortalHotkeyListener::start(QString* /*error*/) {
  stop();
  failed_ = false;
  running_ = true;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    // Reported like any refusal, once the caller has its handler in place.
    QTimer::singleShot(0, this, [this] { fail(QStringLiteral("there is no D-Bus session bus")); });
    return true;
  }
  bus.connect(DESKTOP, DESKTOP_PATH, SHORTCUTS_IFACE, QStringLiteral("Activated"), this,
              SLOT(on_activated(QDBusMessage)));
  bus.connect(DESKTOP, DESKTOP_PATH, SHORTCUTS_IFACE, QStringLiteral("ShortcutsChanged"), this,
              SLOT(on_shortcuts_changed(QDBusMessage)));
  // Sessions and requests share one counter that is not reset on restart. With prefix lumora7 the
  // first start gives session lumora7_s1, then requests lumora7_r2 (CreateSession) and lumora7_r3
  // (BindShortcuts).
  session_token_ = QStringLiteral("%1_s%2").arg(token_prefix_).arg(++next_request_);
  request(QStringLiteral("CreateSession"), {}, {{QStringLiteral("session_handle_token"), session_token_}},
          [this](uint response, const QVariantMap& results) {
            // The portal answers 0 for success; other values mean the user cancelled or the
            // request ended some other way.
            if (response != 0) {
              fail(QStringLiteral("the desktop refused the session (response %1)").arg(response));
              return;
            }
            session_ = handle_text(results.value(QStringLiteral("session_handle")));
            if (session_.isEmpty()) {
              fail(QStringLiteral("the desktop opened a session without a handle"));
              return;
            }
            bind_shortcuts();
          });
  return true;
}

void PortalHotkeyListener::bind_shortcuts() {
  PortalShortcutList list;
  for (const GlobalHotkey& h : hotkeys_) {
    list.push_back(PortalShortcut{h.id,
                                  {{QStringLiteral("description"), h.description},
                                   {QStringLiteral("preferred_trigger"), portal_trigger(h.text)}}});
  }
  // Needs session_ to be set. The portal expects session, shortcuts, parent window and options in
  // this order; request() appends the options.
  request(QStringLiteral("BindShortcuts"),
          {QVariant::fromValue(QDBusObjectPath(session_)), QVariant::fromValue(list), QString()}, {},
          [this](uint response, const QVariantMap& results) {
            if (response != 0) {
              fail(QStringLiteral("the desktop refused the hotkeys (response %1)").arg(response));
              return;
            }
            log_triggers(results.value(QStringLiteral("shortcuts")), QStringLiteral("bound"));
          });
}

// preferred_trigger is only a wish, so the keys really in force are known from the
// trigger_description the desktop sends back.
void PortalHotkeyListener::log_triggers(const QVariant& shortcuts, const QString& how) {
  const PortalShortcutList bound = shortcut_list(shortcuts);
  if (bound.isEmpty()) {
    LOG.info(QStringLiteral("The desktop %1 the global hotkeys without naming their keys").arg(how));
    return;
  }
  for (const PortalShortcut& s : bound) {
    QString trigger = s.properties.value(QStringLiteral("trigger_description")).toString();
    if (trigger.isEmpty()) trigger = QStringLiteral("no keys");
    LOG.info(QStringLiteral("Global hotkey %1 %2 by the desktop to %3").arg(s.id, how, trigger));
  }
}

// The method's direct reply carries just the request path; the outcome comes later as a Response
// signal, which on_response() hands to `done`.
void PortalHotkeyListener::request(const QString& method, QList<QVariant> args, QVariantMap options, Done done) {
  const QString token = QStringLiteral("%1_r%2").arg(token_prefix_).arg(++next_request_);
  options.insert(QStringLiteral("handle_token"), token);
  args.push_back(options);
  // Listen before asking, so a quick Response is not missed.
  const QString expected = portal_request_path(token);
  pending_[expected] = done;
  watch_response(expected);

  QDBusMessage call = QDBusMessage::createMethodCall(DESKTOP, DESKTOP_PATH, SHORTCUTS_IFACE, method);
  call.setArguments(args);
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, method, expected](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    if (!running_) return;
    const QDBusPendingReply<QDBusObjectPath> reply = *w;
    if (reply.isError()) {
      pending_.erase(expected);
      fail(QStringLiteral("%1 failed: %2").arg(method, reply.error().message()));
      return;
    }
    // Older portals answer on a path of their own choosing.
    const QString actual = reply.value().path();
    if (actual != expected) {
      // on_response() looks entries up by the path of the message, so the continuation has to move
      // to the path the portal really uses. If it has already been taken out, there is nothing to
      // move.
      auto it = pending_.find(expected);
      if (it != pending_.end()) {
        pending_[actual] = it->second;
        pending_.erase(it);
        watch_response(actual);
      }
    }
  });
}

// One slot serves all requests; its trailing QDBusMessage parameter is what tells on_response()
// which path answered.
void PortalHotkeyListener::watch_response(const QString& path) {
  QDBusConnection::sessionBus().connect(DESKTOP, path, REQUEST_IFACE, QStringLiteral("Response"), this,
                                        SLOT(on_response(uint, QVariantMap, QDBusMessage)));
}

void PortalHotkeyListener::on_response(uint response, const QVariantMap& results, const QDBusMessage& message) {
  const auto it = pending_.find(message.path());
  if (it == pending_.end()) return;
  // Copied and erased before it runs, because the continuation can change pending_ itself:
  // bind_shortcuts() adds an entry, and fail() clears the map through stop().
  const Done done = it->second;
  pending_.erase(it);
  QDBusConnection::sessionBus().disconnect(DESKTOP, message.path(), REQUEST_IFACE, QStringLiteral("Response"), this,
                                           SLOT(on_response(uint, QVariantMap, QDBusMessage)));
  if (running_) done(response, results);
}

void PortalHotkeyListener::on_activated(const QDBusMessage& message) {
  // Read from the message rather than typed arguments: a typed slot is only
  // matched when every argument type is known to the bus layer in time.
  const QList<QVariant> args = message.arguments();
  // Presses that belong to another session, or come before this one has its handle, are dropped.
  if (!running_ || args.size() < 2 || handle_text(args.at(0)) != session_) return;
  const QString id = args.at(1).toString();
  for (const GlobalHotkey& h : hotkeys_) {
    if (h.id != id) continue;
    // Qt does not support exceptions that leave a slot, so a throwing callback is logged here and
    // the listener goes on.
    try {
      h.callback();
    } catch (const std::exception& e) {
      LOG.exception(QStringLiteral("hotkey emit failed (suppressed)"), e);
    }
    return;
  }
}

void PortalHotkeyListener::on_shortcuts_changed(const QDBusMessage& message) {
  const QList<QVariant> args = message.arguments();
  if (!running_ || args.size() < 2) return;
  if (handle_text(args.at(0)) != session_) return;
  log_triggers(args.at(1), QStringLiteral("changed"));
}

// Reports at most once per start(), even if several calls fail. By the time the reason goes out,
// the signals are disconnected and the session has been told to close.
void PortalHotkeyListener::fail(const QString& reason) {
  if (!running_ || failed_) return;
  failed_ = true;
  stop();
  report_unavailable(reason);
}

void PortalHotkeyListener::close_session() {
  // Before its Response arrives the session's path is known from its token.
  const QString path = session_.isEmpty() ? portal_session_path(session_token_) : session_;
  QDBusMessage close = QDBusMessage::createMethodCall(DESKTOP, path, SESSION_IFACE, QStringLiteral("Close"));
  // Nobody waits for the reply, so stop() and the destructor do not block on the portal.
  QDBusConnection::sessionBus().asyncCall(close);
}

void PortalHotkeyListener::stop() {
  if (!running_) return;
  running_ = false;
  QDBusConnection bus = QDBusConnection::sessionBus();
  // The map's keys are the watched paths, so the signals must be disconnected before the map is
  // cleared.
  for (const auto& [path, done] : pending_) {
    bus.disconnect(DESKTOP, path, REQUEST_IFACE, QStringLiteral("Response"), this,
                   SLOT(on_response(uint, QVariantMap, QDBusMessage)));
  }
  pending_.clear();
  bus.disconnect(DESKTOP, DESKTOP_PATH, SHORTCUTS_IFACE, QStringLiteral("Activated"), this,
                 SLOT(on_activated(QDBusMessage)));
  bus.disconnect(DESKTOP, DESKTOP_PATH, SHORTCUTS_IFACE, QStringLiteral("ShortcutsChanged"), this,
                 SLOT(on_shortcuts_changed(QDBusMessage)));
  if (bus.isConnected() && !session_token_.isEmpty()) close_session();
  // Cleared only now because close_session() still reads it.
  session_.clear();
}

}  // namespace lumora::platform
