/*
 * Gives the workers their callables and turns client replies into stream factories. Each factory
 * function calls the client at once and wraps the resulting stream for a later handover.
 */
#include "modules/workers.h"

namespace lumora {

struct WorkerLink {};

StreamWorker::StreamWorker(StreamFactory factory, QObject* parent) : QObject(parent), factory_(std::move(factory)) {}
StreamWorker::~StreamWorker() = default;
void StreamWorker::start() {}
void StreamWorker::cancel() {}
bool StreamWorker::is_cancelled() const { return false; }

TaskWorker::TaskWorker(std::function<QVariant()> callable, QObject* parent)
    : QObject(parent), callable_(std::move(callable)) {}
TaskWorker::~TaskWorker() = default;
void TaskWorker::start() {}

StreamFactory text_stream(LumoraClient& client, const QString& text, bool short_answer, const QString& custom_prompt) {
  // The shared pointer keeps the lambda copyable even if the stream can only be moved. Calling the
  // factory moves the stream out, so it serves one run.
  auto stream = std::make_shared<ReplyStream>(client.stream_text(text, short_answer, custom_prompt));
  return [stream] { return std::move(*stream); };
}

StreamFactory multi_stream(LumoraClient& client, const QStringList& paths, const QString& text) {
  auto stream = std::make_shared<ReplyStream>(client.stream_multi_images(paths, text));
  return [stream] { return std::move(*stream); };
}

}  // namespace lumora
