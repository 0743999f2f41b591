// The long listening run: for N minutes (default 30) spoken sentences with
// pauses between them play into the null sink while the main window listens
// to the system audio, against the stand-in service. Reports the utterances
// played, the segments dispatched and the segments that reached the service,
// PSS at launch, after each clear of the chat and at the end, and the
// interface thread's longest stall.
// Not part of CI or of the default benchmark run: scripts/bench --long [MINUTES].
// Run inside tests/support/test-env (X server, Secret Service, PulseAudio).
#include "bench_support.h"
#include "modules/audio/transcriber.h"
#include "modules/core/directory_setup.h"
#include "modules/core/settings_keys.h"
#include "modules/core/settings_store.h"
#include "modules/service/api_client.h"
#include "modules/service/credentials.h"
#include "modules/window/main_window.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

using namespace lumora;
using bench::pss_kb;

namespace {

// One clause each: no pause inside long enough to end a segment early.
const char* const SENTENCES[] = {
    "Tell me about a project you are proud of",
    "How would you design a rate limiter for a public interface",
    "What happens when you type an address into a browser",
    "Why do you want to work for this company",
    "Describe a time you disagreed with your manager and what you did about it",
    "How do you keep a large code base healthy over many years",
    "What is the difference between a process and a thread",
    "Walk me through the last incident you handled in production",
    "Which trade offs did you make in your most recent design",
    "Where do you see yourself in five years",
    "How would you test a feature that depends on the network",
    "What would your previous team say about working with you",
};

bool run(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  return p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const double minutes = argc > 1 ? QString::fromLocal8Bit(argv[1]).toDouble() : 30.0;
  const double cycle_minutes = argc > 2 ? QString::fromLocal8Bit(argv[2]).toDouble() : 5.0;
  if (!(minutes > 0) || !(cycle_minutes > 0)) {
    std::fprintf(stderr, "usage: lumora-long-listen [MINUTES [MINUTES_BETWEEN_CLEARS]]\n");
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("LUMORA_TEST_ENV")) {
    std::fprintf(stderr, "lumora-long-listen: run it inside tests/support/test-env\n");
    return 2;
  }

  QTemporaryDir home;
  qputenv("LUMORA_HOME", QFile::encodeName(home.path()));
  init_paths();
  ensure_all_directories();

  // The stand-in service, its request log on standard error.
  QProcess service;
  service.setProcessChannelMode(QProcess::SeparateChannels);
  service.start(QStringLiteral(LUMORA_BENCH_BINARY_DIR "/tools/devserver/lumora-devserver"),
                {QStringLiteral("--port"), QStringLiteral("0")});
  if (!service.waitForStarted(10000) || !service.waitForReadyRead(10000)) {
    std::fprintf(stderr, "lumora-long-listen: the stand-in service did not start\n");
    return 1;
  }
  const int port = QString::fromUtf8(service.readLine()).trimmed().toInt();
  std::atomic<int> received{0};
  QByteArray service_log;
  QObject::connect(&service, &QProcess::readyReadStandardError, [&] {
    service_log += service.readAllStandardError();
    qsizetype line_end;
    while ((line_end = service_log.indexOf('\n')) >= 0) {
      if (service_log.left(line_end).contains("POST /process_audio 200")) ++received;
      service_log.remove(0, line_end + 1);
    }
  });
  qputenv("LUMORA_SERVER_API", QStringLiteral("http://127.0.0.1:%1").arg(port).toUtf8());

  // The utterances, made once.
  QStringList clips;
  for (size_t i = 0; i < std::size(SENTENCES); ++i) {
    const QString path = QDir(home.path()).filePath(QStringLiteral("clip%1.wav").arg(i));
    if (!run(QStringLiteral("espeak-ng"), {QStringLiteral("-s"), QStringLiteral("155"), QStringLiteral("-w"), path,
                                           QString::fromUtf8(SENTENCES[i])})) {
      std::fprintf(stderr, "lumora-long-listen: espeak-ng failed\n");
      return 1;
    }
    clips << path;
  }

  {
    SettingsStore settings;
    settings.set(keys::SPEAKER_ENABLED, true);
    settings.set(keys::MIC_ENABLED, false);
  }
  if (!save_credentials(QStringLiteral("long-run"), QStringLiteral("long-run-token-0123456789"))) {
    std::fprintf(stderr, "lumora-long-listen: cannot store credentials\n");
    return 1;
  }

  auto window = std::make_unique<MainWindow>();
  window->show();
  QElapsedTimer wait;
  wait.start();
  while (!window->client()->session_id() && wait.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  if (!window->client()->session_id() || !window->transcriber()->start()) {
    std::fprintf(stderr, "lumora-long-listen: no session or no system-audio capture\n");
    return 1;
  }
  int dispatched = 0;
  int answered = 0;
  int errors = 0;
  QObject::connect(window->transcriber(), &Transcriber::segment_started, [&] { ++dispatched; });
  QObject::connect(window->transcriber(), &Transcriber::transcription_received, [&] { ++answered; });
  QObject::connect(window->transcriber(), &Transcriber::error, [&](int id, const QString& text) {
    ++errors;
    std::fprintf(stderr, "segment %d: %s\n", id, qPrintable(text));
  });

  // The interface thread's stalls: how late a 10 ms timer fires.
  QElapsedTimer tick_clock;
  qint64 longest_stall_ms = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    longest_stall_ms = std::max(longest_stall_ms, tick_clock.restart() - 10);
  });

  // Figures at launch, once the session has started and before any speech.
  QElapsedTimer settle;
  settle.start();
  while (settle.elapsed() < 3000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  const long pss_launch = pss_kb();
  const QMap<QString, long> maps_launch = bench::pss_by_mapping();
  tick_clock.start();
  ticker.start(10);

  // Speech with pauses, on a thread of its own as a meeting would go on.
  std::atomic<bool> stop{false};
  std::atomic<int> played{0};
  std::thread player([&] {
    std::mt19937 random(12345);
    std::uniform_int_distribution<size_t> pick(0, static_cast<size_t>(clips.size() - 1));
    std::uniform_int_distribution<int> pause_ms(1500, 4000);
    while (!stop) {
      const QString clip = clips.at(static_cast<qsizetype>(pick(random)));
      const std::string command = "paplay --device=lumora_null '" + clip.toStdString() + "'";
      if (std::system(command.c_str()) == 0) ++played;
      for (int waited = 0, pause = pause_ms(random); waited < pause && !stop; waited += 100)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  // The chat keeps every bubble until the user clears it; it is cleared every
  // cycle here, and the figures are read once the cleared bubbles are gone and
  // freed memory is handed back, so they show what else the run keeps. The
  // first cycle is the warm-up: it touches the fonts, glyph caches, TLS state
  // and allocator pools that any first answer needs; the starting figures are
  // read after it, and every later cycle is compared with them.
  struct Sample {
    double minute = 0;
    long pss = -1;
    bench::Heap heap;
  };
  QList<Sample> after_clear;
  long pss_start = -1;
  QMap<QString, long> maps_start;
  bench::Heap heap_start;
  QElapsedTimer clock;
  clock.start();
  QTimer clear;
  QObject::connect(&clear, &QTimer::timeout, [&] {
    window->clear_chat();
    QTimer::singleShot(2 * MainWindow::RELEASE_MEMORY_DELAY_MS + 500, &app, [&] {
      after_clear.append({double(clock.elapsed()) / 60000.0, pss_kb(), bench::heap()});
      if (pss_start < 0) {
        pss_start = after_clear.last().pss;
        maps_start = bench::pss_by_mapping();
        heap_start = after_clear.last().heap;
      }
    });
  });
  clear.start(static_cast<int>(cycle_minutes * 60 * 1000));
  QTimer progress;
  long pss_peak = pss_launch;
  QObject::connect(&progress, &QTimer::timeout, [&] {
    const long pss = pss_kb();
    pss_peak = std::max(pss_peak, pss);
    std::printf("%5.1f min: played %d, dispatched %d, reached the service %d, answered %d, PSS %ld kB, "
                "longest stall %lld ms\n",
                double(clock.elapsed()) / 60000.0, played.load(), dispatched, received.load(), answered, pss,
                static_cast<long long>(longest_stall_ms));
    std::fflush(stdout);
  });
  progress.start(60 * 1000);

  QTimer::singleShot(static_cast<int>(minutes * 60 * 1000), &app, [&] {
    stop = true;
    // The last utterance ends and its segment is sent.
    QTimer::singleShot(8000, &app, &QCoreApplication::quit);
  });
  app.exec();
  player.join();
  ticker.stop();
  const long pss_end_with_chat = pss_kb();
  window->transcriber()->stop();
  QElapsedTimer drain;
  drain.start();
  while (drain.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  window->clear_chat();
  // The cleared bubbles are deleted and their memory handed back shortly after.
  // The event loop has returned, so deferred deletions are sent by hand.
  drain.start();
  while (drain.elapsed() < 2 * MainWindow::RELEASE_MEMORY_DELAY_MS + 500) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  const long pss_end = pss_kb();
  const QMap<QString, long> maps_end = bench::pss_by_mapping();
  const bench::Heap heap_end = bench::heap();

  std::printf("\nlong listening run, %.1f minutes\n", double(clock.elapsed()) / 60000.0);
  std::printf("  utterances played          %d\n", played.load());
  std::printf("  segments dispatched        %d\n", dispatched);
  std::printf("  segments reached service   %d\n", received.load());
  std::printf("  transcriptions received    %d (errors %d)\n", answered, errors);
  std::printf("  PSS at launch              %ld kB (session started, before any speech)\n", pss_launch);
  std::printf("  PSS after each clear       ");
  for (const Sample& c : after_clear) std::printf("%.0f min %ld kB; ", c.minute, c.pss);
  std::printf("end %ld kB\n", pss_end);
  std::printf("  PSS end                    %ld kB, %ld kB before the last clear; %+.1f %% from launch\n", pss_end,
              pss_end_with_chat, 100.0 * double(pss_end - pss_launch) / double(pss_launch));
  if (pss_start > 0) {
    const double change = 100.0 * double(pss_end - pss_start) / double(pss_start);
    std::printf("  PSS start (after warm-up)  %ld kB; end %+.1f %% from there (budget 10 %%) %s\n", pss_start, change,
                std::abs(change) <= 10.0 ? "ok" : "OVER BUDGET");
    std::printf("  heap in use / free inside  %.1f / %.1f MB at the start, %.1f / %.1f MB at the end\n",
                heap_start.in_use_mb, heap_start.free_mb, heap_end.in_use_mb, heap_end.free_mb);
    std::printf("  PSS change by mapping, start to end:\n%s", qPrintable(bench::pss_changes(maps_start, maps_end)));
  } else {
    std::printf("  no starting figure: the run ended within its first cycle of %.1f minutes\n", cycle_minutes);
  }
  std::printf("  PSS peak (minute samples)  %ld kB\n", pss_peak);
  std::printf("  PSS change by mapping, launch to end:\n%s", qPrintable(bench::pss_changes(maps_launch, maps_end)));
  std::printf("  longest interface stall    %lld ms\n", static_cast<long long>(longest_stall_ms));
  window.reset();
  clear_credentials();
  service.terminate();
  service.waitForFinished(5000);
  return 0;
}
