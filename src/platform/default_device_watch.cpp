/*
 * Reports the sound server's default devices from a PulseAudio threaded main loop. A ready context
 * subscribes to events and queries the server; relevant events query again, and each answer goes
 * to on_change. A failed or ended connection arms a timer, which replaces the context and connects
 * anew. The context and the timer belong to the loop, so both are released before it.
 */
#include "platform/default_device_watch.h"

#include "platform/pulse_library.h"

#include <stdexcept>
#include <string>

namespace lumora::platform {

namespace {

constexpr pa_usec_t RETRY_USEC = 1000 * 1000;

}  // namespace

// Everything below runs on the main loop's thread, or with its lock held.
struct DefaultDeviceWatch::Impl {
  Callback on_change;
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_time_event* retry = nullptr;

  pa_mainloop_api* api() const { return pulse().threaded_mainloop_get_api(loop); }

  void connect() {
    context = pulse().context_new(api(), "Lumora");
    if (!context) {
      schedule_retry();
      return;
    }
    pulse().context_set_state_callback(context, &Impl::on_state, this);
    pulse().context_set_subscribe_callback(context, &Impl::on_event, this);
    // NOAUTOSPAWN keeps the watch from launching a sound server itself; it waits for one through
    // the retries.
    if (pulse().context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) schedule_retry();
  }

  void drop_context() {
    if (!context) return;
    // Callbacks go first: disconnecting moves the context to TERMINATED, and on_state would answer
    // that by arming another retry.
    pulse().context_set_state_callback(context, nullptr, nullptr);
    pulse().context_set_subscribe_callback(context, nullptr, nullptr);
    pulse().context_disconnect(context);
    pulse().context_unref(context);
    context = nullptr;
  }

  // The context is never freed inside its own callback: a fresh one is made
  // from the timer.
  void schedule_retry() {
    timeval when{};
    // timeval_add changes `when` in place, so 10 s 400000 µs becomes 11 s 400000 µs, the absolute
    // time the timer needs.
    pulse().timeval_add(pulse().gettimeofday(&when), RETRY_USEC);
    // At most one timer is pending; a second failure before it fires pushes it back instead of
    // adding another.
    if (retry) {
      api()->time_restart(retry, &when);
    } else {
      retry = api()->time_new(api(), &when, &Impl::on_retry, this);
    }
  }

  void query() {
    // The unref gives up just this reference; the request still runs and its answer reaches
    // on_server_info.
    if (pa_operation* op = pulse().context_get_server_info(context, &Impl::on_server_info, this))
      pulse().operation_unref(op);
  }

  static void on_retry(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* user) {
    auto* self = static_cast<Impl*>(user);
    // Freed and cleared before connecting, because connect() may fail at once and schedule_retry
    // would otherwise restart a freed event.
    api->time_free(event);
    self->retry = nullptr;
    self->drop_context();
    self->connect();
  }

  static void on_state(pa_context* context, void* user) {
    auto* self = static_cast<Impl*>(user);
    switch (pulse().context_get_state(context)) {
      case PA_CONTEXT_READY: {
        const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK |
                                                              PA_SUBSCRIPTION_MASK_SOURCE);
        // Subscribing before the query means a change made while the query is under way still
        // arrives as an event.
        if (pa_operation* op = pulse().context_subscribe(context, mask, nullptr, nullptr)) pulse().operation_unref(op);
        self->query();
        break;
      }
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        self->schedule_retry();
        break;
      default:
        break;
    }
  }

  // Devices that come and go can change the defaults without a server event
  // on some servers; property changes of a device cannot.
  static void on_event(pa_context*, pa_subscription_event_type_t type, uint32_t, void* user) {
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    // A sink being removed leads to a query, while a volume change on it does not.
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER ||
        ((facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE) &&
         kind != PA_SUBSCRIPTION_EVENT_CHANGE)) {
      static_cast<Impl*>(user)->query();
    }
  }

  static void on_server_info(pa_context*, const pa_server_info* info, void* user) {
    if (!info) return;
    auto* self = static_cast<Impl*>(user);
    // Nothing is compared with the previous answer, so the owner can be told the same defaults
    // twice. A name the server leaves out keeps its field's initial value.
    DefaultDevices now;
    if (info->default_sink_name) now.sink = QString::fromUtf8(info->default_sink_name);
    if (info->default_source_name) now.source = QString::fromUtf8(info->default_source_name);
    try {
      if (self->on_change) self->on_change(now);
    } catch (...) {
      // The watcher's thread must go on whatever the owner does with the news.
    }
  }
};

DefaultDeviceWatch::DefaultDeviceWatch(Callback on_change) : impl_(std::make_unique<Impl>()) {
  impl_->on_change = std::move(on_change);
  impl_->loop = pulse().threaded_mainloop_new();
  if (!impl_->loop) throw std::runtime_error("cannot create a PulseAudio main loop");
  pulse().threaded_mainloop_lock(impl_->loop);
  impl_->connect();
  pulse().threaded_mainloop_unlock(impl_->loop);
  if (pulse().threaded_mainloop_start(impl_->loop) < 0) {
    // A constructor that throws gets no destructor call, so the context and then the loop are
    // released here.
    impl_->drop_context();
    pulse().threaded_mainloop_free(impl_->loop);
    throw std::runtime_error("cannot start a PulseAudio main loop");
  }
}

DefaultDeviceWatch::~DefaultDeviceWatch() {
  // Stopping joins the loop's thread, so the lines below need no lock. The caller must not hold
  // the lock here, nor destroy the watch from inside its callback, where the thread would wait for
  // itself.
  pulse().threaded_mainloop_stop(impl_->loop);
  if (impl_->retry) impl_->api()->time_free(impl_->retry);
  impl_->drop_context();
  pulse().threaded_mainloop_free(impl_->loop);
}

}  // namespace lumora::platform
