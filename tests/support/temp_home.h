#pragma once

#include <QString>
#include <QTemporaryDir>

#include <optional>

namespace lumora::test {

// A throwaway data home: sets LUMORA_HOME to a fresh folder and re-resolves
// the paths; the previous value comes back when it goes out of scope.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  QString path() const { return dir_.path(); }
  QString file(const QString& relative) const { return dir_.filePath(relative); }

 private:
  QTemporaryDir dir_;
  std::optional<QByteArray> previous_;
};

// Reads a whole file; empty when it cannot be read.
QByteArray read_file(const QString& path);
// Writes a whole file, creating its folder.
bool write_file(const QString& path, const QByteArray& bytes);

// True inside the test environment that scripts/test starts.
bool in_test_env();

}  // namespace lumora::test
