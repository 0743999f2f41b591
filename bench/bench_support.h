#pragma once
// What the benchmarks share.

#include "modules/core/directory_setup.h"

#include <curl/curl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <QByteArray>
#include <QFile>
#include <QMap>
#include <QString>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdlib>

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

// The allocator's view: bytes handed out and bytes free inside the heap. What
// a clear leaves above the empty chat is either still in use (caches) or free
// space the allocator cannot give back (holes between live blocks).
struct Heap {
  double in_use_mb = 0;
  double free_mb = 0;
};

inline Heap heap() {
#if defined(__GLIBC__)
  const struct mallinfo2 m = mallinfo2();
  return {double(m.uordblks) / 1048576.0, double(m.fordblks) / 1048576.0};
#else
  return {};
#endif
}

// PSS in kB of this process (pid 0) or another per kind of mapping: "[heap]", "[stack]", each
// file by name, and every other anonymous mapping (thread arenas and stacks,
// Qt's and the allocator's large blocks) together as "[anon]".
inline QMap<QString, long> pss_by_mapping(qint64 pid = 0) {
  QMap<QString, long> out;
  QFile f(pid ? QStringLiteral("/proc/%1/smaps").arg(pid) : QStringLiteral("/proc/self/smaps"));
  if (!f.open(QIODevice::ReadOnly)) return out;
  QString current;
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (line.isEmpty()) continue;
    if (line.startsWith("Pss:")) {
      out[current] += line.mid(4).trimmed().split(' ').first().toLong();
      continue;
    }
    // A mapping's header: address range, permissions, offset, device, inode[, name].
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.size() >= 5 && fields[0].contains('-') && !fields[0].endsWith(':')) {
      current = fields.size() >= 6 ? QString::fromUtf8(fields.mid(5).join(' ')) : QStringLiteral("[anon]");
      if (current.startsWith(QLatin1String("[stack:"))) current = QStringLiteral("[anon]");
    }
  }
  return out;
}

// The mappings whose PSS changed most between two readings, largest first.
inline QString pss_changes(const QMap<QString, long>& before, const QMap<QString, long>& after, int top = 8) {
  QList<std::pair<long, QString>> changes;
  QMap<QString, long> all = before;
  for (auto it = after.begin(); it != after.end(); ++it) all[it.key()];
  for (auto it = all.begin(); it != all.end(); ++it) {
    const long d = after.value(it.key()) - before.value(it.key());
    if (d != 0) changes.append({d, it.key()});
  }
  std::sort(changes.begin(), changes.end(), [](const auto& a, const auto& b) { return std::abs(a.first) > std::abs(b.first); });
  QString out;
  for (qsizetype i = 0; i < std::min<qsizetype>(top, changes.size()); ++i) {
    out += QStringLiteral("    %1 kB  %2 (%3 -> %4 kB)\n")
               .arg(changes[i].first, 7)
               .arg(changes[i].second)
               .arg(before.value(changes[i].second))
               .arg(after.value(changes[i].second));
  }
  return out;
}

// Performs the request `handle` is set up for; milliseconds to the first body
// byte, or a negative figure when none came. The floor of the latency benchmarks.
inline double first_body_byte_ms(CURL* handle) {
  struct FirstByte {
    std::chrono::steady_clock::time_point start;
    double ms = -1;
  } fb;
  const auto on_write = +[](char*, size_t size, size_t n, void* p) {
    auto* seen = static_cast<FirstByte*>(p);
    if (seen->ms < 0) {
      seen->ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - seen->start).count();
    }
    return size * n;
  };
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &fb);
  fb.start = std::chrono::steady_clock::now();
  curl_easy_perform(handle);
  return fb.ms;
}

}  // namespace lumora::bench
