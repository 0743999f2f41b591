#pragma once
// What the benchmarks share.

#include "modules/core/directory_setup.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

namespace lumora::bench {

// Draws offscreen unless a platform was chosen, and keeps its data in `home`.
inline void use_private_home(const QTemporaryDir& home) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("LUMORA_HOME", QFile::encodeName(home.path()));
  init_paths();
  ensure_all_directories();
}

// Proportional set size in kB of this process (pid 0) or another; -1 if unknown.
inline long pss_kb(qint64 pid = 0) {
  QFile f(pid ? QStringLiteral("/proc/%1/smaps_rollup").arg(pid) : QStringLiteral("/proc/self/smaps_rollup"));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (line.startsWith("Pss:")) return line.mid(4).trimmed().split(' ').first().toLong();
  }
  return -1;
}

}  // namespace lumora::bench
