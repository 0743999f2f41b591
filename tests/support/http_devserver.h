#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

namespace lumora::test {

// lumora-devserver run as a child process on a free loopback port.
class DevServerProcess {
 public:
  explicit DevServerProcess(QStringList extra_args = {});
  ~DevServerProcess();
  DevServerProcess(const DevServerProcess&) = delete;
  DevServerProcess& operator=(const DevServerProcess&) = delete;

  // Starts it and reads the port it prints; false with a reason when that fails
  // (a missing executable is a failure, never a skip).
  bool start(QString* error = nullptr);
  // Sends SIGTERM and waits for the exit; returns the exit code (-1: did not exit).
  int stop(int wait_ms = 5000);

  int port() const { return port_; }
  QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }
  QProcess& process() { return process_; }

  static QString executable();

 private:
  QStringList args_;
  QProcess process_;
  int port_ = 0;
};

}  // namespace lumora::test
