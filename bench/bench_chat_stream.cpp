// Streams a 60 KB Markdown answer with several code blocks, in 3,000 pieces,
// into one chat bubble under the offscreen platform.
// Per tick: a fixed number of pieces arrives before every flush, and every
// flush renders, lays out and paints what arrived.
// On a clock: a worker thread sends the pieces at a steady pace through queued
// calls, as the service's reply streams do, and the view's own timer decides
// when to render inside a real event loop; the same for ten answers streaming
// at once, their pieces interleaved.
// Figures: the slowest flush near the end of the answer (budget 8 ms), the
// total interface-thread time (budget 1.5 s), the slowest interface frame with
// ten answers streaming (budget 16 ms) and the longest any piece waited between
// being sent and being painted (budget 100 ms), each beside the floor measured
// in the same run: plain QTextDocument::setMarkdown of the same text.
#include "modules/chat/chat_view.h"
#include "modules/core/directory_setup.h"
#include "modules/look/theme.h"
#include "platform/scheduling.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

namespace lumora {
// Drives the view's flush directly, so the benchmark paces the stream itself.
class ChatViewTestAccess {
 public:
  // Renders every pending bubble now, as a tick that finds them all due does.
  static void flush(ChatView& v) {
    QList<BubblePtr> due;
    for (const BubblePtr& b : v.bubbles_) {
      if (b->pending) due.append(b);
    }
    v.flush_bubbles(due);
  }
  static double frame_ms(const ChatView& v) { return v.frame_ms_; }
  static double layout_ms(const ChatView& v) { return v.last_layout_ms_; }
  static double paint_ms(const ChatView& v) { return v.last_paint_ms_; }
  static double max_lag_ms(const ChatView& v) { return v.max_lag_ms_; }
  static double last_flush_ms(const ChatView& v) { return v.last_flush_ms_; }
  static int renders(const ChatView& v) { return v.renders_; }
};
}  // namespace lumora

using namespace lumora;

namespace {

// Times every event the interface thread dispatches from its event loop.
class BenchApp : public QApplication {
 public:
  using QApplication::QApplication;
  static inline bool measuring = false;
  static inline qint64 busy_ns = 0;
  static inline qint64 slowest_ns = 0;

  bool notify(QObject* receiver, QEvent* event) override {
    if (QThread::currentThread() != thread() || !measuring || depth_ > 0) return QApplication::notify(receiver, event);
    ++depth_;
    QElapsedTimer t;
    t.start();
    const bool done = QApplication::notify(receiver, event);
    const qint64 ns = t.nsecsElapsed();
    --depth_;
    busy_ns += ns;
    slowest_ns = std::max(slowest_ns, ns);
    return done;
  }

 private:
  int depth_ = 0;
};

constexpr int PIECES = 3000;
constexpr double FLUSH_BUDGET_MS = 8.0;
constexpr double TOTAL_BUDGET_MS = 1500.0;
constexpr double FRAME_BUDGET_MS = 16.0;
constexpr double LAG_BUDGET_MS = 100.0;
constexpr int ANSWERS_AT_ONCE = 10;

// About 60 KB: six sections of up to ~8 KB prose (lists, emphasis, inline code,
// links) each followed by a code block of ~2 KB.
QString make_answer(int sections = 6, int prose_chars = 7800, int code_lines = 45) {
  QString md;
  for (int section = 0; section < sections; ++section) {
    md += QStringLiteral("## Part %1: what to say\n\n").arg(section + 1);
    int prose = 0;
    for (int para = 0; prose < prose_chars; ++para) {
      QString p = QStringLiteral(
                      "Paragraph %1 explains the **main idea** of part %2 with `inline_code()` and a "
                      "[reference](https://example.org/%1). It keeps going for a while so that the "
                      "text wraps over several lines in the bubble, much like a real answer that "
                      "walks through a design, its trade-offs and the numbers behind it. ")
                      .arg(para)
                      .arg(section + 1);
      p += QStringLiteral("Ünïcödé and emphasis *here* too.\n\n");
      if (para % 3 == 2) p += QStringLiteral("- first point of the list\n- second point, a little longer\n- third\n\n");
      md += p;
      prose += static_cast<int>(p.size());
    }
    md += QStringLiteral("```cpp\n");
    for (int line = 0; line < code_lines; ++line) {
      md += QStringLiteral("int value_%1 = compute(%1, \"text\");  // step %1\n").arg(line);
    }
    md += QStringLiteral("```\n\n");
  }
  return md;
}

QStringList split_pieces(const QString& text, int pieces) {
  QStringList out;
  for (qsizetype i = 0; i < pieces; ++i) {
    const qsizetype from = text.size() * i / pieces;
    const qsizetype to = text.size() * (i + 1) / pieces;
    out << text.mid(from, to - from);
  }
  return out;
}

double set_markdown_ms(const QString& text, int repeats = 5) {
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    QTextDocument doc;
    QElapsedTimer t;
    t.start();
    doc.setMarkdown(text, QTextDocument::MarkdownDialectGitHub);
    best = std::min(best, t.nsecsElapsed() / 1e6);
  }
  return best;
}

// Processor time of the calling thread; unlike wall time it leaves out what
// other programs on a shared machine take.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct Run {
  double cpu_ms = 0;  // the interface thread's processor time over the same ticks
  double total_ms = 0;
  double flush_ms = 0;              // rendering: parse, segment updates, Markdown conversion
  double layout_ms = 0;             // measuring and placing widgets
  double paint_ms = 0;              // painting the frame, and any other events the tick caused
  double slowest_flush_end_ms = 0;  // over the last tenth of the ticks
  double slowest_tick_end_ms = 0;   // flush plus layout and paint
  int ticks = 0;
  int renders = 0;
};

Run stream(const QStringList& pieces, int pieces_per_tick) {
  ChatView view(QStringLiteral("dark"), nullptr, 0.92);
  // As in the main window, which paints this colour behind the chat.
  view.set_backdrop(surface_color(QStringLiteral("dark"), 0.92));
  view.resize(760, 900);
  view.show();
  QApplication::processEvents();
  auto bubble = view.add_bubble(QStringLiteral("Lumora"), QString(), {.on_cancel = [] {}, .streaming = true});
  QApplication::processEvents();

  Run run;
  const int ticks = static_cast<int>((pieces.size() + pieces_per_tick - 1) / pieces_per_tick);
  const int tail_from = ticks - ticks / 10;
  QElapsedTimer total;
  qint64 total_ns = 0;
  const double cpu_start = thread_cpu_ms();
  for (int tick = 0; tick < ticks; ++tick) {
    total.start();
    for (int i = tick * pieces_per_tick; i < std::min<int>((tick + 1) * pieces_per_tick, pieces.size()); ++i) {
      view.append_text(bubble, pieces[i]);
    }
    ChatViewTestAccess::flush(view);
    const double flush_ms = ChatViewTestAccess::last_flush_ms(view);
    run.flush_ms += flush_ms;
    run.layout_ms += ChatViewTestAccess::layout_ms(view);
    // Whatever the tick left for the event loop.
    QApplication::processEvents();
    const qint64 tick_ns = total.nsecsElapsed();
    run.paint_ms += tick_ns / 1e6 - flush_ms - ChatViewTestAccess::layout_ms(view);
    total_ns += tick_ns;
    if (tick >= tail_from) {
      run.slowest_flush_end_ms = std::max(run.slowest_flush_end_ms, flush_ms);
      run.slowest_tick_end_ms = std::max(run.slowest_tick_end_ms, tick_ns / 1e6);
    }
  }
  total.start();
  view.finalize(bubble);
  QApplication::processEvents();
  total_ns += total.nsecsElapsed();
  run.total_ms = total_ns / 1e6;
  run.cpu_ms = thread_cpu_ms() - cpu_start;
  run.ticks = ticks;
  run.renders = ChatViewTestAccess::renders(view);
  return run;
}

struct Clocked {
  double busy_ms = 0;           // the interface thread handling events, from first piece to last paint
  double cpu_ms = 0;            // the interface thread's processor time over the same stretch
  double slowest_frame_ms = 0;  // the longest the interface thread was awake at a stretch
  double slowest_flush_end_ms = 0;
  double lag_ms = 0;       // sent by the worker to painted, the longest over all pieces
  double view_lag_ms = 0;  // the view's own figure: arrived to drawn
  double wall_ms = 0;
  int renders = 0;
  bool complete = true;  // every bubble ends up showing exactly what was sent
};

// What a bubble shows, as plain text, and what the sent Markdown shows.
QString shown_text(const BubblePtr& b) {
  QString out;
  for (const QPointer<QWidget>& w : b->segments) {
    if (auto* code = qobject_cast<CodeSegment*>(w.data())) out += code->code();
    if (auto* text = qobject_cast<TextSegment*>(w.data())) out += text->raw();
  }
  return out;
}

QString sent_text(const QString& md) {
  QString out;
  for (const Segment& s : parse_segments(md)) out += s.content;
  return out;
}

// Sends every answer's pieces, one piece every interval_ms overall, the answers
// taking turns, from a worker thread through queued calls.
Clocked stream_clocked(const QList<QStringList>& answers, double interval_ms) {
  ChatView view(QStringLiteral("dark"), nullptr, 0.92);
  // As in the main window, which paints this colour behind the chat.
  view.set_backdrop(surface_color(QStringLiteral("dark"), 0.92));
  view.resize(760, 900);
  view.show();
  QApplication::processEvents();
  QList<BubblePtr> bubbles;
  for (qsizetype i = 0; i < answers.size(); ++i) {
    bubbles << view.add_bubble(QStringLiteral("Lumora"), QString(), {.on_cancel = [] {}, .streaming = true});
  }
  QApplication::processEvents();

  struct Item {
    int bubble;
    QString piece;
  };
  std::vector<Item> schedule;
  qsizetype longest = 0;
  for (const QStringList& a : answers) longest = std::max(longest, a.size());
  for (qsizetype k = 0; k < longest; ++k) {
    for (qsizetype i = 0; i < answers.size(); ++i) {
      if (k < answers[i].size()) schedule.push_back({static_cast<int>(i), answers[i][k]});
    }
  }
  const int tail_from = static_cast<int>(schedule.size() - schedule.size() / 10);

  QElapsedTimer clock;
  clock.start();
  // Per bubble: when each piece not yet painted was sent, and the render count
  // that the pieces wait for.
  std::vector<std::vector<qint64>> waiting(answers.size());
  std::vector<int> renders_seen(answers.size(), 0);
  std::vector<int> renders_before(answers.size(), 0);
  Clocked out;

  // Painting anything after a bubble's render puts that render on screen.
  struct PaintWatch : QObject {
    std::function<void()> on_paint;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint) on_paint();
      return false;
    }
  } watch;
  int received = 0;
  QEventLoop loop;
  watch.on_paint = [&] {
    const qint64 now = clock.nsecsElapsed();
    for (size_t i = 0; i < waiting.size(); ++i) {
      if (bubbles[i]->renders == renders_seen[i]) continue;
      renders_seen[i] = bubbles[i]->renders;
      for (const qint64 sent : waiting[i]) out.lag_ms = std::max(out.lag_ms, (now - sent) / 1e6);
      waiting[i].clear();
    }
    // Done once everything sent is painted. Checked here rather than by a
    // polling timer, whose own wake-ups would count as interface-thread time.
    if (received < static_cast<int>(schedule.size())) return;
    for (const auto& w : waiting) {
      if (!w.empty()) return;
    }
    loop.quit();
  };
  qApp->installEventFilter(&watch);

  // Interface-thread busy time: every event the thread handles, outermost
  // dispatch only; a frame is one such dispatch.
  BenchApp::busy_ns = 0;
  BenchApp::slowest_ns = 0;
  BenchApp::measuring = true;
  QObject receiver;
  std::atomic<bool> stop{false};
  const qint64 start = clock.nsecsElapsed();
  const double cpu_start = thread_cpu_ms();
  std::thread sender([&] {
    const auto begin = std::chrono::steady_clock::now();
    for (size_t k = 0; k < schedule.size() && !stop; ++k) {
      std::this_thread::sleep_until(begin + std::chrono::microseconds(static_cast<qint64>(k * interval_ms * 1000)));
      const qint64 sent = clock.nsecsElapsed();
      const Item item = schedule[k];
      QMetaObject::invokeMethod(
          &receiver,
          [&, item, sent, k] {
            view.append_text(bubbles[item.bubble], item.piece);
            waiting[item.bubble].push_back(sent);
            ++received;
            if (static_cast<int>(k) >= tail_from) {
              out.slowest_flush_end_ms = std::max(out.slowest_flush_end_ms, ChatViewTestAccess::last_flush_ms(view));
            }
          },
          Qt::QueuedConnection);
    }
  });
  // A stream that never finishes painting ends the run instead of hanging it.
  QTimer::singleShot(std::chrono::milliseconds(static_cast<qint64>(schedule.size() * interval_ms) + 60000), &loop,
                     [&loop] { loop.quit(); });
  loop.exec();
  BenchApp::measuring = false;
  out.cpu_ms = thread_cpu_ms() - cpu_start;
  out.wall_ms = (clock.nsecsElapsed() - start) / 1e6;
  stop = true;
  sender.join();
  qApp->removeEventFilter(&watch);
  out.busy_ms = BenchApp::busy_ns / 1e6;
  out.slowest_frame_ms = BenchApp::slowest_ns / 1e6;
  out.view_lag_ms = ChatViewTestAccess::max_lag_ms(view);
  out.renders = ChatViewTestAccess::renders(view);
  for (qsizetype i = 0; i < answers.size(); ++i) {
    if (shown_text(bubbles[i]) != sent_text(answers[i].join(QString()))) out.complete = false;
  }
  return out;
}

const char* verdict(double value, double budget) { return value <= budget ? "ok" : "OVER BUDGET"; }

void print_clocked(const char* title, const Clocked& r, double floor_ms, bool whole_answer) {
  std::printf("%s: %.0f ms wall, %d renders, %s\n", title, r.wall_ms, r.renders,
              r.complete ? "every bubble shows all it was sent" : "TEXT LOST");
  if (whole_answer) {
    std::printf("  total interface-thread time: %.0f ms (budget %.0f ms; %.1fx the floor) %s\n", r.busy_ms,
                TOTAL_BUDGET_MS, r.busy_ms / floor_ms, verdict(r.busy_ms, TOTAL_BUDGET_MS));
    std::printf("  interface-thread processor time: %.0f ms (budget %.0f ms; %.1fx the floor) %s\n", r.cpu_ms,
                TOTAL_BUDGET_MS, r.cpu_ms / floor_ms, verdict(r.cpu_ms, TOTAL_BUDGET_MS));
    std::printf("  slowest flush near the end: %.2f ms (budget %.0f ms; %.2fx the floor) %s\n", r.slowest_flush_end_ms,
                FLUSH_BUDGET_MS, r.slowest_flush_end_ms / floor_ms, verdict(r.slowest_flush_end_ms, FLUSH_BUDGET_MS));
    std::printf("  slowest frame: %.2f ms (%.2fx the floor)\n", r.slowest_frame_ms, r.slowest_frame_ms / floor_ms);
  } else {
    std::printf("  total interface-thread time: %.0f ms, processor time %.0f ms (%.1fx the floor)\n", r.busy_ms,
                r.cpu_ms, r.busy_ms / floor_ms);
    std::printf("  slowest frame: %.2f ms (budget %.0f ms; %.2fx the floor) %s\n", r.slowest_frame_ms, FRAME_BUDGET_MS,
                r.slowest_frame_ms / floor_ms, verdict(r.slowest_frame_ms, FRAME_BUDGET_MS));
  }
  std::printf(
      "  longest from sent to painted: %.1f ms (budget %.0f ms; %.1fx the floor) %s; the view's own figure %.1f ms\n",
      r.lag_ms, LAG_BUDGET_MS, r.lag_ms / floor_ms, verdict(r.lag_ms, LAG_BUDGET_MS), r.view_lag_ms);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // The interface thread asks for prompt wake-ups, as the program's does once its window is up.
  lumora::platform::ask_for_prompt_wakeups();
  QTemporaryDir home;
  qputenv("LUMORA_HOME", QFile::encodeName(home.path()));
  init_paths();
  BenchApp app(argc, argv);
  app.setStyleSheet(app_stylesheet(QStringLiteral("dark"), 0.92));

  const QString answer = make_answer();
  const QStringList pieces = split_pieces(answer, PIECES);
  qsizetype longest_prose = 0;
  for (const Segment& s : parse_segments(answer)) {
    if (s.kind == QLatin1String("text")) longest_prose = std::max(longest_prose, s.content.size());
  }
  std::printf("answer: %lld characters, %lld pieces, longest prose run %lld characters\n",
              static_cast<long long>(answer.size()), static_cast<long long>(pieces.size()),
              static_cast<long long>(longest_prose));

  const double floor_whole = set_markdown_ms(answer);
  std::printf("floor: QTextDocument::setMarkdown of the whole answer: %.2f ms\n", floor_whole);

  // --quick: only the one-piece-per-tick run, for comparing a change;
  // --ten: only the ten answers at once; --paced: only one answer on the view's own timer.
  const bool quick = argc > 1 && QByteArray(argv[1]) == "--quick";
  const bool ten_only = argc > 1 && QByteArray(argv[1]) == "--ten";
  const bool paced_only = argc > 1 && QByteArray(argv[1]) == "--paced";
  for (int per_tick : {1, 2, 4}) {
    if (ten_only || paced_only || (quick && per_tick > 1)) break;
    const Run r = stream(pieces, per_tick);
    std::printf(
        "%d piece(s) per tick: %d ticks, %d renders\n"
        "  slowest flush near the end: %.2f ms (budget %.0f ms; %.2fx the floor) %s\n"
        "  slowest tick near the end incl. layout and paint: %.2f ms\n"
        "  total interface-thread time: %.0f ms (budget %.0f ms; %.1fx the floor) %s\n"
        "    of which rendering %.0f ms, layout %.0f ms, painting and other events %.0f ms\n"
        "  interface-thread processor time: %.0f ms\n",
        per_tick, r.ticks, r.renders, r.slowest_flush_end_ms, FLUSH_BUDGET_MS, r.slowest_flush_end_ms / floor_whole,
        verdict(r.slowest_flush_end_ms, FLUSH_BUDGET_MS), r.slowest_tick_end_ms, r.total_ms, TOTAL_BUDGET_MS,
        r.total_ms / floor_whole, verdict(r.total_ms, TOTAL_BUDGET_MS), r.flush_ms, r.layout_ms, r.paint_ms, r.cpu_ms);
  }

  if (quick) return 0;
  for (double interval : {1.0, 20.0}) {
    if (ten_only) break;
    const QString title = QStringLiteral("one piece every %1 ms, the view's own timer").arg(interval);
    print_clocked(qPrintable(title), stream_clocked({pieces}, interval), floor_whole, true);
  }
  if (paced_only) return 0;

  // Ten shorter answers, as spoken segments bring them: about 6 KB each.
  QList<QStringList> ten;
  QString one;
  for (int i = 0; i < ANSWERS_AT_ONCE; ++i) {
    one = make_answer(2, 2400, 20);
    ten << split_pieces(one, PIECES / ANSWERS_AT_ONCE);
  }
  const double floor_one = set_markdown_ms(one);
  std::printf("ten answers at once: %lld characters each, %d pieces each\n", static_cast<long long>(one.size()),
              PIECES / ANSWERS_AT_ONCE);
  std::printf("floor: QTextDocument::setMarkdown of one of them: %.2f ms\n", floor_one);
  for (double each : {10.0, 20.0}) {
    const QString title = QStringLiteral("ten answers, each a piece every %1 ms, interleaved").arg(each);
    print_clocked(qPrintable(title), stream_clocked(ten, each / ANSWERS_AT_ONCE), floor_one, false);
  }
  return 0;
}
