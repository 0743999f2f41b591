#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <cstdint>

struct xcb_connection_t;

namespace lumora::test {

// Runs xdotool; true when it exits with 0.
bool xdotool(const QStringList& args);

// Another X client: a connection of its own to an X server (the test's by
// default), for grabbing keys and changing the keyboard mapping as other
// programs do.
class XClient {
 public:
  explicit XClient(const QByteArray& display = {});
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  bool connected() const;
  // Grabs a combination on the root window with every mix of Caps Lock and
  // Num Lock (Mod2); false, holding none of them, when another client holds
  // any of them.
  bool grab(std::uint32_t keysym, std::uint16_t modifiers);
  void ungrab_all();
  // The pressed modifier and lock bits of the core keyboard.
  std::uint16_t modifier_state();
  // The first keycode that carries no keysym at all, or 0.
  std::uint8_t free_keycode();
  // Gives a keycode a single keysym (0 clears it).
  bool set_keysym(std::uint8_t keycode, std::uint32_t keysym);

 private:
  std::uint8_t keycode_of(std::uint32_t keysym);
  xcb_connection_t* conn_ = nullptr;
  std::uint32_t root_ = 0;
};

// Another application holding the keyboard focus: an xmessage window,
// activated through the window manager.
class FocusHolder {
 public:
  FocusHolder();
  ~FocusHolder();
  // Starts it and waits until it is the active window.
  bool start(QString* error = nullptr);
  QString window_id() const { return window_; }

 private:
  QProcess process_;
  QString window_;
};

// A second X server of its own (Xvfb), which a test may stop at any moment.
class PrivateXServer {
 public:
  PrivateXServer() = default;
  ~PrivateXServer();
  bool start(QString* error = nullptr);
  void kill();
  QByteArray display() const { return display_; }

 private:
  QProcess process_;
  QByteArray display_;
};

}  // namespace lumora::test
