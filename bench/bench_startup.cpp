// Start to the first painted main window, and memory (PSS) once idle, beside a
// minimal Qt window of the same size started the same way. Run under an X server.
#include "bench_support.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QWidget>

#include <cstdio>

namespace {

// Times two programs from process start to a marker on standard output, then reads their PSS after
// an idle spell. The binary serves as its own peer: main starts it again with --minimal, so both
// windows go through the same measure call. Runs of the two alternate, and main keeps the fastest
// paint and the largest PSS of each. The budgets are only printed; the exit status is 1 only when
// a program never showed its marker.
constexpr int RUNS = 5;

// The minimal peer: a plain window of the main window's size that says when it painted.
class MinimalWindow : public QWidget {
 protected:
  void paintEvent(QPaintEvent*) override {
    if (!reported_) {
      reported_ = true;
      std::printf("first paint\n");
      // Standard output is a pipe here and so fully buffered; without the flush the marker would
      // not reach measure while the window stays open.
      std::fflush(stdout);
    }
  }

 private:
  bool reported_ = false;
};

int run_minimal(int argc, char** argv) {
  QApplication app(argc, argv);
  MinimalWindow w;
  w.resize(620, 760);
  w.show();
  return QApplication::exec();
}

struct Sample {
  // Stays -1 when the marker is not seen, which main skips.
  double first_paint_ms = -1;
  long pss_kb = -1;
  QMap<QString, long> maps;
};

Sample measure(const QString& program, const QStringList& args, const QByteArray& marker) {
  QTemporaryDir home;
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("LUMORA_HOME"), home.path());
  env.insert(QStringLiteral("LUMORA_SERVER_API"), QStringLiteral("http://127.0.0.1:9"));
  p.setProcessEnvironment(env);
  p.setProcessChannelMode(QProcess::SeparateChannels);
  QElapsedTimer clock;
  clock.start();
  p.start(program, args);
  Sample s;
  QByteArray out;
  // The wait returns as soon as output arrives, so 50 ms bounds the polling, not the precision of
  // the figure.
  while (clock.elapsed() < 20000 && p.state() != QProcess::NotRunning) {
    p.waitForReadyRead(50);
    // Output accumulates, so a marker split over two reads is still found.
    out += p.readAllStandardOutput();
    if (out.contains(marker)) {
      s.first_paint_ms = double(clock.nsecsElapsed()) / 1e6;
      break;
    }
  }
  // Idle for a while, as after a real start.
  QElapsedTimer idle;
  idle.start();
  while (idle.elapsed() < 1500) p.waitForReadyRead(50);
  s.pss_kb = lumora::bench::pss_kb(p.processId());
  s.maps = lumora::bench::pss_by_mapping(p.processId());
  p.kill();
  p.waitForFinished(5000);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // Decided before the QCoreApplication below exists, since run_minimal creates its own
  // QApplication and a process may hold only one.
  if (argc > 1 && QByteArray(argv[1]) == "--minimal") return run_minimal(argc, argv);
  QCoreApplication app(argc, argv);
  const QString lumora = QStringLiteral(LUMORA_BENCH_BINARY_DIR "/lumora");
  const QString self = QCoreApplication::applicationFilePath();

  double best_app = 1e9, best_min = 1e9;
  long pss_app = -1, pss_min = -1;
  QMap<QString, long> maps_app, maps_min;
  for (int i = 0; i < RUNS; ++i) {
    const Sample m = measure(self, {QStringLiteral("--minimal")}, "first paint");
    const Sample a = measure(lumora, {}, "First paint");
    if (m.first_paint_ms > 0) best_min = std::min(best_min, m.first_paint_ms);
    if (a.first_paint_ms > 0) best_app = std::min(best_app, a.first_paint_ms);
    // The map is taken from the same run as the total, so the breakdown printed at the end adds up
    // to that reading.
    if (m.pss_kb > pss_min) {
      pss_min = m.pss_kb;
      maps_min = m.maps;
    }
    if (a.pss_kb > pss_app) {
      pss_app = a.pss_kb;
      maps_app = a.maps;
    }
  }
  // An untouched 1e9 means no run saw the marker.
  if (best_app >= 1e9 || best_min >= 1e9) {
    std::printf("start to first paint: %s never painted a window (%s)\n",
                best_app >= 1e9 ? "lumora" : "the minimal window", qPrintable(best_app >= 1e9 ? lumora : self));
    return 1;
  }
  std::printf("start to first paint: lumora %.1f ms, minimal Qt window %.1f ms, ratio %.2f (budget 2.00)\n", best_app,
              best_min, best_app / best_min);
  std::printf("idle PSS: lumora %.1f MB, minimal Qt window %.1f MB, ratio %.2f (budget 2.00)\n", pss_app / 1024.0,
              pss_min / 1024.0, double(pss_app) / double(pss_min));
  // The minimal window is the "before" side: 1500 kB there against 4000 kB in lumora prints as
  // 2500.
  std::printf("  where lumora's idle PSS goes beyond the minimal window's (kB, mapping):\n%s",
              qPrintable(lumora::bench::pss_changes(maps_min, maps_app, 16)));
  return 0;
}
