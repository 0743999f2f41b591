// End of speech to the first answer piece on screen: a segment handed to the
// transcriber the way the segmenter hands it over (from the capture thread),
// posted to the stand-in service answering with no delay, its reply split,
// the first answer piece appended to a chat bubble and painted. Beside it, in
// the same run, the floor: a bare libcurl post of the same WAV to the same
// server on a reused connection, timed to the first body byte.
#include "bench_support.h"
#include "modules/audio/segmenter.h"
#include "modules/audio/transcriber.h"
#include "modules/chat/chat_view.h"
#include "modules/chat/reply_segments.h"
#include "modules/core/directory_setup.h"
#include "modules/core/settings_store.h"
#include "modules/look/theme.h"
#include "modules/service/api_client.h"
#include "platform/scheduling.h"

#include <curl/curl.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using namespace lumora;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int WARMUP = 20;
constexpr int ROUNDS = 5;
constexpr int PER_ROUND = 40;
constexpr double BUDGET_RATIO = 2.0;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

double p90(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() * 9 / 10];
}

// Two seconds of a voiced tone: what a short spoken question weighs.
QByteArray speech_wav() {
  std::vector<float> samples(SAMPLE_RATE * 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 180.0 * double(i) / SAMPLE_RATE));
  }
  return to_wav_bytes(samples);
}

// A capture thread lives as long as listening does: every segment of the run
// is handed over from the same one, as the segmenter's are. A thread of its
// own per segment would also time what a new thread sets up on its first
// request, such as the TLS library's random generator for the form boundary.
class CaptureThread {
 public:
  CaptureThread() : thread_([this] { loop(); }) {}
  ~CaptureThread() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  // Runs `job` on the capture thread and returns once it has.
  void run(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    job_ = std::move(job);
    wake_.notify_all();
    wake_.wait(lock, [&] { return !job_; });
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return quit_ || job_; });
      if (quit_) return;
      job_();
      job_ = nullptr;
      wake_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::function<void()> job_;
  bool quit_ = false;
  std::thread thread_;
};

// The first paint of any prose piece after `armed` is set ends a measurement.
class PaintWatch : public QObject {
 public:
  bool armed = false;
  Clock::time_point painted;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (armed && event->type() == QEvent::Paint && qobject_cast<MarkdownPiece*>(watched)) {
      painted = Clock::now();
      armed = false;
    }
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir home;
  bench::use_private_home(home);
  // The interface thread asks for prompt wake-ups, as the program's does once its window is up.
  platform::ask_for_prompt_wakeups();
  QApplication app(argc, argv);
  app.setStyleSheet(app_stylesheet(QStringLiteral("dark"), 0.92));

  QProcess service;
  service.start(QStringLiteral(LUMORA_BENCH_BINARY_DIR "/tools/devserver/lumora-devserver"),
                {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--delay-ms"), QStringLiteral("0"),
                 QStringLiteral("--quiet")});
  if (!service.waitForStarted(10000) || !service.waitForReadyRead(10000)) {
    std::fprintf(stderr, "bench_speech_first_piece: the stand-in service did not start\n");
    return 1;
  }
  const QString base = QStringLiteral("http://127.0.0.1:%1").arg(QString::fromUtf8(service.readLine()).trimmed());

  LumoraClient client(base);
  client.set_credentials(QStringLiteral("bench"), QStringLiteral("bench-token"));
  if (!client.start_session()) {
    std::fprintf(stderr, "bench_speech_first_piece: cannot open a session\n");
    return 1;
  }
  SettingsStore settings;
  Transcriber transcriber(client, settings);

  ChatView view(QStringLiteral("dark"), nullptr, 0.92);
  // As in the main window, which paints this colour behind the chat.
  view.set_backdrop(surface_color(QStringLiteral("dark"), 0.92));
  view.resize(620, 700);
  view.show();
  PaintWatch watch;
  app.installEventFilter(&watch);

  const QByteArray wav = speech_wav();
  CaptureThread capture;

  // One spoken question: the capture thread hands the segment over, the answer
  // streams into a fresh bubble; returns the milliseconds to its first paint.
  BubblePtr bubble;
  bool chunk_seen = false;
  Clock::time_point first_chunk;
  std::vector<double> arrival_ms;
  int answering = -1;
  bool done = false;
  QObject::connect(&transcriber, &Transcriber::tip_chunk, &view, [&](int id, const QString& text) {
    if (id != answering || !bubble) return;
    if (!chunk_seen) {
      chunk_seen = true;
      first_chunk = Clock::now();
    }
    view.append_text(bubble, text);
  });
  // When the first answer piece leaves the thread reading the reply.
  std::atomic<bool> left_seen{false};
  Clock::time_point left_at;
  std::vector<double> left_ms;
  QObject::connect(
      &transcriber, &Transcriber::tip_chunk, &transcriber,
      [&](int, const QString&) {
        if (!left_seen.exchange(true)) left_at = Clock::now();
      },
      Qt::DirectConnection);
  QObject::connect(&transcriber, &Transcriber::tip_complete, &view, [&](int id) {
    if (id == answering) done = true;
  });
  QObject::connect(&transcriber, &Transcriber::segment_started, &view, [&](int id, const QString&) { answering = id; });
  const auto speech_once = [&]() -> double {
    view.clear();
    bubble = view.add_bubble(QStringLiteral("Lumora"), QString(), {.on_cancel = [] {}, .streaming = true});
    QApplication::processEvents();
    // The last answer's widgets go before the clock starts, not during it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
    done = false;
    left_seen = false;
    chunk_seen = false;
    watch.armed = true;
    Clock::time_point ended;
    capture.run([&] {
      ended = Clock::now();
      transcriber.on_segment(wav, QStringLiteral("speaker"));
    });
    QElapsedTimer guard;
    guard.start();
    while ((watch.armed || !done) && guard.elapsed() < 10000)
      QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (watch.armed) return -1;
    view.finalize(bubble);
    arrival_ms.push_back(ms_between(ended, first_chunk));
    left_ms.push_back(ms_between(ended, left_at));
    return ms_between(ended, watch.painted);
  };

  CURL* bare = curl_easy_init();
  const std::string url = base.toStdString() + "/process_audio?is_audio=true&source=speaker";
  const std::string session_header = "x-session-id: " + client.session_id().value_or(QString()).toStdString();
  curl_slist* headers = curl_slist_append(nullptr, session_header.c_str());
  headers = curl_slist_append(headers, "Expect:");
  curl_mime* form = curl_mime_init(bare);
  curl_mimepart* part = curl_mime_addpart(form);
  curl_mime_name(part, "audio_file");
  curl_mime_filename(part, "audio.wav");
  curl_mime_type(part, "audio/wav");
  curl_mime_data(part, wav.constData(), static_cast<size_t>(wav.size()));
  curl_easy_setopt(bare, CURLOPT_URL, url.c_str());
  curl_easy_setopt(bare, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(bare, CURLOPT_MIMEPOST, form);
  curl_easy_setopt(bare, CURLOPT_TCP_NODELAY, 1L);
  const auto bare_once = [&] { return bench::first_body_byte_ms(bare); };

  for (int i = 0; i < WARMUP; ++i) {
    speech_once();
    bare_once();
  }
  // Rounds alternate so that drift on the shared machine hits both alike.
  std::vector<double> speech_ms, bare_ms;
  int failed = 0;
  for (int r = 0; r < ROUNDS; ++r) {
    for (int i = 0; i < PER_ROUND; ++i) {
      const double ms = speech_once();
      if (ms < 0) {
        ++failed;
      } else {
        speech_ms.push_back(ms);
      }
    }
    for (int i = 0; i < PER_ROUND; ++i) bare_ms.push_back(bare_once());
  }
  const double s = median(speech_ms);
  const double b = median(bare_ms);
  std::printf("end of speech to the first answer piece on screen, stand-in service with no delay (%d segments)\n",
              ROUNDS * PER_ROUND);
  std::printf("  segment to painted answer : median %.3f ms, p90 %.3f ms%s\n", s, p90(speech_ms),
              failed ? qPrintable(QStringLiteral(" (%1 never painted)").arg(failed)) : "");
  std::printf("  of which to the first piece leaving the reading thread: median %.3f ms\n", median(left_ms));
  std::printf("  and to it reaching the interface thread: median %.3f ms\n", median(arrival_ms));
  std::printf("  floor: bare libcurl post  : median %.3f ms, p90 %.3f ms (same WAV, %lld bytes, first body byte)\n", b,
              p90(bare_ms), static_cast<long long>(wav.size()));
  std::printf("  ratio (median)            : %.2f  (budget <= %.2f) %s\n", s / b, BUDGET_RATIO,
              s / b <= BUDGET_RATIO && !failed ? "ok" : "OVER BUDGET");

  curl_mime_free(form);
  curl_slist_free_all(headers);
  curl_easy_cleanup(bare);
  service.kill();
  service.waitForFinished(5000);
  return 0;
}
