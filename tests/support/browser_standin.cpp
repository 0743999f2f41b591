/*
 * Sends single HTTP requests to loopback ports and turns addresses opened through QDesktopServices
 * into scripted browser sessions. Each opened address is recorded and gets its own thread, where
 * the script calls visit or follow and the results collect in a shared list under a mutex. Call
 * join before reading the visits if the scripts must have finished.
 */
#include "support/browser_standin.h"

#include <QDesktopServices>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lumora::test {

Visit http_request(int port, const std::string& method, const std::string& target) {
  httplib::Client client("127.0.0.1", port);
  // Sends the target exactly as given, so escapes already in it are not encoded again.
  client.set_url_encode(false);
  client.set_connection_timeout(10);
  client.set_read_timeout(10);
  Visit v;
  v.method = method;
  v.target = target;
  const httplib::Result r = method == "POST" ? client.Post(target.c_str()) : client.Get(target.c_str());
  if (!r) return v;
  v.status = r->status;
  v.content_type = r->get_header_value("Content-Type");
  v.location = r->get_header_value("Location");
  v.body = r->body;
  return v;
}

// Collects bytes until recv reports the end of the connection. If the server keeps it open, the
// 10-second timeout makes recv fail, the text is dropped and status stays -1.
Visit http10_request(int port, const std::string& target) {
  Visit v;
  v.method = "GET/1.0";
  v.target = target;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return v;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string raw;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET " + target + " HTTP/1.0\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<size_t>(n));
      if (n < 0) raw.clear();
    }
  }
  ::close(fd);
  const size_t head_end = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.") || head_end == std::string::npos) return v;
  // In "HTTP/1.1 200 OK" the three characters from index 9 are the status.
  v.status = std::stoi(raw.substr(9, 3));
  v.body = raw.substr(head_end + 4);
  const std::string head = raw.substr(0, head_end);
  const size_t ct = head.find("Content-Type: ");
  // 14 is the length of "Content-Type: ". If this is the last header, find returns npos and the
  // huge length makes substr take the rest.
  if (ct != std::string::npos) v.content_type = head.substr(ct + 14, head.find("\r\n", ct) - ct - 14);
  return v;
}

Browser::Browser(Script script) : script_(std::move(script)) {
  // Qt invokes the handler by name, so open has to remain a slot.
  QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open");
}

Browser::~Browser() {
  // Unregistered first, so no new thread is added while join walks the list.
  QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
  join();
}

// Takes no lock, because the scripts need mutex_ to finish their visits; holding it here would
// deadlock.
void Browser::join() {
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

QList<QUrl> Browser::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::vector<Visit> Browser::visits() const {
  std::lock_guard lock(mutex_);
  return visits_;
}

Visit Browser::visit(int port, const std::string& method, const std::string& target) {
  // The request runs outside the lock, so a slow answer does not block other scripts or the
  // getters.
  Visit v = method == "GET/1.0" ? http10_request(port, target) : http_request(port, method, target);
  std::lock_guard lock(mutex_);
  visits_.push_back(v);
  return v;
}

void Browser::follow(const QUrl& url) {
  // Removing scheme and authority leaves the path and query, such as /desktop-auth?port=5000.
  const Visit page = visit(url.port(), "GET", url.toString(QUrl::RemoveScheme | QUrl::RemoveAuthority).toStdString());
  if (page.status != 302) return;
  const QUrl next(QString::fromStdString(page.location));
  visit(next.port(), "GET", next.toString(QUrl::RemoveScheme | QUrl::RemoveAuthority).toStdString());
}

void Browser::open(const QUrl& url) {
  std::lock_guard lock(mutex_);
  opened_.append(url);
  // The url is copied into the thread, since the reference may end with this call.
  threads_.emplace_back([this, url] { script_(*this, url); });
}

}  // namespace lumora::test
