#include "stt_remote_core/ws_connect.hpp"

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <openssl/ssl.h>

#include "runtime/spawn.hpp"
#include "stt_remote_core/http_client.hpp"
#include "stt_remote_core/secret.hpp"

namespace kelvo::stt_remote_core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using stt_core::SttError;
using stt_core::SttResult;

void throw_exception_from_error(const WsError& error, const boost::source_location&) {
  throw std::runtime_error(error.message);
}

WsConnection::~WsConnection() = default;

namespace {

using Strand = asio::strand<asio::any_io_executor>;

template <class Stream>
class BeastConnection final : public WsConnection, public std::enable_shared_from_this<BeastConnection<Stream>> {
 public:
  template <class... A>
  BeastConnection(Strand strand, std::shared_ptr<asio::ssl::context> tls, A&&... args)
      : strand_(std::move(strand)), tls_(std::move(tls)), ws_(std::forward<A>(args)...) {}

  Stream& ws() { return ws_; }
  const Strand& strand() const { return strand_; }

  using Self = std::shared_ptr<BeastConnection>;

  Task<WsResult<WsMessage>> receive() override {
    auto op = [self = this->shared_from_this()]() { return do_receive(self); };
    co_return co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
  }

  Task<WsResult<void>> send_text(std::string text) override {
    auto op = [self = this->shared_from_this(), text = std::move(text)]() mutable {
      return do_write(self, true, stt_core::Bytes::adopt(std::move(text)));
    };
    co_return co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
  }

  Task<WsResult<void>> send_binary(stt_core::Bytes data) override {
    auto op = [self = this->shared_from_this(), data = std::move(data)]() mutable {
      return do_write(self, false, std::move(data));
    };
    co_return co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
  }

  Task<WsResult<void>> close(std::uint16_t code, std::string reason) override {
    auto op = [self = this->shared_from_this(), code, reason = std::move(reason)]() mutable {
      return do_close(self, code, std::move(reason));
    };
    co_return co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
  }

 private:
  static Task<WsResult<WsMessage>> do_receive(Self self) {
    auto& ws_ = self->ws_;
    if (self->done_) co_return WsResult<WsMessage>(boost::system::in_place_error, ws_error("the connection is closed"));
    beast::flat_buffer buffer;
    beast::error_code ec;
    co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    // Our own close takes the reading over until the peer's close frame: the read that was
    // waiting ends with that close, not as a failure.
    if (ec == asio::error::operation_aborted && self->closing_) {
      self->done_ = true;
      const auto& why = ws_.reason();
      co_return WsMessage{WsMessage::Kind::Close, std::string(why.reason.c_str()), static_cast<std::uint16_t>(why.code)};
    }
    if (ec == websocket::error::closed) {
      self->done_ = true;
      const auto& why = ws_.reason();
      co_return WsMessage{WsMessage::Kind::Close, std::string(why.reason.c_str()), static_cast<std::uint16_t>(why.code)};
    }
    if (ec) {
      self->done_ = true;
      co_return WsResult<WsMessage>(boost::system::in_place_error, ws_error(ec.message()));
    }
    WsMessage m;
    m.kind = ws_.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
    m.data = beast::buffers_to_string(buffer.data());
    co_return m;
  }

  static Task<WsResult<void>> do_write(Self self, bool text, stt_core::Bytes data) {
    beast::error_code ec;
    self->ws_.text(text);
    co_await self->ws_.async_write(asio::buffer(data.data(), data.size()), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return WsResult<void>(boost::system::in_place_error, ws_error(ec.message()));
    co_return WsResult<void>();
  }

  static Task<WsResult<void>> do_close(Self self, std::uint16_t code, std::string reason) {
    beast::error_code ec;
    self->closing_ = true;
    websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
    co_await self->ws_.async_close(why, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return WsResult<void>(boost::system::in_place_error, ws_error(ec.message()));
    co_return WsResult<void>();
  }

  Strand strand_;
  std::shared_ptr<asio::ssl::context> tls_;  // outlives the stream that refers to it
  Stream ws_;
  bool done_ = false;
  bool closing_ = false;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

SttError connect_error(const std::string& text) { return SttError::transport("ws connect: " + text); }

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

using Target = detail::WsTarget;

// Header values may carry a key: they are zeroed when the last holder lets them go.
using SharedHeaders = std::shared_ptr<const WsHeaders>;
SharedHeaders share(WsHeaders headers) {
  return SharedHeaders(new WsHeaders(std::move(headers)), [](const WsHeaders* h) {
    for (const auto& [name, value] : *h) secure_zero(const_cast<char*>(value.data()), value.size());
    delete h;
  });
}

template <class Ws>
void decorate(Ws& ws, SharedHeaders headers) {
  ws.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& req) {
    // Only the generated handshake headers and the caller's own.
    req.erase(beast::http::field::user_agent);
    for (const auto& [name, value] : *headers) req.set(name, value);
  }));
}

// After the handshake the stream keeps no copy of the headers.
template <class Ws>
void forget_headers(Ws& ws) {
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
}

// Runs on the connection's strand.
Task<SttResult<WsConnectionPtr>> open(Strand strand, Target target, SharedHeaders headers, TlsTrust trust) {
  asio::ip::tcp::resolver resolver(strand);
  beast::error_code ec;
  auto endpoints = co_await resolver.async_resolve(target.host, target.port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return connect_error(ec.message());

  if (!target.tls) {
    auto conn = std::make_shared<BeastConnection<PlainWs>>(strand, nullptr, strand);
    co_await beast::get_lowest_layer(conn->ws()).async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return connect_error(ec.message());
    decorate(conn->ws(), std::move(headers));
    co_await conn->ws().async_handshake(target.host_header, target.path, asio::redirect_error(asio::use_awaitable, ec));
    forget_headers(conn->ws());
    if (ec) co_return connect_error(ec.message());
    co_return WsConnectionPtr(std::move(conn));
  }

  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  if (trust.ca_pem) {
    ctx->add_certificate_authority(asio::buffer(*trust.ca_pem), ec);
  } else {
    ctx->set_default_verify_paths(ec);
  }
  if (ec) co_return connect_error(ec.message());
  auto conn = std::make_shared<BeastConnection<TlsWs>>(strand, ctx, strand, *ctx);
  auto& tls_stream = conn->ws().next_layer();
  tls_stream.set_verify_callback(asio::ssl::host_name_verification(target.host));
  if (!is_ip_literal(target.host) && !SSL_set_tlsext_host_name(tls_stream.native_handle(), target.host.c_str())) {
    co_return connect_error("cannot set the TLS server name");
  }
  co_await beast::get_lowest_layer(conn->ws()).async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return connect_error(ec.message());
  co_await tls_stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return connect_error(ec.message());
  decorate(conn->ws(), std::move(headers));
  co_await conn->ws().async_handshake(target.host_header, target.path, asio::redirect_error(asio::use_awaitable, ec));
  forget_headers(conn->ws());
  if (ec) co_return connect_error(ec.message());
  co_return WsConnectionPtr(std::move(conn));
}

}  // namespace

namespace detail {
SttResult<WsTarget> ws_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return connect_error("URL error: " + parsed.error().message());
  WsTarget target;
  const std::string scheme(parsed->scheme());
  if (scheme == "wss") {
    target.tls = true;
  } else if (scheme != "ws") {
    return connect_error("URL error: unsupported URL scheme");
  }
  target.host = std::string(parsed->host_address());
  if (target.host.empty()) return connect_error("URL error: no host name in the URL");
  target.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : (target.tls ? "443" : "80");
  target.host_header = std::string(parsed->encoded_host_and_port());
  target.path = std::string(parsed->encoded_path());
  if (target.path.empty()) target.path = "/";
  if (parsed->has_query()) target.path += "?" + std::string(parsed->encoded_query());
  return target;
}
}  // namespace detail

Task<SttResult<WsConnectionPtr>> remote_ws_connect(std::string url, WsHeaders caller_headers, TlsTrust trust) {
  SharedHeaders headers = share(std::move(caller_headers));
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return SttError::transport("ws build request: " + parsed.error().message());

  for (const auto& [name, value] : *headers) {
    if (!valid_header_name(name)) co_return SttError::transport("ws header name " + name + ": invalid HTTP header name");
    if (!valid_header_value(value)) co_return SttError::transport("ws header value " + name + ": failed to parse header value");
  }

  auto resolved = detail::ws_target(url);
  if (!resolved) co_return resolved.error();
  Target target = std::move(*resolved);

  auto base = runtime::detail::base_executor(co_await asio::this_coro::executor);
  Strand strand = asio::make_strand(base);
  auto op = [strand, target = std::move(target), headers = std::move(headers), trust = std::move(trust)]() mutable {
    return open(strand, std::move(target), std::move(headers), std::move(trust));
  };
  co_return co_await asio::co_spawn(strand, std::move(op), asio::use_awaitable);
}

}  // namespace kelvo::stt_remote_core
