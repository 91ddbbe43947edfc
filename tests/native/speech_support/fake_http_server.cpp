/*
 * Plays a scripted HTTP/1.1 peer on a loopback port, over plain TCP or TLS. The constructor's
 * callback gets a connection's socket and runs serve() on it: read a request, record it, pick a
 * reply, write it, and repeat while the connection is kept. The script and the record sit in
 * State, which connection code and the test's calls share under its mutex. Reply heads are put
 * together by hand, so they may promise more than is sent.
 */
#include "speech_support/fake_http_server.hpp"

#include <condition_variable>

#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "speech_support/loopback.hpp"

namespace kelvo::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower() is undefined for negative values other than EOF, and a plain char may be negative,
    // hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

const char* reason_of(unsigned status) {
  auto r = http::obsolete_reason(static_cast<http::status>(status));
  return r.empty() ? "Status" : r.data();
}
}  // namespace

std::optional<std::string> HttpExchange::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::size_t HttpExchange::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [k, v] : headers) n += iequals(k, name) ? 1 : 0;
  return n;
}

// Without a '?' find() gives npos and substr() keeps the whole target. For "/v1/a?x=1" this is
// "/v1/a" and query() is "x=1".
std::string HttpExchange::path() const { return target.substr(0, target.find('?')); }

std::string HttpExchange::query() const {
  std::size_t q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

// The mutex m guards queue, handler and requests. tls is filled before the loop is created and
// next_connection is atomic, so both are used without the lock.
struct FakeHttpServer::State {
  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::deque<Reply> queue;
  Handler handler;
  std::vector<HttpExchange> requests;
  std::optional<asio::ssl::context> tls;
  std::atomic<std::size_t> next_connection{0};

  // The request is recorded and waiters are woken before a reply is chosen, so dropped and
  // unanswered requests count too. The handler is copied and called without the lock, since it may
  // be slow or call requests() or push(), which lock the same mutex.
  Reply next(const HttpExchange& ex) {
    Handler h;
    {
      std::lock_guard lock(m);
      requests.push_back(ex);
      cv.notify_all();
      if (!queue.empty()) {
        Reply r = std::move(queue.front());
        queue.pop_front();
        return r;
      }
      h = handler;
    }
    if (h) return h(ex);
    return Reply::text(404, "no reply scripted");
  }
};

namespace {

template <class Stream>
void serve(Stream& stream, FakeHttpServer::State& st, detail::Loopback& loop) {
  const std::size_t conn = st.next_connection.fetch_add(1) + 1;
  // Kept across requests, since one read may already take in bytes of the next.
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    http::read(stream, buf, parser, ec);
    if (ec) return;
    auto& req = parser.get();
    HttpExchange ex;
    ex.method = std::string(req.method_string());
    ex.target = std::string(req.target());
    for (const auto& f : req) ex.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    ex.body = std::move(req.body());
    ex.arrived = std::chrono::steady_clock::now();
    ex.connection = conn;
    const bool client_keeps = req.keep_alive();

    Reply r = st.next(ex);
    if (r.drop) return;
    if (r.hang) {
      loop.wait_for_stop();
      return;
    }
    if (r.delay.count() > 0) loop.pause(r.delay);

    bool has_length = false;
    // A scripted Content-Length replaces the computed one and turns chunking off, so a reply can
    // announce a length its body does not have.
    for (const auto& [k, v] : r.headers) has_length = has_length || iequals(k, "content-length");
    const bool chunked = !r.pieces.empty() && !has_length;
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason_of(r.status) + "\r\n";
    for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
    if (chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (!has_length) {
      head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    }
    if (r.close_after || r.cut_after) head += "Connection: close\r\n";
    head += "\r\n";
    if (r.pieces.empty()) {
      std::string_view body = r.body;
      // The announced length counts the full body: with 10 bytes and cut_after 4, the head says
      // 10, 4 go out and the return ends the exchange.
      if (r.cut_after) body = body.substr(0, *r.cut_after);
      head.append(body);
      asio::write(stream, asio::buffer(head), ec);
      if (ec || r.cut_after) return;
    } else {
      asio::write(stream, asio::buffer(head), ec);
      if (ec) return;
      std::size_t sent = 0;
      for (const auto& [pause, piece] : r.pieces) {
        if (pause.count() > 0) loop.pause(pause);
        if (loop.stopping()) return;
        std::string out = piece;
        // For two pieces of 4 bytes and cut_after 6, the second is trimmed to 2 before its chunk
        // size is written. The return below then skips the final zero chunk, which leaves a
        // chunked body unfinished.
        if (r.cut_after && sent + out.size() > *r.cut_after) out.resize(*r.cut_after - sent);
        if (chunked) {
          char size[32];
          std::snprintf(size, sizeof size, "%zx\r\n", out.size());
          out = size + out + "\r\n";
        }
        asio::write(stream, asio::buffer(out), ec);
        if (ec) return;
        sent += piece.size();
        if (r.cut_after && sent >= *r.cut_after) return;
      }
      if (chunked) asio::write(stream, asio::buffer(std::string_view("0\r\n\r\n")), ec);
      if (ec) return;
    }
    if (r.close_after || !client_keeps) return;
  }
}

asio::ssl::context server_context(const TestCertificate& cert) {
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  ctx.use_certificate_chain(asio::buffer(cert.cert_pem));
  ctx.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  return ctx;
}

}  // namespace

// The callback holds its own reference to State but reaches the loop through this, so the
// destructor stops the loop while loop_ is still there.
FakeHttpServer::FakeHttpServer(Handler handler, Options options) : st_(std::make_shared<State>()) {
  st_->handler = std::move(handler);
  if (options.tls) st_->tls.emplace(server_context(*options.tls));
  auto st = st_;
  // Nobody can connect before the port is known, which is after loop_ is set.
  loop_ = std::make_unique<detail::Loopback>([st, this](tcp::socket& sock) {
    detail::Loopback& loop = *loop_;
    if (st->tls) {
      asio::ssl::stream<tcp::socket&> tls(sock, *st->tls);
      boost::system::error_code ec;
      tls.handshake(asio::ssl::stream_base::server, ec);
      if (ec) return;
      serve(tls, *st, loop);
      tls.shutdown(ec);
    } else {
      serve(sock, *st, loop);
    }
  });
}

FakeHttpServer::~FakeHttpServer() { loop_->stop(); }

void FakeHttpServer::push(Reply reply) {
  std::lock_guard lock(st_->m);
  st_->queue.push_back(std::move(reply));
}

// A request that has already copied the old handler is still answered by it.
void FakeHttpServer::set_handler(Handler handler) {
  std::lock_guard lock(st_->m);
  st_->handler = std::move(handler);
}

std::uint16_t FakeHttpServer::port() const { return loop_->port(); }

std::string FakeHttpServer::url(std::string_view path) const {
  const std::string host = st_->tls ? "https://localhost:" : "http://127.0.0.1:";
  return host + std::to_string(port()) + std::string(path);
}

std::vector<HttpExchange> FakeHttpServer::requests() const {
  std::lock_guard lock(st_->m);
  return st_->requests;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(st_->m);
  return st_->requests.size();
}

std::size_t FakeHttpServer::connection_count() const { return loop_->connections(); }

// Counts from construction, so it returns at once if n requests came earlier. True means they were
// recorded, not that their replies were sent.
bool FakeHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(st_->m);
  return st_->cv.wait_for(lock, limit, [&] { return st_->requests.size() >= n; });
}

}  // namespace kelvo::testing
