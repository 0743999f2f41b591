// The interface thread's request for prompt wake-ups, against the running
// kernel: it takes effect, keeps the thread's niceness and is not handed on to
// the threads it starts.
#include "platform/scheduling.h"

#include <QFile>
#include <QtTest>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

using namespace lumora;

namespace {

// The calling thread's time slice as the kernel reports it, when it does.
std::optional<qint64> own_slice_ns() {
  QFile f(QStringLiteral("/proc/thread-self/sched"));
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (line.startsWith("se.slice")) return line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
  }
  return std::nullopt;
}

int own_nice() { return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))); }

}  // namespace

class SchedulingTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void short_slice_for_the_caller_only() {
    // In a thread of its own, so the test's main thread stays as it was.
    bool accepted = false;
    std::optional<qint64> before, after, started_later;
    int nice_before = 0, nice_after = 0, refusal = 0;
    std::thread([&] {
      // A niceness the user gave is kept, not reset to the default.
      setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 3);
      nice_before = own_nice();
      before = own_slice_ns();
      accepted = platform::ask_for_prompt_wakeups();
      refusal = accepted ? 0 : errno;
      after = own_slice_ns();
      nice_after = own_nice();
      std::thread([&] { started_later = own_slice_ns(); }).join();
    }).join();
    // A sandbox may forbid the call, and a thread under another policy is
    // left alone; a malformed request is a fault.
    if (refusal == EPERM || refusal == ENOSYS) QSKIP("this system does not let programs choose a time slice");
    if (!accepted && refusal == 0) QSKIP("the test runs under another scheduling policy");
    QVERIFY2(accepted, std::strerror(refusal));
    QCOMPARE(nice_before, 3);
    QCOMPARE(nice_after, 3);
    if (!before || !after) QSKIP("this kernel does not report time slices");
    if (*after == *before) QSKIP("this kernel has no slices of a thread's own choosing");
    QVERIFY2(*after < *before, qPrintable(QStringLiteral("%1 -> %2 ns").arg(*before).arg(*after)));
    QCOMPARE(started_later, before);
  }
};

QTEST_GUILESS_MAIN(SchedulingTest)
#include "test_scheduling.moc"
