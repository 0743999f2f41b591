/*
 * Names the PulseAudio functions the program uses in a single macro table and builds from it a
 * struct through which they are called. Each row pairs a member name with the exported symbol, and
 * whoever expands the table decides what X makes of a row: the struct turns it into a member, and
 * pulse() passes the same table to the loader. Callers fetch the struct from pulse() and must be
 * ready for it to throw. The PulseAudio headers supply the types and constants, which need no
 * loaded library.
 */
#pragma once

#include "platform/runtime_library.h"

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>

namespace lumora::platform {

// Every PulseAudio function the program calls, as member and exported symbol.
#define LUMORA_PULSE_FUNCTIONS(X)                                      \
  X(context_connect, pa_context_connect)                               \
  X(context_disconnect, pa_context_disconnect)                         \
  X(context_errno, pa_context_errno)                                   \
  X(context_get_server_info, pa_context_get_server_info)               \
  X(context_get_sink_info_list, pa_context_get_sink_info_list)         \
  X(context_get_state, pa_context_get_state)                           \
  X(context_new, pa_context_new)                                       \
  X(context_set_state_callback, pa_context_set_state_callback)         \
  X(context_set_subscribe_callback, pa_context_set_subscribe_callback) \
  X(context_subscribe, pa_context_subscribe)                           \
  X(context_unref, pa_context_unref)                                   \
  X(gettimeofday, pa_gettimeofday)                                     \
  X(mainloop_dispatch, pa_mainloop_dispatch)                           \
  X(mainloop_free, pa_mainloop_free)                                   \
  X(mainloop_get_api, pa_mainloop_get_api)                             \
  X(mainloop_new, pa_mainloop_new)                                     \
  X(mainloop_poll, pa_mainloop_poll)                                   \
  X(mainloop_prepare, pa_mainloop_prepare)                             \
  X(operation_cancel, pa_operation_cancel)                             \
  X(operation_get_state, pa_operation_get_state)                       \
  X(operation_unref, pa_operation_unref)                               \
  X(sample_spec_valid, pa_sample_spec_valid)                           \
  X(stream_connect_record, pa_stream_connect_record)                   \
  X(stream_disconnect, pa_stream_disconnect)                           \
  X(stream_drop, pa_stream_drop)                                       \
  X(stream_get_state, pa_stream_get_state)                             \
  X(stream_new, pa_stream_new)                                         \
  X(stream_peek, pa_stream_peek)                                       \
  X(stream_set_read_callback, pa_stream_set_read_callback)             \
  X(stream_set_state_callback, pa_stream_set_state_callback)           \
  X(stream_unref, pa_stream_unref)                                     \
  X(strerror, pa_strerror)                                             \
  X(threaded_mainloop_free, pa_threaded_mainloop_free)                 \
  X(threaded_mainloop_get_api, pa_threaded_mainloop_get_api)           \
  X(threaded_mainloop_lock, pa_threaded_mainloop_lock)                 \
  X(threaded_mainloop_new, pa_threaded_mainloop_new)                   \
  X(threaded_mainloop_signal, pa_threaded_mainloop_signal)             \
  X(threaded_mainloop_start, pa_threaded_mainloop_start)               \
  X(threaded_mainloop_stop, pa_threaded_mainloop_stop)                 \
  X(threaded_mainloop_unlock, pa_threaded_mainloop_unlock)             \
  X(threaded_mainloop_wait, pa_threaded_mainloop_wait)                 \
  X(timeval_add, pa_timeval_add)

// libpulse, loaded when speaker capture or the default devices are first
// needed: it and the codec libraries under it stay out of runs that never
// listen.
struct Pulse {
  // One member per row: X(context_new, pa_context_new) gives context_new, reached as
  // pulse().context_new. To use a further PulseAudio function, add a row with its exact exported
  // name; the members and the symbols to load come from the same table, so they cannot drift
  // apart. Calling a pa_ function directly would instead make the program need the library at link
  // time, and so in runs that never touch audio.
  LUMORA_PULSE_FUNCTIONS(LUMORA_RUNTIME_MEMBER)
};

// The loaded library, the same on every call and thread. Throws
// std::runtime_error naming the library when it cannot be loaded.
const Pulse& pulse();

}  // namespace lumora::platform
