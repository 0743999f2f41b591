/*
 * Launches a binary in the inherited environment with two variables overridden, then blocks until
 * the process has started, failed to start or outlasted QProcess's default wait.
 */
#include "support/app_process.h"

namespace lumora::test {

bool start_app(QProcess& app, const QString& binary, const QString& data_home, const QString& cwd) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("LUMORA_HOME"), data_home);
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  app.setProcessEnvironment(env);
  app.setWorkingDirectory(cwd);
  app.start(binary);
  return app.waitForStarted();
}

}  // namespace lumora::test
