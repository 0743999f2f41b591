// The loopback HTTP listener the browser sign-in returns to, spoken to over
// real sockets: what it answers, and that no client can hold it up.
#include "platform/loopback_http.h"

#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

using namespace lumora::platform;

namespace {

// Returns a connected socket that the caller must close, or -1 with nothing left open. The system
// completes the connection from the listener's queue, so success does not mean that the server has
// accepted it yet.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Address and port are stored in network byte order, hence the conversions.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_text(int fd, const std::string& text) {
  // MSG_NOSIGNAL turns writing to a closed connection into an error return; otherwise SIGPIPE
  // would end the test program. A partial write counts as failure too.
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Everything until the server closes, or what came within `ms`.
std::string read_all(int fd, int ms = 10000) {
  std::string out;
  char buf[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // The limit applies to each wait and starts anew after every chunk, so it does not bound the
    // whole read.
    if (::poll(&p, 1, ms) <= 0) return out;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly close and a negative value an error such as a reset. Both return what has
    // arrived so far.
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

bool still_open(int fd) {
  char c;
  // Looks without blocking. Zero means closed and 1 means that an answer arrived, so only "would
  // block" counts as open and still unanswered.
  const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

class LoopbackHttpTest : public QObject {
  Q_OBJECT

 private:
  static LoopbackHttpServer::Handler echo() {
    return [](std::string_view target) {
      LoopbackHttpServer::Reply reply;
      // Other targets get the default reply, which the "/else" row expects to go out as a 404
      // without a body. substr() accepts targets shorter than five characters.
      if (target.substr(0, 5) != "/page") return reply;
      reply.status = 200;
      reply.content_type = "text/plain";
      reply.body = "target " + std::string(target);
      return reply;
    };
  }

 private Q_SLOTS:
  void answers_data() {
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("status_line");
    QTest::addColumn<QByteArray>("body");
    // The target reaches the handler with its query and still encoded: %2F comes back as %2F.
    QTest::newRow("a page") << QByteArray("GET /page?a=1&b=%2F HTTP/1.1\r\nHost: x\r\n\r\n")
                            << QByteArray("HTTP/1.1 200 OK") << QByteArray("target /page?a=1&b=%2F");
    // A head may also end with two bare newlines, and an HTTP/1.0 request is answered with an
    // HTTP/1.1 status line.
    QTest::newRow("bare newlines") << QByteArray("GET /page HTTP/1.0\n\n") << QByteArray("HTTP/1.1 200 OK")
                                   << QByteArray("target /page");
    QTest::newRow("not found") << QByteArray("GET /else HTTP/1.1\r\n\r\n") << QByteArray("HTTP/1.1 404 Not Found")
                               << QByteArray();
    QTest::newRow("not a GET") << QByteArray("POST /page HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc")
                               << QByteArray("HTTP/1.1 501 Not Implemented") << QByteArray();
    QTest::newRow("no target") << QByteArray("GET\r\n\r\n") << QByteArray("HTTP/1.1 400 Bad Request") << QByteArray();
    // No blank line ever ends this head, so the server has to answer on size alone, without
    // waiting for the rest.
    QTest::newRow("head too large") << QByteArray("GET /page HTTP/1.1\r\nX: ") + QByteArray(40000, 'x')
                                    << QByteArray("HTTP/1.1 431 Request Header Fields Too Large") << QByteArray();
  }

  void answers() {
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, status_line);
    QFETCH(QByteArray, body);
    LoopbackHttpServer server(echo());
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    QVERIFY(server.port() > 0);
    const int fd = connect_to(server.port());
    QVERIFY(fd >= 0);
    // A large request may be answered and closed before all of it was sent.
    send_text(fd, request.toStdString());
    const QByteArray reply = QByteArray::fromStdString(read_all(fd));
    ::close(fd);
    QVERIFY2(reply.startsWith(status_line + "\r\n"), reply.left(200).constData());
    QVERIFY(reply.contains("\r\nConnection: close\r\n"));
    QVERIFY(reply.contains("\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n"));
    // The 4 skips the blank line. Everything up to the close is compared, so stray bytes after the
    // body would fail.
    QCOMPARE(reply.mid(reply.indexOf("\r\n\r\n") + 4), body);
    if (!body.isEmpty()) QVERIFY(reply.contains("\r\nContent-Type: text/plain\r\n"));
    // It goes on serving.
    const int again = connect_to(server.port());
    // If connecting failed, the descriptor is -1 and sending on it fails as well, so this check
    // covers both.
    QVERIFY(send_text(again, "GET /page HTTP/1.1\r\n\r\n"));
    QVERIFY(QByteArray::fromStdString(read_all(again)).startsWith("HTTP/1.1 200 OK\r\n"));
    ::close(again);
  }

  // Browsers open connections ahead of use and may send nothing on them.
  void silent_and_stalled_clients_hold_up_nobody() {
    LoopbackHttpServer server(echo());
    QVERIFY(server.start(nullptr));
    const int silent = connect_to(server.port());
    const int stalled = connect_to(server.port());
    QVERIFY(silent >= 0 && stalled >= 0);
    // The blank line is missing, so this request stays incomplete for good.
    QVERIFY(send_text(stalled, "GET /page HTTP/1.1\r\nHost: x\r\n"));
    // Connects last on purpose: a server that finished its clients one after another would be
    // stuck on the first two.
    const int real = connect_to(server.port());
    QVERIFY(send_text(real, "GET /page HTTP/1.1\r\n\r\n"));
    QVERIFY(QByteArray::fromStdString(read_all(real)).startsWith("HTTP/1.1 200 OK\r\n"));
    ::close(real);
    // Answered while the others were still open; they are dropped, unanswered,
    // once their time is up.
    QVERIFY(still_open(silent));
    QVERIFY(still_open(stalled));
    // An empty string is required, so not even an error status may be sent before the close.
    QCOMPARE(read_all(silent), std::string());
    QCOMPARE(read_all(stalled), std::string());
    ::close(silent);
    ::close(stalled);
  }

  void stop_ends_with_clients_connected_and_frees_the_port() {
    // Atomic because the server calls the handler on a thread other than the one that reads the
    // count.
    std::atomic<int> calls{0};
    LoopbackHttpServer server([&calls](std::string_view) {
      ++calls;
      return LoopbackHttpServer::Reply{};
    });
    QVERIFY(server.start(nullptr));
    const int port = server.port();
    const int idle = connect_to(port);
    QVERIFY(idle >= 0);
    server.stop();
    QCOMPARE(read_all(idle), std::string());
    ::close(idle);
    // Refused, which shows that the listening socket itself is gone and not just the client
    // connections.
    QCOMPARE(connect_to(port), -1);
    // The idle client never sent a request, so stopping must not invent a call for it.
    QCOMPARE(calls.load(), 0);
    server.stop();  // again: nothing left to do
  }
};

QTEST_GUILESS_MAIN(LoopbackHttpTest)
#include "test_loopback_http.moc"
