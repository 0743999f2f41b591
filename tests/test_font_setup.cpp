// The font set-up thread starts before the application exists and may still be
// reading the font configuration when the application is made; the thread
// that makes the application must be Qt's main thread all the same.
#include "platform/font_setup.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QStringList early_messages;

void keep_message(QtMsgType, const QMessageLogContext&, const QString& message) { early_messages.append(message); }

}  // namespace

class TestFontSetup : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void application_thread_stays_main() {
    QVERIFY2(early_messages.isEmpty(), qPrintable(early_messages.join(QLatin1Char('\n'))));
    QVERIFY(QCoreApplication::instance()->thread() == QThread::currentThread());
  }
};

int main(int argc, char** argv) {
  // The configuration file is a pipe: reading it holds the set-up thread
  // until the application below has been made.
  QTemporaryDir dir;
  const QByteArray config = QFile::encodeName(dir.filePath(QStringLiteral("fonts.conf")));
  if (!dir.isValid() || mkfifo(config.constData(), 0600) != 0) return 2;
  qputenv("FONTCONFIG_FILE", config);
  lumora::platform::start_font_setup();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const QtMessageHandler previous = qInstallMessageHandler(keep_message);
  QCoreApplication app(argc, argv);
  qInstallMessageHandler(previous);
  // Lets the set-up thread finish reading.
  const int pipe = open(config.constData(), O_WRONLY | O_NONBLOCK);
  if (pipe >= 0) {
    const char text[] = "<fontconfig></fontconfig>\n";
    [[maybe_unused]] const auto written = write(pipe, text, sizeof text - 1);
    close(pipe);
  }
  TestFontSetup test;
  return QTest::qExec(&test, argc, argv);
}

#include "test_font_setup.moc"
