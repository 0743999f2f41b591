/*
 * Redirects LUMORA_HOME to a temporary folder for the life of an object, and reads and writes
 * whole files. Construction and destruction both change the variable before init_paths, so the
 * paths follow the new value.
 */
#include "support/temp_home.h"

#include "modules/core/directory_setup.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace lumora::test {

TempHome::TempHome() {
  // An empty previous_ means the variable was unset, which differs from set but empty.
  if (qEnvironmentVariableIsSet("LUMORA_HOME")) previous_ = qgetenv("LUMORA_HOME");
  qputenv("LUMORA_HOME", QFile::encodeName(dir_.path()));
  init_paths();
}

TempHome::~TempHome() {
  if (previous_) {
    qputenv("LUMORA_HOME", *previous_);
  } else {
    qunsetenv("LUMORA_HOME");
  }
  init_paths();
}

QByteArray read_file(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

bool write_file(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  return f.write(bytes) == bytes.size();
}

bool in_test_env() { return qEnvironmentVariableIsSet("LUMORA_TEST_ENV"); }

}  // namespace lumora::test
