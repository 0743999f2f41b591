#pragma once

#include "modules/service/api_client.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>

namespace lumora {

// Starts a service call and returns its reply stream; invoked on the worker thread.
using StreamFactory = std::function<ReplyStream()>;

struct WorkerLink;

// Runs a streamed call on its own detached thread and hands on every piece,
// decoded, as `chunk`; then at most one `error`; `finished` always comes last,
// exactly once. Signals are emitted from the worker thread (queued to receivers
// on the interface thread). Destroying the worker early is safe: the thread
// stops emitting and never touches it again.
class StreamWorker : public QObject {
  Q_OBJECT
 public:
  explicit StreamWorker(StreamFactory factory, QObject* parent = nullptr);
  ~StreamWorker() override;

  void start();
  // Takes effect when the next piece arrives or the stream ends.
  void cancel();
  bool is_cancelled() const;

 Q_SIGNALS:
  void chunk(const QString& text);
  void error(const QString& text);
  void finished();

 private:
  StreamFactory factory_;
  std::shared_ptr<WorkerLink> link_;
  bool started_ = false;
};

// Runs one callable on its own detached thread: exactly one `done` with its
// value, or one `error` with the failure's text.
class TaskWorker : public QObject {
  Q_OBJECT
 public:
  explicit TaskWorker(std::function<QVariant()> callable, QObject* parent = nullptr);
  ~TaskWorker() override;

  void start();

 Q_SIGNALS:
  void done(const QVariant& value);
  void error(const QString& text);

 private:
  std::function<QVariant()> callable_;
  std::shared_ptr<WorkerLink> link_;
  bool started_ = false;
};

// Factories for the question calls. The arguments are captured now; the request
// is made on the worker thread; the stream does not need the client object
// to outlive it.
StreamFactory text_stream(LumoraClient& client, const QString& text, bool short_answer = false,
                          const QString& custom_prompt = QString());
StreamFactory multi_stream(LumoraClient& client, const QStringList& paths, const QString& text);

}  // namespace lumora
