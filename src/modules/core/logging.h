#pragma once

#include <QString>

#include <exception>

namespace lumora {

enum class LogLevel { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

// Writes one record, whole, to every output. Records below INFO are dropped.
// Callable from any thread; before setup_logging() it writes to standard output only.
void log_record(LogLevel level, const QString& name, const QString& message);

// Opens the log file (appending) and routes Qt's own messages through the same
// outputs. Returns false with a reason when the log file cannot be opened.
bool setup_logging(const QString& log_file, QString* error = nullptr);

// Closes the log file again (tests that start several data homes).
void shutdown_logging();

// A named logger, one per unit: Log log{"modules.transcriber"}.
class Log {
 public:
  explicit constexpr Log(const char* name) : name_(name) {}
  void debug(const QString& message) const;
  void info(const QString& message) const;
  void warning(const QString& message) const;
  void error(const QString& message) const;
  // A caught failure: the details go on the following line.
  void exception(const QString& message, const std::exception& e) const;
  void exception(const QString& message, const QString& details) const;
  const char* name() const { return name_; }

 private:
  const char* name_;
};

}  // namespace lumora
