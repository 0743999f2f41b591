#pragma once

#include <QString>

#include <httplib.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace lumora::test {

// The sign-in side of the companion website, on 127.0.0.1 in the test process:
//   POST /api/login          accepts anyone, or answers with a canned reply
//   GET  /desktop-auth       issues a one-time code and redirects the browser
//                            to the loopback callback (port and state from the query)
//   POST /api/exchange-code  trades an issued code for a token once, or answers
//                            with a canned reply
class AuthWebsite {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
  };
  struct Request {
    std::string method;
    std::string path;
    std::string content_type;
    std::string body;
  };

  AuthWebsite();
  ~AuthWebsite();
  AuthWebsite(const AuthWebsite&) = delete;
  AuthWebsite& operator=(const AuthWebsite&) = delete;

  int port() const { return port_; }
  QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }

  void set_login_reply(Reply reply);
  void set_exchange_reply(Reply reply);
  // Holds every /api/login reply back until the website is destroyed.
  void stall_login();

  std::vector<Request> requests(const std::string& path) const;
  std::vector<std::string> issued_codes() const;
  // The "code" members posted to /api/exchange-code, in order.
  std::vector<std::string> exchanged_codes() const;
  // The token handed out for an issued code.
  static std::string token_for(const std::string& code) { return "token-" + code; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool stopping_ = false;
  bool stall_login_ = false;
  std::optional<Reply> login_reply_;
  std::optional<Reply> exchange_reply_;
  std::vector<Request> requests_;
  std::vector<std::string> issued_;
  std::vector<std::string> exchanged_;
  std::set<std::string> redeemed_;
  int next_code_ = 1;
};

// A socket bound to a loopback port without listening: connecting to it is
// refused, and no other program can take the port while it lives.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }
  QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// True when something accepts connections at `address` (IPv4) and `port`.
bool loopback_port_open(int port, const char* address = "127.0.0.1");

}  // namespace lumora::test
