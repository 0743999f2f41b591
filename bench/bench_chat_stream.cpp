// Streams a 60 KB Markdown answer with several code blocks, in 3,000 pieces,
// into one chat bubble under the offscreen platform, the way the main window
// does: pieces arrive between ticks of the 16 ms flush timer, each tick renders
// what arrived and the event loop then lays out and paints.
// Figures: the slowest flush near the end of the answer (budget 8 ms) and the
// total interface-thread time (budget 1.5 s), each beside the floor measured in
// the same run: plain QTextDocument::setMarkdown of the same text.
#include "modules/chat/chat_view.h"
#include "modules/core/directory_setup.h"
#include "modules/look/theme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTextDocument>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace lumora {
// Drives the view's flush directly, so the benchmark paces the stream itself.
class ChatViewTestAccess {
 public:
  static void flush(ChatView& v) { v.flush_pending(); }
  static double last_flush_ms(const ChatView& v) { return v.last_flush_ms_; }
  static int renders(const ChatView& v) { return v.renders_; }
};
}  // namespace lumora

using namespace lumora;

namespace {

constexpr int PIECES = 3000;
constexpr double FLUSH_BUDGET_MS = 8.0;
constexpr double TOTAL_BUDGET_MS = 1500.0;

// About 60 KB: six sections of up to ~8 KB prose (lists, emphasis, inline code,
// links) each followed by a code block of ~2 KB.
QString make_answer() {
  QString md;
  for (int section = 0; section < 6; ++section) {
    md += QStringLiteral("## Part %1: what to say\n\n").arg(section + 1);
    int prose = 0;
    for (int para = 0; prose < 7800; ++para) {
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
    for (int line = 0; line < 45; ++line) {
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

struct Run {
  double total_ms = 0;
  double flush_ms = 0;              // rendering: parse, segment updates, Markdown conversion
  double layout_ms = 0;             // posted layout requests: measuring and placing widgets
  double paint_ms = 0;              // everything else the tick caused, mostly painting
  double slowest_flush_end_ms = 0;  // over the last tenth of the ticks
  double slowest_tick_end_ms = 0;   // flush plus layout and paint
  int ticks = 0;
  int renders = 0;
};

Run stream(const QStringList& pieces, int pieces_per_tick) {
  ChatView view(QStringLiteral("dark"), nullptr, 0.92);
  view.resize(760, 900);
  view.show();
  QApplication::processEvents();
  auto bubble = view.add_bubble(
      QStringLiteral("Lumora"), QString(), {.on_cancel = [] {}, .streaming = true});
  QApplication::processEvents();

  Run run;
  const int ticks = static_cast<int>((pieces.size() + pieces_per_tick - 1) / pieces_per_tick);
  const int tail_from = ticks - ticks / 10;
  QElapsedTimer total;
  qint64 total_ns = 0;
  for (int tick = 0; tick < ticks; ++tick) {
    total.start();
    for (int i = tick * pieces_per_tick; i < std::min<int>((tick + 1) * pieces_per_tick, pieces.size()); ++i) {
      view.append_text(bubble, pieces[i]);
    }
    ChatViewTestAccess::flush(view);
    const double flush_ms = ChatViewTestAccess::last_flush_ms(view);
    // Layout and paint that the flush caused.
    QElapsedTimer part;
    part.start();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    run.layout_ms += part.nsecsElapsed() / 1e6;
    part.start();
    QApplication::processEvents();
    run.paint_ms += part.nsecsElapsed() / 1e6;
    run.flush_ms += flush_ms;
    const qint64 tick_ns = total.nsecsElapsed();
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
  run.ticks = ticks;
  run.renders = ChatViewTestAccess::renders(view);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir home;
  qputenv("LUMORA_HOME", QFile::encodeName(home.path()));
  init_paths();
  QApplication app(argc, argv);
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

  for (int per_tick : {1, 2, 4}) {
    const Run r = stream(pieces, per_tick);
    std::printf(
        "%d piece(s) per tick: %d ticks, %d renders\n"
        "  slowest flush near the end: %.2f ms (budget %.0f ms; %.2fx the floor) %s\n"
        "  slowest tick near the end incl. layout and paint: %.2f ms\n"
        "  total interface-thread time: %.0f ms (budget %.0f ms; %.1fx the floor) %s\n"
        "    of which rendering %.0f ms, layout %.0f ms, painting and other events %.0f ms\n",
        per_tick, r.ticks, r.renders, r.slowest_flush_end_ms, FLUSH_BUDGET_MS, r.slowest_flush_end_ms / floor_whole,
        r.slowest_flush_end_ms <= FLUSH_BUDGET_MS ? "ok" : "OVER BUDGET", r.slowest_tick_end_ms, r.total_ms,
        TOTAL_BUDGET_MS, r.total_ms / floor_whole, r.total_ms <= TOTAL_BUDGET_MS ? "ok" : "OVER BUDGET", r.flush_ms,
        r.layout_ms, r.paint_ms);
  }
  return 0;
}
