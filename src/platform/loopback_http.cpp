/*
 * Answers HTTP GET requests on the loopback interface from a single thread, which polls a wake
 * pipe, the listening socket and the open connections together. Starting opens the socket and the
 * pipe before the thread exists; stopping writes to the pipe, joins the thread and only then
 * closes them, so the shared state needs no lock. Each connection gathers bytes until its request
 * head ends, then gets one reply from the handler and is closed. The handler runs on that same
 * thread, so a slow one holds up every other connection. Systems without this socket code get a
 * version whose start fails with a reason.
 */
#include "platform/loopback_http.h"

#if defined(__unix__) || defined(__APPLE__)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <thread>
#include <vector>

namespace lumora::platform {

namespace {

using Clock = std::chrono::steady_clock;

#if defined(MSG_NOSIGNAL)
// Sending to a client that has already gone then fails with an error, instead of raising SIGPIPE,
// which would end the process by default.
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = 0;
#endif

// A handler may return other codes too; they are sent with the phrase "Unknown".
const char* reason_of(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    default:
      return "Unknown";
  }
}

// Descriptors must not leak into programs the application starts, and no
// call may block the serving loop.
bool prepare(int fd) {
  // The present flags are read first, so that setting one bit keeps the others.
  const int fd_flags = ::fcntl(fd, F_GETFD);
  const int fl_flags = ::fcntl(fd, F_GETFL);
  return fd_flags >= 0 && fl_flags >= 0 && ::fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) == 0 &&
         ::fcntl(fd, F_SETFL, fl_flags | O_NONBLOCK) == 0;
}

// Rounds up, so 0.4 ms left gives 1 and poll does not spin on a zero timeout just before the
// deadline. A deadline in the past gives 0.
int ms_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

// One send may take only part of the data, so this goes on from where it stopped. It gives up
// without a word on an error or at the deadline; the caller closes the connection either way.
void send_all(int fd, const std::string& data, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, SEND_FLAGS);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (ms_until(deadline) > 0 && ::poll(&p, 1, ms_until(deadline)) > 0) continue;
    }
    return;
  }
}

// Where the request head ends, or npos while it is incomplete.
size_t head_end(const std::string& head) {
  // The blank line may come with CRLF or with bare line feeds. Callers only compare the result
  // with npos.
  const size_t crlf = head.find("\r\n\r\n");
  if (crlf != std::string::npos) return crlf;
  return head.find("\n\n");
}

// Has no destructor: serve() owns the descriptor and closes it. The deadline is set once on
// accepting, so a client sending a byte at a time gains no extra time.
struct Connection {
  int fd = -1;
  std::string head;
  Clock::time_point deadline;
};

}  // namespace

// The thread works on this object through a plain pointer, so it has to be joined before the
// object goes.
struct LoopbackHttpServer::State {
  Handler handler;
  int listen_fd = -1;
  // The thread polls wake[0] and stop() writes to wake[1]; -1 means not open.
  int wake[2] = {-1, -1};
  std::thread thread;

  void serve();
  void answer(Connection& c) const;
  LoopbackHttpServer::Reply reply_to(const std::string& head) const;
};

// Looks at the first line only. In "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target
// is the 6 characters from 4 on, "/a?b=1".
LoopbackHttpServer::Reply LoopbackHttpServer::State::reply_to(const std::string& head) const {
  Reply reply;
  const std::string line = head.substr(0, head.find('\n'));
  const size_t first = line.find(' ');
  const size_t second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
  // Refuses a line that starts with a space, lacks a second space or has an empty target.
  if (first == 0 || second == std::string::npos || second == first + 1) {
    reply.status = 400;
    return reply;
  }
  if (line.compare(0, first, "GET") != 0) {
    reply.status = 501;
    return reply;
  }
  try {
    // The target points into the local line, so a handler must copy what it wants to keep.
    return handler(std::string_view(line).substr(first + 1, second - first - 1));
  } catch (const std::exception&) {
    // An exception that left the serving thread would end the whole process.
    reply.status = 500;
    return reply;
  }
}

void LoopbackHttpServer::State::answer(Connection& c) const {
  // Called once the head is complete, or once it has grown too large without ending.
  const Reply reply = head_end(c.head) == std::string::npos ? Reply{431, {}, {}} : reply_to(c.head);
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_of(reply.status) + "\r\n";
  if (!reply.body.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
  send_all(c.fd, out, c.deadline);
  // Whatever else the client sent is read away, so that closing does not
  // reset the connection before the client has read the answer.
  ::shutdown(c.fd, SHUT_WR);
  char sink[1024];
  // The socket does not block, so this ends as soon as nothing more is waiting.
  while (::recv(c.fd, sink, sizeof sink, 0) > 0) {
  }
}

// Each round rebuilds the poll list: slot 0 is the wake pipe, slot 1 the listening socket, and
// slot i + 2 belongs to open[i]. New connections are therefore added only after the existing ones
// have been handled.
void LoopbackHttpServer::State::serve() {
  std::vector<Connection> open;
  std::vector<pollfd> fds;
  while (true) {
    fds.clear();
    fds.push_back({wake[0], POLLIN, 0});
    // At the limit no events are asked for, so waiting clients do not wake the loop.
    fds.push_back({listen_fd, static_cast<short>(open.size() < MAX_CONNECTIONS ? POLLIN : 0), 0});
    // Without connections poll waits with no limit; otherwise it waits for the nearest deadline.
    int timeout = -1;
    for (const Connection& c : open) {
      fds.push_back({c.fd, POLLIN, 0});
      const int left = ms_until(c.deadline);
      timeout = timeout < 0 ? left : std::min(timeout, left);
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    // The byte is not read, since the pipe is closed after the thread ends.
    if (fds[0].revents != 0) break;

    std::vector<Connection> still_open;
    for (size_t i = 0; i < open.size(); ++i) {
      Connection& c = open[i];
      bool done = false;
      if (fds[i + 2].revents != 0) {
        char buf[4096];
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) {
          c.head.append(buf, static_cast<size_t>(n));
          // A head that ends in the same read that takes it past the limit is still answered
          // normally.
          if (head_end(c.head) != std::string::npos || c.head.size() > MAX_HEAD_BYTES) {
            answer(c);
            done = true;
          }
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          done = true;
        }
      }
      // A client that never finishes its request is dropped without an answer.
      if (!done && Clock::now() >= c.deadline) done = true;
      if (done) {
        ::close(c.fd);
      } else {
        still_open.push_back(std::move(c));
      }
    }
    open.swap(still_open);

    if (fds[1].revents & POLLIN) {
      // One client is accepted per round; if more wait, the next poll returns at once.
      const int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd >= 0) {
        if (prepare(fd)) {
          open.push_back({fd, {}, Clock::now() + std::chrono::milliseconds(REQUEST_TIMEOUT_MS)});
        } else {
          ::close(fd);
        }
      }
    }
  }
  for (const Connection& c : open) ::close(c.fd);
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : state_(std::make_unique<State>()) {
  state_->handler = std::move(handler);
}

// Destroying a thread object that was not joined would end the process.
LoopbackHttpServer::~LoopbackHttpServer() { stop(); }

// Does nothing while the thread runs. A failure at any step goes through stop(), which closes
// whatever was opened so far.
bool LoopbackHttpServer::start(QString* error) {
  const auto fail = [&](const QString& why) {
    if (error) *error = why;
    stop();
    return false;
  };
  if (state_->thread.joinable()) return true;
  state_->listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (state_->listen_fd < 0 || !prepare(state_->listen_fd)) {
    return fail(QStringLiteral("cannot listen on the loopback interface"));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port; getsockname then reads the chosen one back into the
  // address.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(state_->listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(state_->listen_fd, 16) != 0 ||
      ::getsockname(state_->listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(QStringLiteral("cannot listen on the loopback interface"));
  }
  if (::pipe(state_->wake) != 0 || !prepare(state_->wake[0]) || !prepare(state_->wake[1])) {
    return fail(QStringLiteral("cannot start the loopback listener"));
  }
  port_ = ntohs(address.sin_port);
  try {
    state_->thread = std::thread([state = state_.get()] { state->serve(); });
  } catch (const std::exception&) {
    return fail(QStringLiteral("cannot start the loopback listener"));
  }
  return true;
}

// The join comes before the closing, as the thread still uses these descriptors. Setting them to
// -1 makes a second call harmless and lets start() begin afresh.
void LoopbackHttpServer::stop() {
  if (state_->thread.joinable()) {
    const char wake = 0;
    while (::write(state_->wake[1], &wake, 1) < 0 && errno == EINTR) {
    }
    state_->thread.join();
  }
  for (int* fd : {&state_->listen_fd, &state_->wake[0], &state_->wake[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

}  // namespace lumora::platform

#else

namespace lumora::platform {

struct LoopbackHttpServer::State {};

LoopbackHttpServer::LoopbackHttpServer(Handler) : state_(std::make_unique<State>()) {}
LoopbackHttpServer::~LoopbackHttpServer() = default;

bool LoopbackHttpServer::start(QString* error) {
  if (error) *error = QStringLiteral("a loopback listener is not available on this system");
  return false;
}

void LoopbackHttpServer::stop() {}

}  // namespace lumora::platform

#endif
