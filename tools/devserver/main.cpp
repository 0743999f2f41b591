// lumora-devserver: the local stand-in for the Lumora service and website.
#include "dev_server.h"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <thread>

int main(int argc, char** argv) {
  using namespace lumora::devserver;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") {
      std::fputs(usage().c_str(), stdout);
      return 0;
    }
  }
  std::string error;
  const auto options = parse_options(args, error);
  if (!options) {
    std::fprintf(stderr, "lumora-devserver: %s\n%s", error.c_str(), usage().c_str());
    return 2;
  }

  // Stop signals are taken by one thread with sigwait, before any other thread starts.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  DevServer server(*options);
  const int port = server.bind();
  if (port <= 0) {
    std::fprintf(stderr, "lumora-devserver: cannot listen on 127.0.0.1:%d\n", options->port);
    return 1;
  }
  std::printf("%d\n", port);
  std::printf("lumora-devserver: local stand-in for the Lumora service and website on http://127.0.0.1:%d\n", port);
  std::fflush(stdout);

  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    server.stop();
  });
  server.serve();
  // serve() returned by itself only on a failure; wake the waiter either way.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  return 0;
}
