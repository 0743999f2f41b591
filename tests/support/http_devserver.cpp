/*
 * Runs the dev server as a child process for a test and learns its port from the first line on its
 * standard output. start() has to succeed before port() and url() mean anything. The destructor
 * goes through stop(), so the child ends with the object.
 */
#include "support/http_devserver.h"

#include <QFileInfo>

namespace lumora::test {

DevServerProcess::DevServerProcess(QStringList extra_args) : args_(std::move(extra_args)) {
  process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
}

DevServerProcess::~DevServerProcess() { stop(); }

QString DevServerProcess::executable() {
  return QStringLiteral(LUMORA_TEST_BINARY_DIR "/tools/devserver/lumora-devserver");
}

bool DevServerProcess::start(QString* error) {
  const auto fail = [&](const QString& why) {
    if (error) *error = why;
    return false;
  };
  if (!QFileInfo(executable()).isExecutable()) return fail(executable() + QStringLiteral(" is not built"));
  process_.start(executable(),
                 QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--quiet")} + args_);
  if (!process_.waitForStarted(10000)) return fail(QStringLiteral("cannot start: ") + process_.errorString());
  // A read may bring only part of a line, so this loops until a whole one is buffered; the 10
  // seconds apply to each wait.
  while (!process_.canReadLine()) {
    if (!process_.waitForReadyRead(10000)) return fail(QStringLiteral("no port printed"));
  }
  bool ok = false;
  port_ = QString::fromUtf8(process_.readLine()).trimmed().toInt(&ok);
  if (!ok || port_ <= 0) return fail(QStringLiteral("bad port line"));
  return true;
}

int DevServerProcess::stop(int wait_ms) {
  if (process_.state() == QProcess::NotRunning) return process_.exitCode();
  process_.terminate();
  // A child that outlasts the wait is killed, and counts as -1, like a crash.
  if (!process_.waitForFinished(wait_ms)) {
    process_.kill();
    process_.waitForFinished(wait_ms);
    return -1;
  }
  return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
}

}  // namespace lumora::test
