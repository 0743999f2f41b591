/*
 * Runs a headless weston with XWayland as a child process and hands out the environment that
 * programs need to join it. start() writes a config, launches weston, learns the X display from
 * the log and then probes that display until it answers. environment() and screenshot() depend on
 * the socket and display names found there. The log, config and process belong to one object and
 * end with it.
 */
#include "support/weston_session.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

namespace lumora::test {

WestonSession::~WestonSession() { stop(); }

QString WestonSession::log() const {
  QFile f(dir_.filePath(QStringLiteral("weston.log")));
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

bool WestonSession::start(QString* error) {
  // Used by every failing exit: it reports the reason with the log so far and stops whatever is
  // already running.
  auto fail = [&](const QString& why) {
    if (error) *error = why + QStringLiteral("\n--- weston.log\n") + log();
    stop();
    return false;
  };
  const QString weston = QStandardPaths::findExecutable(QStringLiteral("weston"));
  if (weston.isEmpty()) return fail(QStringLiteral("weston is not installed"));
  if (!dir_.isValid()) return fail(QStringLiteral("no temporary folder"));
  // No panel, so the whole screen is the work area as on a bare X server.
  QFile ini(dir_.filePath(QStringLiteral("weston.ini")));
  // The zero idle time and disabled locking keep the screen from blanking or locking during a long
  // test.
  if (!ini.open(QIODevice::WriteOnly) ||
      ini.write("[core]\nidle-time=0\n\n[shell]\npanel-position=none\nlocking=false\n") < 0) {
    return fail(QStringLiteral("cannot write weston.ini"));
  }
  // Closing flushes the text to disk before weston reads it.
  ini.close();
  // The process id keeps test programs that run side by side in one runtime folder from claiming
  // the same socket.
  socket_ = QStringLiteral("wayland-lumora-%1").arg(QCoreApplication::applicationPid());
  process_.setProcessChannelMode(QProcess::MergedChannels);
  process_.setStandardOutputFile(QProcess::nullDevice());
  // --debug offers the screenshot protocol; the pixel renderer keeps it working headless.
  process_.start(weston, {QStringLiteral("--backend=headless-backend.so"), QStringLiteral("--use-pixman"),
                          QStringLiteral("--debug"), QStringLiteral("--xwayland"),
                          QStringLiteral("--socket=") + socket_, QStringLiteral("--width=1920"),
                          QStringLiteral("--height=1080"), QStringLiteral("--config=") + ini.fileName(),
                          QStringLiteral("--log=") + dir_.filePath(QStringLiteral("weston.log"))});
  if (!process_.waitForStarted(10000)) return fail(QStringLiteral("cannot start weston: ") + process_.errorString());

  // weston names the X display once its XWayland socket listens.
  static const QRegularExpression listening(QStringLiteral("xserver listening on display (:\\d+)"));
  // One 20-second budget covers both loops below, so a slow listen leaves less time for the
  // probes.
  QDeadlineTimer deadline(20000);
  while (x_display_.isEmpty()) {
    if (process_.state() != QProcess::Running) return fail(QStringLiteral("weston stopped"));
    if (deadline.hasExpired()) return fail(QStringLiteral("weston's XWayland never listened"));
    const QRegularExpressionMatch m = listening.match(log());
    // Keeps the colon: "xserver listening on display :1" gives ":1", ready to use as DISPLAY.
    if (m.hasMatch()) x_display_ = m.captured(1);
    // Serves as a 100 ms pause that ends early if weston exits, and lets QProcess notice that exit
    // without an event loop.
    process_.waitForFinished(100);
  }
  // The X server starts on its first client; wait until it answers.
  while (true) {
    QProcess probe;
    probe.setProcessEnvironment(environment());
    probe.start(QStringLiteral("xdpyinfo"), {});
    probe.waitForFinished(20000);
    if (probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0) break;
    // Checked after a probe, so at least one is made even when the first loop used up the time.
    if (deadline.hasExpired()) return fail(QStringLiteral("XWayland on %1 does not answer").arg(x_display_));
    QThread::msleep(200);
  }
  return true;
}

void WestonSession::stop() {
  // Makes repeated calls harmless: a failed start() has already stopped the process when the
  // destructor calls again.
  if (process_.state() == QProcess::NotRunning) return;
  process_.terminate();
  // weston gets ten seconds to shut down in order before it is killed.
  if (!process_.waitForFinished(10000)) {
    process_.kill();
    process_.waitForFinished(5000);
  }
}

QImage WestonSession::screenshot(QString* error) const {
  // The screenshooter saves into its working directory, so a fresh folder holds just this picture.
  // The folder is deleted on return, after QImage has loaded the file.
  QTemporaryDir out;
  QProcess shooter;
  shooter.setProcessEnvironment(environment());
  shooter.setWorkingDirectory(out.path());
  shooter.setProcessChannelMode(QProcess::MergedChannels);
  shooter.start(QStringLiteral("weston-screenshooter"), {});
  if (!shooter.waitForFinished(20000) || shooter.exitCode() != 0) {
    if (error) *error = QStringLiteral("weston-screenshooter failed: ") + QString::fromUtf8(shooter.readAll());
    shooter.kill();
    return {};
  }
  const QStringList shots = QDir(out.path()).entryList({QStringLiteral("*.png")}, QDir::Files);
  if (shots.isEmpty()) {
    if (error) *error = QStringLiteral("weston-screenshooter wrote no picture");
    return {};
  }
  return QImage(QDir(out.path()).filePath(shots.first()));
}

QProcessEnvironment WestonSession::environment() const {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Removed so that a Qt program picks its platform from the session, not from the setting the
  // tests run under.
  env.remove(QStringLiteral("QT_QPA_PLATFORM"));
  env.insert(QStringLiteral("WAYLAND_DISPLAY"), socket_);
  env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
  env.insert(QStringLiteral("DISPLAY"), x_display_);
  return env;
}

}  // namespace lumora::test
