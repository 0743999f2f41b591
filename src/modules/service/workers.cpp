/*
 * Runs blocking calls on detached threads and reports their results as Qt signals. A stream worker
 * turns reply bytes into text chunks or one error text and then signals that it has finished; a
 * task worker reports one value or an error. Thread and object share only a WorkerLink, which
 * outlives whichever goes first, so the object can be destroyed while its thread still runs. The
 * functions at the end wrap client requests as factories for the stream worker.
 */
#include "modules/service/workers.h"

#include "modules/core/logging.h"
#include "modules/service/utf8_stream.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace lumora {

namespace {

const Log LOG{"modules.workers"};

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// What the worker thread shares with its worker object. The object detaches
// itself when destroyed; the thread emits only while it is attached. Recursive,
// because a directly connected receiver may destroy the worker mid-emission.
struct WorkerLink {
  std::recursive_mutex mutex;
  // At most one of these two is set, by the constructor of the worker that owns the link; its
  // destructor sets it back to null.
  StreamWorker* stream = nullptr;
  TaskWorker* task = nullptr;
  // Read by the thread without the mutex, hence atomic. Once true it stays true.
  std::atomic<bool> cancelled{false};

  // The mutex is held throughout the emission, so a destructor on another thread waits for
  // directly connected slots to return and the pointer stays valid until then.
  template <typename F>
  void with_stream(F&& f) {
    std::lock_guard lock(mutex);
    if (stream) f(stream);
  }
  template <typename F>
  void with_task(F&& f) {
    std::lock_guard lock(mutex);
    if (task) f(task);
  }
};

namespace {

// An error piece may arrive cut in several: its text is the whole rest of the
// reply. Nothing when the worker is cancelled meanwhile; what arrived when the
// rest breaks off.
std::optional<QString> read_error_rest(ReplyStream& stream, Utf8StreamDecoder& decoder, QString text,
                                       const WorkerLink& link) {
  try {
    while (std::optional<QByteArray> piece = stream.next()) {
      if (link.cancelled) return std::nullopt;
      text += decoder.decode(*piece);
    }
  } catch (const std::exception& e) {
    LOG.warning(QStringLiteral("The rest of an error reply broke off: ") + QString::fromUtf8(e.what()));
  }
  // Asked again because a cancel may arrive while the last read is ending or failing.
  if (link.cancelled) return std::nullopt;
  return text + decoder.finish();
}

}  // namespace

StreamWorker::StreamWorker(StreamFactory factory, QObject* parent)
    : QObject(parent), factory_(std::move(factory)), link_(std::make_shared<WorkerLink>()) {
  link_->stream = this;
}

// Does not wait for the thread, which goes on until its current read returns and then sees the
// flag. Nothing is emitted after this, not even finished.
StreamWorker::~StreamWorker() {
  std::lock_guard lock(link_->mutex);
  link_->stream = nullptr;
  link_->cancelled = true;
}

// Takes effect when the pending read returns. If the object still exists, finished is emitted even
// so.
void StreamWorker::cancel() { link_->cancelled = true; }

bool StreamWorker::is_cancelled() const { return link_->cancelled; }

void StreamWorker::start() {
  // The factory is moved into the thread, so a second start would have nothing to run.
  if (started_) return;
  started_ = true;
  // Captures the link and the factory but not `this`, which may be gone before the thread ends.
  std::thread([link = link_, factory = std::move(factory_)]() mutable {
    const auto start = std::chrono::steady_clock::now();
    try {
      bool first = true;
      // Called inside the try and on this thread, so a factory that throws ends as an error
      // signal.
      ReplyStream stream = factory();
      Utf8StreamDecoder decoder;
      const QLatin1String error_prefix(ERROR_PREFIX);
      // The reply's first text while it could still be the start of the error marker.
      QString opening;
      bool failed = false;
      while (std::optional<QByteArray> piece = stream.next()) {
        if (link->cancelled) break;
        if (piece->isEmpty()) continue;
        QString text = decoder.decode(*piece);
        // A piece holding only the start of a character waits for the next one.
        if (text.isEmpty()) continue;
        if (first) {
          text.prepend(opening);
          opening.clear();
          // Held back while too short to decide. If the marker were ABCDE, the pieces AB and CDE
          // would be joined and recognised as an error, while AB and then X would come out as the
          // single chunk ABX.
          if (text.size() < error_prefix.size() && error_prefix.startsWith(text)) {
            opening = text;
            continue;
          }
        }
        // Tested on later pieces too, so a reply that has already given chunks can still end as an
        // error.
        if (text.startsWith(error_prefix)) {
          failed = true;
          if (std::optional<QString> whole = read_error_rest(stream, decoder, text, *link)) {
            link->with_stream([&](StreamWorker* w) { Q_EMIT w->error(*whole); });
          }
          break;
        }
        if (first) {
          first = false;
          LOG.info(QString::asprintf("PERF StreamWorker client TTFB: %.1f ms", ms_since(start)));
        }
        link->with_stream([&](StreamWorker* w) { Q_EMIT w->chunk(text); });
      }
      // The reply ended while its opening was still held back. It is shorter than the marker and
      // therefore ordinary text, which would be lost without this.
      if (!failed && !link->cancelled && !opening.isEmpty()) {
        LOG.info(QString::asprintf("PERF StreamWorker client TTFB: %.1f ms", ms_since(start)));
        link->with_stream([&](StreamWorker* w) { Q_EMIT w->chunk(opening); });
      }
    } catch (const std::exception& e) {
      LOG.exception(QStringLiteral("StreamWorker failed"), e);
      // A cancelled read may fail as a consequence, and nobody waits for that error any more.
      if (!link->cancelled) {
        const QString text = QString::fromUtf8(e.what());
        link->with_stream([&](StreamWorker* w) { Q_EMIT w->error(text); });
      }
    } catch (...) {
      LOG.error(QStringLiteral("StreamWorker failed: unknown failure"));
      if (!link->cancelled)
        link->with_stream([&](StreamWorker* w) { Q_EMIT w->error(QStringLiteral("Unknown error")); });
    }
    LOG.info(QString::asprintf("PERF StreamWorker total: %.1f ms", ms_since(start)));
    // Comes last on success, error and cancel alike, so a receiver can clean up here.
    link->with_stream([&](StreamWorker* w) { Q_EMIT w->finished(); });
  }).detach();
}

TaskWorker::TaskWorker(std::function<QVariant()> callable, QObject* parent)
    : QObject(parent), callable_(std::move(callable)), link_(std::make_shared<WorkerLink>()) {
  link_->task = this;
}

// There is no cancel for a task: the callable runs to its end and its result is dropped.
TaskWorker::~TaskWorker() {
  std::lock_guard lock(link_->mutex);
  link_->task = nullptr;
}

void TaskWorker::start() {
  if (started_) return;
  started_ = true;
  std::thread([link = link_, callable = std::move(callable_)]() mutable {
    try {
      // Runs outside the link's mutex, so destroying the worker does not wait for a long task.
      const QVariant value = callable();
      link->with_task([&](TaskWorker* w) { Q_EMIT w->done(value); });
    } catch (const std::exception& e) {
      LOG.exception(QStringLiteral("TaskWorker failed"), e);
      const QString text = QString::fromUtf8(e.what());
      link->with_task([&](TaskWorker* w) { Q_EMIT w->error(text); });
    } catch (...) {
      LOG.error(QStringLiteral("TaskWorker failed: unknown failure"));
      link->with_task([&](TaskWorker* w) { Q_EMIT w->error(QStringLiteral("Unknown error")); });
    }
  }).detach();
}

StreamFactory text_stream(LumoraClient& client, const QString& text, bool short_answer, const QString& custom_prompt) {
  // The stream sends nothing until it is read, on the worker thread.
  auto stream = std::make_shared<ReplyStream>(client.stream_text(text, short_answer, custom_prompt));
  // The shared pointer keeps the lambda copyable even if a stream can only be moved. The stream is
  // moved out, so the factory is good for one call, which is all that start() makes.
  return [stream] { return std::move(*stream); };
}

StreamFactory multi_stream(LumoraClient& client, const QStringList& paths, const QString& text) {
  auto stream = std::make_shared<ReplyStream>(client.stream_multi_images(paths, text));
  return [stream] { return std::move(*stream); };
}

}  // namespace lumora
