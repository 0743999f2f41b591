#pragma once

#include <QImage>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace lumora::test {

// A Wayland desktop of its own: weston's headless backend with XWayland,
// started as a child process on the test environment's runtime folder.
class WestonSession {
 public:
  WestonSession() = default;
  ~WestonSession();
  WestonSession(const WestonSession&) = delete;
  WestonSession& operator=(const WestonSession&) = delete;

  // Starts it and waits until its X server answers; false with a reason.
  bool start(QString* error = nullptr);
  void stop();

  QString wayland_display() const { return socket_; }
  QString x_display() const { return x_display_; }
  // What weston wrote to its log so far.
  QString log() const;

  // What the compositor shows, taken with weston's own screenshooter (it sees
  // the windows where weston put them, which X cannot tell); null on failure.
  QImage screenshot(QString* error = nullptr) const;

  // The environment of a program started in this session: no platform chosen
  // by the user, both displays set.
  QProcessEnvironment environment() const;

 private:
  QTemporaryDir dir_;
  QProcess process_;
  QString socket_;
  QString x_display_;
};

}  // namespace lumora::test
