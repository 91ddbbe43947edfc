#pragma once
// A loopback HTTP/1.1 server that records every request and answers from a script: queued
// replies first, then a handler, else 404. Replies can be slow, split into pieces with pauses,
// cut short, dropped without an answer, or never sent. Over TLS with a TestCertificate.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "speech_support/test_certificate.hpp"

namespace kelvo::testing {

namespace detail {
class Loopback;
}

// One request as it reached the server.
struct HttpExchange {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::steady_clock::time_point arrived;
  std::size_t connection = 0;  // which connection it came on (1-based)

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  // The target's path (before '?') and query (after it).
  std::string path() const;
  std::string query() const;
};

struct Reply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When not empty, the body goes out as these pieces (chunked unless a Content-Length header
  // is given), each after its pause.
  std::vector<std::pair<std::chrono::milliseconds, std::string>> pieces;
  std::chrono::milliseconds delay{0};        // before the head
  std::optional<std::size_t> cut_after;       // send this many body bytes of a longer promise, then close
  bool drop = false;                          // close the connection without an answer
  bool hang = false;                          // never answer
  bool close_after = false;                   // close the connection after the reply

  static Reply json(unsigned status, std::string body) {
    Reply r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    return r;
  }
  static Reply text(unsigned status, std::string body) {
    Reply r;
    r.status = status;
    r.headers = {{"Content-Type", "text/plain"}};
    r.body = std::move(body);
    return r;
  }
  Reply& with(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

class FakeHttpServer {
 public:
  using Handler = std::function<Reply(const HttpExchange&)>;
  struct Options {
    std::optional<TestCertificate> tls;
  };

  explicit FakeHttpServer(Handler handler = {}, Options options = {});
  ~FakeHttpServer();

  // Served before the handler, in order.
  void push(Reply reply);
  void set_handler(Handler handler);

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}{path}", or "https://localhost:{port}{path}" over TLS.
  std::string url(std::string_view path = "/") const;

  std::vector<HttpExchange> requests() const;
  std::size_t request_count() const;
  std::size_t connection_count() const;
  // Waits (up to `limit`) until `n` requests have arrived.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  struct State;

 private:
  std::shared_ptr<State> st_;
  std::unique_ptr<detail::Loopback> loop_;
};

}  // namespace kelvo::testing
