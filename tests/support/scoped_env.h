/*
 * Remembers a variable's former state and restores it on destruction, so nested guards on one name
 * must end in reverse order.
 */
#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace lumora::test {

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const QByteArray& value) : name_(name), had_(qEnvironmentVariableIsSet(name)) {
    old_ = qgetenv(name);
    qputenv(name, value);
  }
  ~ScopedEnv() {
    // An unset variable and an empty one both read back as empty bytes; only the flag tells them
    // apart.
    if (had_) {
      qputenv(name_, old_);
    } else {
      qunsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Not copied: the string must outlive the guard.
  const char* name_;
  bool had_;
  QByteArray old_;
};

}  // namespace lumora::test
