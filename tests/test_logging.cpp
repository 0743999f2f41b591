/*
 * Each test points the log at a file in a temporary directory of its own and checks what
 * setup_logging() makes of it. Lines go in through Log or Qt's qWarning(), and the file is read
 * back only after shutdown_logging(), when writing has ended. The log is shared by the whole
 * process, so one test must close it before the next opens another file.
 */
#include "modules/core/logging.h"
#include "support/temp_home.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <thread>
#include <vector>

using namespace lumora;

class LoggingTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Runs even when a failed check left the test early. After a passing test it is often the second
  // shutdown in a row, so shutdown_logging() has to accept that.
  void cleanup() { shutdown_logging(); }

  void line_format_and_levels() {
    QTemporaryDir dir;
    const QString file = dir.filePath("logs/app.log");
    QVERIFY(setup_logging(file));
    const Log log{"modules.sample"};
    log.debug("hidden");
    log.info("hello ünïcode");
    log.warning("careful");
    log.exception("failed to do it", std::runtime_error("boom"));
    qWarning("from qt");
    shutdown_logging();
    const QStringList lines = QString::fromUtf8(test::read_file(file)).split('\n', Qt::SkipEmptyParts);
    // The debug line is dropped, info, warning and qWarning give one line each, and the exception
    // gives two: the message and, without a stamp, the text of the exception.
    QCOMPARE(lines.size(), 5);
    const QRegularExpression stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} )");
    QVERIFY(stamp.match(lines[0]).hasMatch());
    QVERIFY(lines[0].endsWith(" [INFO] modules.sample: hello ünïcode"));
    QVERIFY(lines[1].endsWith(" [WARNING] modules.sample: careful"));
    QVERIFY(lines[2].endsWith(" [ERROR] modules.sample: failed to do it"));
    QCOMPARE(lines[3], QString("boom"));
    QVERIFY(lines[4].endsWith(" [WARNING] root: from qt"));
  }

  void appends_and_never_truncates() {
    QTemporaryDir dir;
    const QString file = dir.filePath("app.log");
    QVERIFY(test::write_file(file, "earlier line\n"));
    QVERIFY(setup_logging(file));
    Log{"modules.x"}.info("later");
    shutdown_logging();
    QVERIFY(test::read_file(file).startsWith("earlier line\n"));
  }

  void whole_lines_from_many_threads() {
    QTemporaryDir dir;
    const QString file = dir.filePath("app.log");
    QVERIFY(setup_logging(file));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // The letter index is captured by value because the loop changes it while the thread runs.
      threads.emplace_back([t] {
        const Log log{"modules.threads"};
        for (int i = 0; i < 200; ++i) log.info(QString(60, QChar('a' + t)));
      });
    }
    for (auto& th : threads) th.join();
    shutdown_logging();
    const QStringList lines = QString::fromUtf8(test::read_file(file)).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 800);
    // The back reference demands 59 repeats of the first letter, so a line mixed from two threads
    // fails.
    const QRegularExpression whole(R"(^\S+ \S+ \[INFO\] modules\.threads: ([a-d])\1{59}$)");
    for (const QString& line : lines) QVERIFY2(whole.match(line).hasMatch(), qPrintable(line));
  }

  void unopenable_log_file_is_reported() {
    QTemporaryDir dir;
    QVERIFY(test::write_file(dir.filePath("file"), "x"));
    QString error;
    // A regular file stands where a directory is needed, so the path cannot be created whatever
    // rights the user has.
    QVERIFY(!setup_logging(dir.filePath("file/logs/app.log"), &error));
    QVERIFY(!error.isEmpty());
  }
};

QTEST_GUILESS_MAIN(LoggingTest)
#include "test_logging.moc"
