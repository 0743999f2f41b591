/*
 * Gives tests other X clients and servers to act against: xdotool calls, a separate xcb connection
 * that grabs and remaps keys, a window that takes the focus, and a private Xvfb. Each helper
 * object owns its connection or process and releases it in its destructor. Results are confirmed
 * with the server or the child process before a method reports success, mostly with a time limit
 * on the processes.
 */
#include "support/x11_keys.h"

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdlib>

namespace lumora::test {

bool xdotool(const QStringList& args) {
  QProcess p;
  p.start(QStringLiteral("xdotool"), args);
  return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

namespace {

QString xdotool_output(const QStringList& args) {
  QProcess p;
  p.start(QStringLiteral("xdotool"), args);
  if (!p.waitForFinished(15000) || p.exitCode() != 0) return QString();
  return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
}

}  // namespace

XClient::XClient(const QByteArray& display) {
  int screen = 0;
  // A null name makes xcb use DISPLAY. xcb_connect returns an object even when it fails, so the
  // destructor disconnects in either case.
  conn_ = xcb_connect(display.isEmpty() ? nullptr : display.constData(), &screen);
  if (xcb_connection_has_error(conn_)) return;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
  // Walks to the screen named in the display, so ":0.1" takes one step. The rem test stops at the
  // last screen.
  for (int i = 0; i < screen && it.rem > 1; ++i) xcb_screen_next(&it);
  root_ = it.data->root;
}

XClient::~XClient() {
  if (connected()) ungrab_all();
  xcb_disconnect(conn_);
}

bool XClient::connected() const { return conn_ && !xcb_connection_has_error(conn_); }

std::uint8_t XClient::keycode_of(std::uint32_t keysym) {
  xcb_key_symbols_t* syms = xcb_key_symbols_alloc(conn_);
  std::uint8_t code = 0;
  // The list is allocated by the library and has to be freed. Only its first keycode is used; 0
  // can mean "none" because X keycodes start at 8.
  if (xcb_keycode_t* codes = xcb_key_symbols_get_keycode(syms, keysym)) {
    code = codes[0];
    std::free(codes);
  }
  xcb_key_symbols_free(syms);
  return code;
}

bool XClient::grab(std::uint32_t keysym, std::uint16_t modifiers) {
  const std::uint8_t code = keycode_of(keysym);
  if (!code) return false;
  // X matches the modifiers of a grab exactly, so a plain grab would not fire while a lock is on.
  // Control (4) is therefore grabbed as 4, 6, 20 and 22.
  const std::uint16_t mixes[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
  bool all = true;
  for (const std::uint16_t mix : mixes) {
    // The checked call waits for the server, so a combination held by another client shows up here
    // as an error.
    xcb_generic_error_t* err =
        xcb_request_check(conn_, xcb_grab_key_checked(conn_, 1, root_, static_cast<std::uint16_t>(modifiers | mix),
                                                      code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    if (err) {
      all = false;
      std::free(err);
    }
  }
  if (!all) {
    // Undoes the mixes that did succeed. Ungrabbing one that this client does not hold has no
    // effect.
    for (const std::uint16_t mix : mixes) {
      xcb_ungrab_key(conn_, code, root_, static_cast<std::uint16_t>(modifiers | mix));
    }
    xcb_flush(conn_);
  }
  return all;
}

void XClient::ungrab_all() {
  xcb_ungrab_key(conn_, XCB_GRAB_ANY, root_, XCB_MOD_MASK_ANY);
  // The reply is thrown away; waiting for it is the point. The server handles one client's
  // requests in order, so the ungrab is done by then.
  std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

std::uint16_t XClient::modifier_state() {
  xcb_query_pointer_reply_t* r = xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr);
  const std::uint16_t mask = r ? r->mask : 0;
  std::free(r);
  // The low byte holds Shift, Lock, Control and Mod1 to Mod5; mouse buttons sit above it. 0x0114
  // becomes 0x14, and a missing reply gives 0.
  return mask & 0xff;
}

std::uint8_t XClient::free_keycode() {
  const xcb_setup_t* setup = xcb_get_setup(conn_);
  const int first = setup->min_keycode;
  // Both ends count: keycodes 8 to 255 make 248, which still fits the request's 8-bit count.
  const int count = setup->max_keycode - setup->min_keycode + 1;
  xcb_get_keyboard_mapping_reply_t* r = xcb_get_keyboard_mapping_reply(
      conn_, xcb_get_keyboard_mapping(conn_, setup->min_keycode, static_cast<std::uint8_t>(count)), nullptr);
  if (!r) return 0;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
  std::uint8_t found = 0;
  // From the top: low keycodes are the ones real keyboards use.
  for (int i = count - 1; i >= 0 && !found; --i) {
    bool empty = true;
    // The reply is one flat table with a row per keycode. With 7 keysyms per row, i = 247 covers
    // entries 1729 to 1735 and, counted from 8, means keycode 255.
    for (int c = 0; c < r->keysyms_per_keycode; ++c) empty = empty && syms[i * r->keysyms_per_keycode + c] == 0;
    if (empty) found = static_cast<std::uint8_t>(first + i);
  }
  std::free(r);
  return found;
}

bool XClient::set_keysym(std::uint8_t keycode, std::uint32_t keysym) {
  // The second entry is the Shift level; repeating the keysym makes the key give the same one with
  // or without Shift.
  const xcb_keysym_t syms[2] = {keysym, keysym};
  xcb_generic_error_t* err = xcb_request_check(conn_, xcb_change_keyboard_mapping_checked(conn_, 1, keycode, 2, syms));
  if (err) {
    std::free(err);
    return false;
  }
  return true;
}

FocusHolder::FocusHolder() { process_.setProcessChannelMode(QProcess::ForwardedChannels); }

FocusHolder::~FocusHolder() {
  process_.kill();
  process_.waitForFinished(5000);
}

bool FocusHolder::start(QString* error) {
  const QString name = QStringLiteral("lumora_focus_holder");
  process_.start(QStringLiteral("xmessage"), {QStringLiteral("-name"), name, QStringLiteral("-geometry"),
                                              QStringLiteral("+900+700"), QStringLiteral("another application")});
  if (!process_.waitForStarted(10000)) {
    if (error) *error = QStringLiteral("cannot start xmessage: %1").arg(process_.errorString());
    return false;
  }
  // --sync blocks until a window with this name exists. Several matches come one per line, and the
  // first is kept.
  window_ = xdotool_output({QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--classname"), name})
                .section(QLatin1Char('\n'), 0, 0);
  if (window_.isEmpty()) {
    if (error) *error = QStringLiteral("the xmessage window never appeared");
    return false;
  }
  // Finding the window is not enough: this waits until it is active, so the focus has really moved
  // on success.
  if (!xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), window_})) {
    if (error) *error = QStringLiteral("the window manager did not activate the xmessage window");
    return false;
  }
  return true;
}

PrivateXServer::~PrivateXServer() { kill(); }

bool PrivateXServer::start(QString* error) {
  // Xvfb picks a free display itself and writes its number once it accepts clients.
  process_.start(QStringLiteral("Xvfb"),
                 {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                  QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("640x480x24")});
  if (process_.waitForStarted(10000)) {
    // Waits for a complete line, so a number is not read half written. The loop ends when Xvfb
    // exits or stays silent for ten seconds, and the empty line then leads to the error below.
    while (!process_.canReadLine() && process_.waitForReadyRead(10000)) {
    }
    const QByteArray number = process_.readLine().trimmed();
    if (!number.isEmpty()) {
      // "99" becomes ":99", the form that XClient takes.
      display_ = ":" + number;
      return true;
    }
  }
  if (error) *error = QStringLiteral("could not start a second Xvfb: %1").arg(process_.errorString());
  return false;
}

void PrivateXServer::kill() {
  // A test may have killed the server already, and the destructor calls this again.
  if (process_.state() == QProcess::NotRunning) return;
  process_.kill();
  process_.waitForFinished(5000);
}

}  // namespace lumora::test
