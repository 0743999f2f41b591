/*
 * Runs a small sign-in website on a background thread and provides helpers for testing loopback
 * ports. Handlers and test code share the canned replies, the request log and the code lists, all
 * under one mutex. A code starts in the redirect from /desktop-auth and comes back through
 * /api/exchange-code, where it buys one token. Canned replies apply to requests handled after they
 * are set, so set them before triggering the sign-in.
 */
#include "support/auth_website.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace lumora::test {

namespace {

std::string json_reply(const nlohmann::json& j) { return j.dump(); }

void send_reply(httplib::Response& res, const AuthWebsite::Reply& reply) {
  res.status = reply.status;
  res.set_content(reply.body, reply.content_type.c_str());
}

}  // namespace

AuthWebsite::AuthWebsite() {
  // Runs once the body has been read.
  server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mutex_);
    requests_.push_back({req.method, req.path, req.get_header_value("Content-Type"), req.body});
  });

  server_.Post("/api/login", [this](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    if (stall_login_) {
      // Waiting releases mutex_, so the other routes and the getters keep working meanwhile.
      released_.wait(lock, [this] { return stopping_; });
      return;
    }
    if (login_reply_) return send_reply(res, *login_reply_);
    // With exceptions off, malformed JSON gives a discarded value that is no object. The user is
    // then empty and the login still succeeds, while "dev" gets "token-for-dev".
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    const std::string user = body.is_object() ? body.value("username", "") : "";
    res.set_content(json_reply({{"status", "success"}, {"token", "token-for-" + user}, {"username", user}}),
                    "application/json");
  });

  server_.Get("/desktop-auth", [this](const httplib::Request& req, httplib::Response& res) {
    std::string code;
    {
      std::lock_guard lock(mutex_);
      code = "code" + std::to_string(next_code_++);
      issued_.push_back(code);
    }
    res.status = 302;
    // For port=5000 and state=abc the first redirect leads to port 5000 with
    // /callback?code=code1&state=abc.
    res.set_header("Location", "http://127.0.0.1:" + req.get_param_value("port") + "/callback?code=" + code +
                                   "&state=" + req.get_param_value("state"));
  });

  server_.Post("/api/exchange-code", [this](const httplib::Request& req, httplib::Response& res) {
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    const std::string code = body.is_object() ? body.value("code", "") : "";
    std::lock_guard lock(mutex_);
    // Recorded before any decision, so refused codes and those met by a canned reply are listed
    // too.
    exchanged_.push_back(code);
    if (exchange_reply_) return send_reply(res, *exchange_reply_);
    const bool issued = std::find(issued_.begin(), issued_.end(), code) != issued_.end();
    // The insert comes last, so only issued codes are marked as redeemed. Its second member is
    // false on a repeat: code1 gives "token-code1" once, then status 400.
    if (code.empty() || !issued || !redeemed_.insert(code).second) {
      res.status = 400;
      res.set_content(json_reply({{"detail", "Unknown or expired code."}}), "application/json");
      return;
    }
    res.set_content(json_reply({{"token", token_for(code)}, {"username", "dev"}}), "application/json");
  });

  // Binding before the thread starts makes port_ final by the time the constructor returns; a
  // failed bind starts no thread.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ > 0) thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (port_ > 0 && !server_.is_running()) std::this_thread::yield();
}

AuthWebsite::~AuthWebsite() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so that a stalled login cannot miss the wake-up between its check and its
    // wait. It must wake before the join below, which would otherwise hang.
    stopping_ = true;
  }
  released_.notify_all();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

void AuthWebsite::set_login_reply(Reply reply) {
  std::lock_guard lock(mutex_);
  login_reply_ = std::move(reply);
}

void AuthWebsite::set_exchange_reply(Reply reply) {
  std::lock_guard lock(mutex_);
  exchange_reply_ = std::move(reply);
}

void AuthWebsite::stall_login() {
  std::lock_guard lock(mutex_);
  stall_login_ = true;
}

std::vector<AuthWebsite::Request> AuthWebsite::requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<Request> out;
  for (const Request& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::vector<std::string> AuthWebsite::issued_codes() const {
  std::lock_guard lock(mutex_);
  return issued_;
}

std::vector<std::string> AuthWebsite::exchanged_codes() const {
  std::lock_guard lock(mutex_);
  return exchanged_;
}

// Port 0 in the cleared address lets the kernel pick a free one, which getsockname reads back.
// port_ stays 0 on failure.
ClosedPort::ClosedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port_ = ntohs(addr.sin_port);
  }
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

bool loopback_port_open(int port, const char* address) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Takes numeric addresses only; a host name such as "localhost" returns false.
  if (::inet_pton(AF_INET, address, &addr.sin_addr) != 1) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return open;
}

}  // namespace lumora::test
