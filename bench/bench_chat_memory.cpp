// What the chat's bubbles weigh: PSS with an empty chat, after 60 questions
// and answers of about 1.5 KB of Markdown each, and once the chat is cleared
// again, beside the same figures for the same text in plain QLabels.
#include "bench_support.h"
#include "modules/chat/chat_view.h"
#include "modules/core/directory_setup.h"
#include "modules/look/theme.h"
#include "platform/memory.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QVBoxLayout>


#include <cstdio>
#include <memory>
#include <vector>

using namespace lumora;
using bench::pss_kb;

namespace {

// Both loops and both per-pair averages use this count, so the chat and the plain labels are
// weighed over the same text.
constexpr int QUESTIONS = 60;

// Spins rather than sleeps: processEvents returns at once when nothing is pending, so the loop
// goes round until `ms` have passed, and timers that come due meanwhile still fire. A slice
// already begun may run past the limit.
void settle(int ms = 300) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    // Outside a running event loop deleteLater waits for this.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

QString answer(int i) {
  return QStringLiteral(
             "**Answer %1.** I would start by measuring where the time goes, then pick the cheapest change "
             "that removes most of it.\n\n- First, the *profile*: which calls dominate.\n- Second, a "
             "`benchmark` that keeps the figure honest.\n- Third, the change itself, and the same benchmark "
             "again.\n\nIn my last role we cut the start-up time in half this way: the style sheet was parsed "
             "once instead of for every widget, icons were drawn when first shown, and libraries that only "
             "rare work needs were loaded when that work first happened. The lesson was that guessing is "
             "expensive and measuring is cheap, so I measure first and keep only the changes that pay.\n")
      .arg(i);
}

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir home;
  bench::use_private_home(home);
  QApplication app(argc, argv);
  app.setStyleSheet(app_stylesheet(QStringLiteral("dark"), 0.92));

  ChatView view(QStringLiteral("dark"), nullptr, 0.92);
  view.resize(620, 700);
  view.show();
  settle();
  // Read after the window has been shown and has settled, so its fixed cost stays out of `full -
  // empty`.
  const long empty = pss_kb();
  const bench::Heap empty_heap = bench::heap();
  for (int i = 0; i < QUESTIONS; ++i) {
    view.add_bubble(QStringLiteral("Interviewer"), QStringLiteral("How would you make a slow program fast? (%1)").arg(i));
    // The bubble starts empty and streaming, then gets its whole answer in one piece, so the
    // figure covers a bubble that went through append_text and finalize.
    auto b = view.add_bubble(QStringLiteral("Lumora"), QString(), {.on_cancel = [] {}, .streaming = true});
    view.append_text(b, answer(i));
    view.finalize(b);
    settle(30);
  }
  settle();
  const long full = pss_kb();
  // The order of the readings matters: `cleared` comes before the release and `trimmed` after it,
  // so their difference is what the release handed back. The heap is read last and describes the
  // state after that.
  view.clear();
  settle();
  const long cleared = pss_kb();
  platform::release_free_memory();
  const long trimmed = pss_kb();
  const bench::Heap cleared_heap = bench::heap();

  // The floor: the same text in one plain label per bubble, in a scroll area
  // of the same size.
  QScrollArea plain;
  // Lets the content follow the viewport's width, so the wrapping labels break their lines to the
  // window as bubbles would.
  plain.setWidgetResizable(true);
  auto* content = new QWidget();
  auto* column = new QVBoxLayout(content);
  plain.setWidget(content);
  plain.resize(620, 700);
  plain.show();
  settle();
  // The chat view is still alive here, so the floor has to be the growth from this reading, not a
  // total.
  const long plain_empty = pss_kb();
  for (int i = 0; i < QUESTIONS; ++i) {
    column->addWidget(new QLabel(QStringLiteral("How would you make a slow program fast? (%1)").arg(i)));
    auto* label = new QLabel();
    label->setTextFormat(Qt::MarkdownText);
    label->setWordWrap(true);
    label->setText(answer(i));
    column->addWidget(label);
  }
  settle();
  const long plain_full = pss_kb();

  // answer(0) stands for them all: only the number differs, so answers 10 to 59 are one character
  // longer.
  std::printf("chat memory, %d questions with answers of about %lld characters\n", QUESTIONS,
              static_cast<long long>(answer(0).size()));
  // For example, growth from 50000 to 56000 kB gives 6000 / 60 = 100.0 kB per pair.
  std::printf("  chat view: %.1f kB per question and answer (PSS %ld -> %ld kB)\n",
              double(full - empty) / QUESTIONS, empty, full);
  std::printf("  cleared: PSS %ld kB, %ld kB once freed memory is handed back\n", cleared, trimmed);
  std::printf("  heap: %.1f MB in use and %.1f MB free inside it with the empty chat; %.1f MB in use and %.1f MB "
              "free once cleared and handed back\n",
              empty_heap.in_use_mb, empty_heap.free_mb, cleared_heap.in_use_mb, cleared_heap.free_mb);
  std::printf("  floor, plain labels: %.1f kB per question and answer\n", double(plain_full - plain_empty) / QUESTIONS);
  return 0;
}
