#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace lumora::platform {

// A small HTTP server on 127.0.0.1 that answers GET requests from a thread of
// its own, one request per connection. It binds a free port itself and keeps
// that socket, so no other local program can take the port between choosing
// it and listening on it. Other methods get 501.
class LoopbackHttpServer {
 public:
  struct Reply {
    int status = 404;
    std::string content_type;  // with a body only
    std::string body;
  };
  // Called on the server's thread with the request target ("/path?query").
  using Handler = std::function<Reply(std::string_view target)>;

  // Longest a connection may take to send its request.
  static constexpr int REQUEST_TIMEOUT_MS = 2000;
  // Larger request heads are refused.
  static constexpr size_t MAX_HEAD_BYTES = 16384;
  // Connections read at once; more wait in the listen queue.
  static constexpr size_t MAX_CONNECTIONS = 16;

  explicit LoopbackHttpServer(Handler handler);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  bool start(QString* error);
  int port() const { return port_; }
  // Returns once the serving thread has ended and the port is closed.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
  int port_ = 0;
};

}  // namespace lumora::platform
