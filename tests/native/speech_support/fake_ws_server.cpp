/*
 * Plays the server side of WebSocket connections on a loopback port, with the behaviour supplied
 * as a session function. For a connection, the constructor's callback does the TLS handshake if
 * there is one, then serve() reads the upgrade request, records it, and either refuses it or
 * accepts it and runs the session on a Peer. Peer turns the stream's error codes into end-of-input
 * and false results. Handshakes and the finished count are shared with the test under State's
 * mutex.
 */
#include "speech_support/fake_ws_server.hpp"

#include <condition_variable>
#include <mutex>

#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "speech_support/loopback.hpp"

namespace kelvo::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

// session, options and tls are set before the loop is created and only read afterwards, so they
// need no lock; m guards handshakes and finished.
struct FakeWsServer::State {
  Session session;
  Options options;
  std::optional<asio::ssl::context> tls;
  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::vector<HttpExchange> handshakes;
  std::size_t finished = 0;
  std::atomic<std::size_t> next_connection{0};
};

namespace {

// Hides the plain or TLS stream type behind WsPeer. It refers to the stream and the loop without
// owning them, so a session must not keep the peer after it returns. Once done_ is set, it stays
// set.
template <class Ws>
class Peer final : public WsPeer {
 public:
  Peer(Ws& ws, HttpExchange handshake, detail::Loopback& loop) : ws_(ws), handshake_(std::move(handshake)), loop_(loop) {}

  const HttpExchange& handshake() const override { return handshake_; }

  std::optional<WsFrame> read() override {
    if (done_) return std::nullopt;
    beast::flat_buffer buf;
    boost::system::error_code ec;
    ws_.read(buf, ec);
    if (ec) {
      done_ = true;
      // Only a close frame from the client fills this in. A broken connection, or a close frame
      // without a code, leaves 0.
      if (ec == websocket::error::closed) close_code_ = static_cast<std::uint16_t>(ws_.reason().code);
      return std::nullopt;
    }
    return WsFrame{ws_.got_text(), beast::buffers_to_string(buf.data())};
  }

  bool send_text(std::string_view text) override { return write(true, text); }
  bool send_binary(std::string_view data) override { return write(false, data); }

  void close(std::uint16_t code, std::string_view reason) override {
    if (done_) return;
    boost::system::error_code ec;
    ws_.close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), ec);
    // Read until the client's answering close frame (or the end).
    beast::flat_buffer buf;
    while (!ec) ws_.read(buf, ec);
    // Set even if the close failed, so later sends return false and serve() does not close again.
    // The client's answering code is not stored here; only read() does that.
    done_ = true;
  }

  std::uint16_t client_close_code() const override { return close_code_; }
  void pause(std::chrono::milliseconds d) override { loop_.pause(d); }
  bool done() const { return done_; }

 private:
  bool write(bool text, std::string_view data) {
    if (done_) return false;
    boost::system::error_code ec;
    // Sets the type of the message written next, so it has to come before the write.
    ws_.text(text);
    ws_.write(asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }

  Ws& ws_;
  HttpExchange handshake_;
  detail::Loopback& loop_;
  bool done_ = false;
  std::uint16_t close_code_ = 0;
};

template <class Next>
void serve(websocket::stream<Next>& ws, FakeWsServer::State& st, detail::Loopback& loop) {
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  boost::system::error_code ec;
  // The upgrade is read here rather than by accept(), so that it can be recorded, or refused,
  // before any switch to WebSocket.
  http::read(ws.next_layer(), buf, req, ec);
  if (ec) return;
  HttpExchange ex;
  ex.method = std::string(req.method_string());
  ex.target = std::string(req.target());
  for (const auto& f : req) ex.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  ex.arrived = std::chrono::steady_clock::now();
  ex.connection = st.next_connection.fetch_add(1) + 1;
  {
    std::lock_guard lock(st.m);
    // Stored as a copy, because ex itself is moved into the peer below. Refused upgrades are
    // recorded as well.
    st.handshakes.push_back(ex);
  }
  if (st.options.refuse_status) {
    http::response<http::string_body> res{static_cast<http::status>(*st.options.refuse_status), 11};
    // set() replaces a field of the same name, so the last of several equal names wins.
    for (const auto& [name, value] : st.options.refuse_headers) res.set(name, value);
    res.body() = "not upgrading";
    // Works out Content-Length from the body, so it must follow the body's assignment.
    res.prepare_payload();
    http::write(ws.next_layer(), res, ec);
    return;
  }
  ws.accept(req, ec);
  if (ec) return;
  Peer<websocket::stream<Next>> peer(ws, std::move(ex), loop);
  st.session(peer);
  // A session may simply return: an open connection then gets a normal close, and one already
  // closed or broken is left alone.
  if (!peer.done()) peer.close(1000, {});
}

}  // namespace

FakeWsServer::FakeWsServer(Session session, Options options) : st_(std::make_shared<State>()) {
  st_->session = std::move(session);
  st_->options = std::move(options);
  if (st_->options.tls) {
    st_->tls.emplace(asio::ssl::context::tls_server);
    st_->tls->use_certificate_chain(asio::buffer(st_->options.tls->cert_pem));
    st_->tls->use_private_key(asio::buffer(st_->options.tls->key_pem), asio::ssl::context::pem);
  }
  auto st = st_;
  // Nobody can connect before the port is known, which is after loop_ is set.
  loop_ = std::make_unique<detail::Loopback>([st, this](tcp::socket& sock) {
    detail::Loopback& loop = *loop_;
    if (st->tls) {
      websocket::stream<asio::ssl::stream<tcp::socket&>> ws(sock, *st->tls);
      boost::system::error_code ec;
      ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
      if (!ec) serve(ws, *st, loop);
    } else {
      websocket::stream<tcp::socket&> ws(sock);
      serve(ws, *st, loop);
    }
    // Refused upgrades and failed TLS handshakes arrive here too and count as finished. The
    // WebSocket stream is already destroyed by then.
    std::lock_guard lock(st->m);
    ++st->finished;
    st->cv.notify_all();
  });
}

FakeWsServer::~FakeWsServer() { loop_->stop(); }

std::uint16_t FakeWsServer::port() const { return loop_->port(); }

std::string FakeWsServer::url(std::string_view path) const {
  const std::string host = st_->tls ? "wss://localhost:" : "ws://127.0.0.1:";
  return host + std::to_string(port()) + std::string(path);
}

std::vector<HttpExchange> FakeWsServer::handshakes() const {
  std::lock_guard lock(st_->m);
  return st_->handshakes;
}

std::size_t FakeWsServer::connection_count() const { return loop_->connections(); }

std::size_t FakeWsServer::finished_sessions() const {
  std::lock_guard lock(st_->m);
  return st_->finished;
}

// The count runs from construction, so n covers earlier connections as well.
bool FakeWsServer::wait_for_finished(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(st_->m);
  return st_->cv.wait_for(lock, limit, [&] { return st_->finished >= n; });
}

FakeWsServer::Session ending_at(std::string end_of_audio, std::shared_ptr<FrameLog> seen, ServiceEnding ending,
                                std::chrono::milliseconds pause) {
  // The function can serve several connections; they all add to the same log. If the client closes
  // early, the sends and the close do nothing, but the pause still takes place.
  return [end_of_audio = std::move(end_of_audio), seen = std::move(seen), ending = std::move(ending), pause](WsPeer& peer) {
    while (auto f = peer.read()) {
      // Compared before the frame is moved into the log. A binary frame with the same bytes does
      // not end the loop, and the ending text is itself logged.
      const bool end = f->text && f->data == end_of_audio;
      if (seen) seen->add(std::move(*f));
      if (end) break;
    }
    for (const auto& r : ending.replies) peer.send_text(r);
    if (pause.count() > 0) peer.pause(pause);
    peer.close(ending.close_code, ending.close_reason);
  };
}

}  // namespace kelvo::testing
