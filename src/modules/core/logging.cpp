/*
 * Turns records into timestamped text and writes them to standard output and, while
 * setup_logging() has one open, to the log file. Qt's messages come in through
 * qt_message_handler() and share log_record() with the Log class. One mutex guards the file handle
 * and keeps records of different threads from mixing.
 */
#include "modules/core/logging.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <cstdio>
#include <mutex>

namespace lumora {

namespace {

// Not recursive: a Qt message raised while it is held would come back through qt_message_handler()
// and deadlock.
std::mutex g_mutex;
std::FILE* g_file = nullptr;

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warning: return "WARNING";
    case LogLevel::Error: return "ERROR";
    case LogLevel::Critical: return "CRITICAL";
  }
  return "INFO";
}

// The level names do not line up with Qt's: QtCriticalMsg becomes Error, and only QtFatalMsg
// becomes Critical.
void qt_message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  LogLevel level = LogLevel::Info;
  switch (type) {
    case QtDebugMsg: level = LogLevel::Debug; break;
    case QtInfoMsg: level = LogLevel::Info; break;
    case QtWarningMsg: level = LogLevel::Warning; break;
    case QtCriticalMsg: level = LogLevel::Error; break;
    case QtFatalMsg: level = LogLevel::Critical; break;
  }
  QString name = context.category ? QString::fromUtf8(context.category) : QString();
  // Qt files messages without a category of their own under "default"; they are logged as "root".
  if (name.isEmpty() || name == QLatin1String("default")) name = QStringLiteral("root");
  log_record(level, name, message);
}

}  // namespace

void log_record(LogLevel level, const QString& name, const QString& message) {
  if (static_cast<int>(level) < static_cast<int>(LogLevel::Info)) return;
  const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz"));
  // Built before the lock is taken, so threads wait only for the writing.
  const QByteArray line = (stamp + QStringLiteral(" [") + QLatin1String(level_name(level)) +
                           QStringLiteral("] ") + name + QStringLiteral(": ") + message + QLatin1Char('\n'))
                              .toUtf8();
  std::lock_guard lock(g_mutex);
  std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
  // Flushed with each record, so the last lines are not lost in a buffer if the process dies.
  std::fflush(stdout);
  if (g_file) {
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), g_file);
    std::fflush(g_file);
  }
}

bool setup_logging(const QString& log_file, QString* error) {
  const QString dir = QFileInfo(log_file).absolutePath();
  if (!QDir().mkpath(dir)) {
    if (error) *error = QStringLiteral("cannot create the folder %1").arg(dir);
    return false;
  }
  // Opened before the old file is closed: if this fails, logging goes on into the previous file.
  std::FILE* f = std::fopen(QFile::encodeName(log_file).constData(), "ab");
  if (!f) {
    if (error) *error = QStringLiteral("cannot open %1 for appending").arg(log_file);
    return false;
  }
  {
    std::lock_guard lock(g_mutex);
    if (g_file) std::fclose(g_file);
    g_file = f;
  }
  qInstallMessageHandler(qt_message_handler);
  return true;
}

void shutdown_logging() {
  // Passing null restores Qt's own handler. Records logged after this function still reach
  // standard output, since only the file handle is cleared.
  qInstallMessageHandler(nullptr);
  std::lock_guard lock(g_mutex);
  if (g_file) std::fclose(g_file);
  g_file = nullptr;
}

void Log::debug(const QString& message) const { log_record(LogLevel::Debug, QLatin1String(name_), message); }
void Log::info(const QString& message) const { log_record(LogLevel::Info, QLatin1String(name_), message); }
void Log::warning(const QString& message) const { log_record(LogLevel::Warning, QLatin1String(name_), message); }
void Log::error(const QString& message) const { log_record(LogLevel::Error, QLatin1String(name_), message); }
void Log::exception(const QString& message, const std::exception& e) const {
  exception(message, QString::fromUtf8(e.what()));
}
// Message and details form one record, so no other thread's line can come between them.
void Log::exception(const QString& message, const QString& details) const {
  log_record(LogLevel::Error, QLatin1String(name_), message + QLatin1Char('\n') + details);
}

}  // namespace lumora
