#pragma once

#include <QList>
#include <QObject>
#include <QUrl>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumora::test {

// What the browser saw for one request. status -1: no answer at all.
struct Visit {
  std::string method;
  std::string target;
  int status = -1;
  std::string content_type;
  std::string location;
  std::string body;
};

// One request to 127.0.0.1:port, "GET" or "POST".
Visit http_request(int port, const std::string& method, const std::string& target);
// An HTTP/1.0 request on a raw socket, read until the server closes the
// connection; status -1 when it does not.
Visit http10_request(int port, const std::string& target);

// Stands in for the default browser: registered for "http" addresses, it runs
// its script on a thread of its own, as a real browser would, and keeps what it saw.
class Browser : public QObject {
  Q_OBJECT

 public:
  using Script = std::function<void(Browser&, const QUrl&)>;

  explicit Browser(Script script);
  ~Browser() override;

  void join();
  QList<QUrl> opened() const;
  std::vector<Visit> visits() const;

  // Browser actions, for scripts. method "GET/1.0" makes an HTTP/1.0 request.
  Visit visit(int port, const std::string& method, const std::string& target);
  // Loads the sign-in page and follows its redirect, as a browser does.
  void follow(const QUrl& url);

 public Q_SLOTS:
  void open(const QUrl& url);

 private:
  Script script_;
  mutable std::mutex mutex_;
  QList<QUrl> opened_;
  std::vector<Visit> visits_;
  std::vector<std::thread> threads_;
};

}  // namespace lumora::test
