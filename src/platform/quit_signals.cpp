/*
 * Turns a termination signal into a call from the Qt event loop. The signal handler only writes a
 * byte into a socket pair; the notifier on the other end wakes the loop, which runs the callback
 * in ordinary context, where locking and allocating are allowed.
 */
#include "platform/quit_signals.h"

#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace lumora::platform {

namespace {

int g_pipe[2] = {-1, -1};

void on_signal(int) {
  const char byte = 1;
  // Only async-signal-safe calls here; the notifier does the rest.
  [[maybe_unused]] const ssize_t n = ::write(g_pipe[0], &byte, 1);
}

}  // namespace

void install_quit_signal_handler(QObject* context, std::function<void()> on_quit) {
  if (g_pipe[0] >= 0) return;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_pipe) != 0) return;
  auto* notifier = new QSocketNotifier(g_pipe[1], QSocketNotifier::Read, context);
  QObject::connect(notifier, &QSocketNotifier::activated, context, [notifier, on_quit = std::move(on_quit)] {
    char buf[16];
    [[maybe_unused]] const ssize_t n = ::read(g_pipe[1], buf, sizeof buf);
    // Disabled before the callback, so a further signal cannot start it again.
    notifier->setEnabled(false);
    on_quit();
  });
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
}

}  // namespace lumora::platform
