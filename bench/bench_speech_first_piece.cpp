// End of speech to the first answer piece on screen: a segment handed to the
// transcriber the way the segmenter hands it over (from the capture thread),
// posted to the stand-in service answering with no delay, its reply split,
// and taken by the conversation as in the main window: the segment's bubbles
// made when it starts, its transcription shown, the first answer piece
// appended to the answer's bubble and painted; then the same below a long
// conversation. Beside it, in the same run, the floor: a bare libcurl post of
// the same WAV to the same server on a reused connection, timed to the first
// body byte. Both are timed two ways: after a pause, as in use (speech lasts
// seconds, and the program and the service wait meanwhile), and back to back.
#include "bench_support.h"
#include "modules/audio/segmenter.h"
#include "modules/audio/transcriber.h"
#include "modules/chat/chat_view.h"
#include "modules/chat/composer.h"
#include "modules/chat/reply_segments.h"
#include "modules/core/directory_setup.h"
#include "modules/core/settings_store.h"
#include "modules/look/theme.h"
#include "modules/service/api_client.h"
#include "modules/window/conversation.h"
#include "platform/scheduling.h"

#include <curl/curl.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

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

#include <unistd.h>

using namespace lumora;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int WARMUP = 20;
constexpr int ROUNDS = 5;
constexpr int PER_ROUND = 40;
// The long-chat case: this many questions asked one after another, timed over the last LONG_TIMED.
constexpr int LONG_CHAT = 200;
constexpr int LONG_TIMED = 40;
constexpr double BUDGET_RATIO = 2.0;
// The pause before a question or a floor post timed after one: longer than
// the chat's frame cadence, so that what the last question left to draw is
// drawn, and long enough for a waiting process to be asleep.
constexpr int PAUSE_MS = 30;

void wait_a_pause() {
  QEventLoop idle;
  QTimer::singleShot(PAUSE_MS, &idle, &QEventLoop::quit);
  idle.exec();
}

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

  // Hands `job` to the capture thread and returns at once: when speech ends
  // the interface thread is waiting for events, not for the capture thread.
  void post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    job_ = std::move(job);
    wake_.notify_all();
  }

  // Returns once the job handed over has run.
  void wait() {
    std::unique_lock lock(mutex_);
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

// The first paint of a prose piece that `counts` after `armed` is set ends a measurement.
class PaintWatch : public QObject {
 public:
  bool armed = false;
  std::function<bool(QWidget*)> counts;
  Clock::time_point painted;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (armed && event->type() == QEvent::Paint && qobject_cast<MarkdownPiece*>(watched) &&
        counts(static_cast<QWidget*>(watched))) {
      painted = Clock::now();
      armed = false;
    }
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The figures go where standard output went; the program's own log lines
  // (two for every answer) would bury them.
  FILE* out = fdopen(dup(STDOUT_FILENO), "w");
  if (!out || !std::freopen("/dev/null", "w", stdout)) return 1;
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

  auto client = std::make_shared<LumoraClient>(base);
  client->set_credentials(QStringLiteral("bench"), QStringLiteral("bench-token"));
  if (!client->start_session()) {
    std::fprintf(stderr, "bench_speech_first_piece: cannot open a session\n");
    return 1;
  }
  SettingsStore settings;
  Transcriber transcriber(*client, settings);

  ChatView view(QStringLiteral("dark"), nullptr, 0.92);
  // As in the main window, which paints this colour behind the chat.
  view.set_backdrop(surface_color(QStringLiteral("dark"), 0.92));
  view.resize(620, 700);
  view.show();
  Composer composer(QStringLiteral("dark"), nullptr, 0.92);
  Conversation conversation(&view, &composer, client, settings, transcriber, nullptr);

  // When a piece is handed on, and when the interface thread takes it: a
  // queued call made before the conversation's is delivered before it.
  bool chunk_seen = false;
  Clock::time_point first_chunk;
  QObject::connect(&transcriber, &Transcriber::tip_chunk, &view, [&](int, const QString&) {
    if (!chunk_seen) {
      chunk_seen = true;
      first_chunk = Clock::now();
    }
  });
  std::atomic<bool> left_seen{false};
  Clock::time_point left_at;
  QObject::connect(
      &transcriber, &Transcriber::tip_chunk, &transcriber,
      [&](int, const QString&) {
        if (!left_seen.exchange(true)) left_at = Clock::now();
      },
      Qt::DirectConnection);
  conversation.follow_transcriber();
  // Delivered after the conversation has made the segment's bubbles.
  bool started = false;
  QPointer<QWidget> answer_card;
  Clock::time_point made_at;
  QObject::connect(&transcriber, &Transcriber::segment_started, &view, [&] {
    started = true;
    made_at = Clock::now();
    const auto& voice = conversation.pending_voice();
    if (!voice.empty() && voice.back().second->ai_bubble) answer_card = voice.back().second->ai_bubble->card;
  });

  // The answer's bubble is the newest spoken question's.
  PaintWatch watch;
  watch.counts = [&answer_card](QWidget* piece) { return answer_card && answer_card->isAncestorOf(piece); };
  app.installEventFilter(&watch);

  const QByteArray wav = speech_wav();
  CaptureThread capture;

  // What one way of asking measured.
  struct Timed {
    std::vector<double> painted, made, left, arrived, floor;
    int failed = 0;
  };

  // One spoken question: the capture thread hands the segment over, the
  // conversation makes its bubbles and streams the answer into the second;
  // records the milliseconds to the answer's first paint, and to the steps on
  // the way, unless `into` is null. Asked into an empty chat unless the
  // earlier questions are to stay above it.
  bool keep_chat = false;
  const auto speech_once = [&](bool after_pause, Timed* into) {
    if (!keep_chat) view.clear();
    if (after_pause) wait_a_pause();
    // The last question's widgets go before the clock starts, not during it.
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
    // And what they leave is on screen. Back to back, the last answer's final
    // frame may still be due with the chat's next tick, and is then timed as
    // part of this question.
    QEvent settle(QEvent::UpdateRequest);
    QCoreApplication::sendEvent(&view, &settle);
    started = false;
    answer_card = nullptr;
    left_seen = false;
    chunk_seen = false;
    watch.armed = true;
    Clock::time_point ended;
    capture.post([&] {
      ended = Clock::now();
      transcriber.on_segment(wav, QStringLiteral("speaker"));
    });
    QElapsedTimer guard;
    guard.start();
    while ((watch.armed || !started || !conversation.pending_voice().empty()) && guard.elapsed() < 10000)
      QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    capture.wait();
    if (!into) return;
    if (watch.armed || !started) {
      ++into->failed;
      return;
    }
    into->painted.push_back(ms_between(ended, watch.painted));
    into->made.push_back(ms_between(ended, made_at));
    into->arrived.push_back(ms_between(ended, first_chunk));
    into->left.push_back(ms_between(ended, left_at));
  };

  CURL* bare = curl_easy_init();
  const std::string url = base.toStdString() + "/process_audio?is_audio=true&source=speaker";
  const std::string session_header = "x-session-id: " + client->session_id().value_or(QString()).toStdString();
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
  const auto bare_once = [&](bool after_pause, Timed& into) {
    if (after_pause) wait_a_pause();
    into.floor.push_back(bench::first_body_byte_ms(bare));
  };

  Timed ignored;
  for (int i = 0; i < WARMUP; ++i) {
    speech_once(i % 2, nullptr);
    bare_once(i % 2, ignored);
  }
  // Rounds alternate so that drift on the shared machine hits all alike.
  Timed paused, packed;
  for (int r = 0; r < ROUNDS; ++r) {
    for (Timed* t : {&paused, &packed}) {
      for (int i = 0; i < PER_ROUND; ++i) speech_once(t == &paused, t);
      for (int i = 0; i < PER_ROUND; ++i) bare_once(t == &paused, *t);
    }
  }
  // A long conversation above the question: what laying out and drawing the
  // chat around the new bubbles adds. The two ways take turns.
  view.clear();
  keep_chat = true;
  Timed long_paused, long_packed;
  for (int i = 0; i < LONG_CHAT; ++i) {
    const bool after_pause = i % 2;
    const bool timed = i >= LONG_CHAT - 2 * LONG_TIMED;
    speech_once(after_pause, timed ? (after_pause ? &long_paused : &long_packed) : nullptr);
  }
  const double long_bubbles = view.bubbles().size();
  keep_chat = false;
  view.clear();

  std::fprintf(
      out, "end of speech to the first answer piece on screen, stand-in service with no delay (%d segments each way)\n",
      ROUNDS * PER_ROUND);
  const auto report = [&](const QString& how, const Timed& t, const Timed& below) {
    const double s = median(t.painted);
    const double b = median(t.floor);
    std::fprintf(out, "  %s\n", qPrintable(how));
    std::fprintf(out, "    segment to painted answer : median %.3f ms, p90 %.3f ms%s\n", s, p90(t.painted),
                 t.failed ? qPrintable(QStringLiteral(" (%1 never painted)").arg(t.failed)) : "");
    std::fprintf(out, "    of which to the segment's bubbles made : median %.3f ms\n", median(t.made));
    std::fprintf(out, "    to the first piece leaving the reading thread: median %.3f ms\n", median(t.left));
    std::fprintf(out, "    and to it reaching the interface thread: median %.3f ms\n", median(t.arrived));
    std::fprintf(
        out, "    floor: bare libcurl post  : median %.3f ms, p90 %.3f ms (same WAV, %lld bytes, first body byte)\n", b,
        p90(t.floor), static_cast<long long>(wav.size()));
    std::fprintf(out, "    ratio (median)            : %.2f  (budget <= %.2f) %s\n", s / b, BUDGET_RATIO,
                 s / b <= BUDGET_RATIO && !t.failed ? "ok" : "OVER BUDGET");
    const double l = median(below.painted);
    std::fprintf(
        out,
        "    below a long chat         : median %.3f ms, p90 %.3f ms (%zu of the last %d of %d questions; %.0f "
        "bubbles)\n",
        l, p90(below.painted), below.painted.size(), 2 * LONG_TIMED, LONG_CHAT, long_bubbles);
    std::fprintf(out, "    its ratio (median)        : %.2f  (budget <= %.2f) %s\n", l / b, BUDGET_RATIO,
                 l / b <= BUDGET_RATIO && !below.failed ? "ok" : "OVER BUDGET");
  };
  report(QStringLiteral("after a pause of %1 ms before each question and each floor post, as in use").arg(PAUSE_MS),
         paused, long_paused);
  report(QStringLiteral("back to back: each question right after the last, each post right after the last"), packed,
         long_packed);

  curl_mime_free(form);
  curl_slist_free_all(headers);
  curl_easy_cleanup(bare);
  service.kill();
  service.waitForFinished(5000);
  std::fclose(out);
  return 0;
}
