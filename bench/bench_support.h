#pragma once
// What the benchmarks share.

#include "modules/core/directory_setup.h"

#include <curl/curl.h>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <chrono>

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
