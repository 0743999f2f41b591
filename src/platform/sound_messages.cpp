/*
 * Redirects the diagnostics of ALSA and JACK to one callback held in a function-local static. The
 * libraries' handlers get no user data, so the functions installed here format their text and
 * reach the callback through sink(). A library that is not loaded when this runs is left alone.
 */
#include "platform/sound_messages.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace lumora::platform {

namespace {

std::function<void(const QString&)>& sink() {
  static std::function<void(const QString&)> instance;
  return instance;
}

void pass_on(const QString& message) {
  if (sink()) sink()(message);
}

decltype(&::snd_strerror) alsa_strerror = nullptr;

void alsa_message(const char* file, int line, const char* function, int err, const char* fmt, ...) {
  // Longer messages are cut at 1023 bytes; vsnprintf terminates the text either way.
  char text[1024];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  QString message = QStringLiteral("ALSA %1:%2 (%3) %4")
                        .arg(QString::fromUtf8(file))
                        .arg(line)
                        .arg(QString::fromUtf8(function), QString::fromUtf8(text));
  // The handler is installed only once alsa_strerror has been found, so the pointer is not null
  // here.
  if (err != 0) message += QStringLiteral(": ") + QString::fromUtf8(alsa_strerror(err));
  pass_on(message);
}

void jack_message(const char* text) { pass_on(QStringLiteral("JACK ") + QString::fromUtf8(text)); }

using JackHandlerSetter = void (*)(void (*)(const char*));

}  // namespace

void route_sound_library_messages(std::function<void(const QString&)> to) {
  static std::once_flag once;
  std::call_once(once, [&to] {
    // Stored before any handler is installed, as a message can come as soon as one is.
    sink() = std::move(to);
    // Both come in with PortAudio when it is loaded, each only if PortAudio
    // was built with it; they are looked up among the loaded libraries rather
    // than linked or loaded here, since nothing else uses them.
    if (void* alsa = dlopen(LUMORA_ASOUND_SONAME, RTLD_LAZY | RTLD_NOLOAD)) {
      alsa_strerror = reinterpret_cast<decltype(alsa_strerror)>(dlsym(alsa, "snd_strerror"));
      auto set = reinterpret_cast<decltype(&::snd_lib_error_set_handler)>(dlsym(alsa, "snd_lib_error_set_handler"));
      if (alsa_strerror && set) set(&alsa_message);
    }
    if (void* jack = dlopen("libjack.so.0", RTLD_LAZY | RTLD_NOLOAD)) {
      // Both setters take the same kind of function, so one handler serves errors and information
      // alike.
      for (const char* setter : {"jack_set_error_function", "jack_set_info_function"}) {
        if (auto set = reinterpret_cast<JackHandlerSetter>(dlsym(jack, setter))) set(&jack_message);
      }
    }
  });
}

}  // namespace lumora::platform
