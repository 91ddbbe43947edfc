#include "stt_remote_core/ws_connect.hpp"

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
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
#include "stt_remote_core/http_status.hpp"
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

// The handler of one library operation started for a waiting coroutine. It runs in the
// connection's strand, and it is the continuation of whatever finishes the operation: a write
// that the socket took at once, or a read that the reactor completed, goes on on that same
// thread instead of being handed to an idle worker. The waiting coroutine is then resumed
// through its own executor, after the strand's step on this thread (deferred), so that what it
// does next never runs inside the strand and never holds up the other half.
template <class Handler, class R>
class Resume {
 public:
  // Type-erased, as the library's work guards need (a guard of the bare strand type is not
  // usable with this library version).
  using executor_type = asio::any_io_executor;
  using cancellation_slot_type = asio::cancellation_slot;

  Resume(Handler waiter, const Strand& strand, std::shared_ptr<asio::cancellation_signal> cancel)
      : waiter_(std::move(waiter)), strand_(strand), cancel_(std::move(cancel)) {}

  executor_type get_executor() const noexcept { return strand_; }
  cancellation_slot_type get_cancellation_slot() const noexcept {
    return cancel_ ? cancel_->slot() : cancellation_slot_type();
  }
  friend bool asio_handler_is_continuation(Resume*) { return true; }

  void finish(R r) {
    auto ex = asio::get_associated_executor(waiter_);
    asio::defer(ex, [w = std::move(waiter_), r = std::move(r)]() mutable { std::move(w)(std::move(r)); });
  }

 private:
  Handler waiter_;
  asio::any_io_executor strand_;
  std::shared_ptr<asio::cancellation_signal> cancel_;
};

// Starts `start(resume)` in `strand` for the calling coroutine, which waits for what
// resume.finish(...) gives. Cancelling the wait (terminal only, as for any awaited operation)
// reaches the library operation inside the strand.
template <class R, class Start>
Task<R> in_strand(const Strand& strand, Start start) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [strand](auto waiter, Start start) {
        using W = decltype(waiter);
        std::shared_ptr<asio::cancellation_signal> cancel;
        auto slot = asio::get_associated_cancellation_slot(waiter);
        if (slot.is_connected()) {
          cancel = std::make_shared<asio::cancellation_signal>();
          slot.assign([strand, cancel](asio::cancellation_type type) {
            if ((type & asio::cancellation_type::terminal) == asio::cancellation_type::none) return;
            asio::dispatch(strand, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
          });
        }
        asio::dispatch(strand, [start = std::move(start), resume = Resume<W, R>(std::move(waiter), strand, std::move(cancel))]() mutable {
          start(std::move(resume));
        });
      },
      asio::use_awaitable, std::move(start));
}

// The library's completion handler for one operation: keeps what the operation needs alive
// in `map`, which turns the completion arguments into the waiter's result. Executor,
// cancellation slot and continuation are those of the Resume it finishes.
template <class R, class Map>
class Completion {
 public:
  using executor_type = typename R::executor_type;
  using cancellation_slot_type = typename R::cancellation_slot_type;

  Completion(R resume, Map map) : resume_(std::move(resume)), map_(std::move(map)) {}

  executor_type get_executor() const noexcept { return resume_.get_executor(); }
  cancellation_slot_type get_cancellation_slot() const noexcept { return resume_.get_cancellation_slot(); }
  friend bool asio_handler_is_continuation(Completion*) { return true; }

  template <class... A>
  void operator()(A&&... a) {
    resume_.finish(map_(std::forward<A>(a)...));
  }

 private:
  R resume_;
  Map map_;
};

template <class R, class Map>
Completion<R, Map> completion(R resume, Map map) {
  return Completion<R, Map>(std::move(resume), std::move(map));
}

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
    return in_strand<WsResult<WsMessage>>(strand_, [self = this->shared_from_this()](auto resume) mutable {
      start_receive(std::move(self), std::move(resume));
    });
  }

  Task<WsResult<void>> send_text(std::string text) override {
    return in_strand<WsResult<void>>(strand_, [self = this->shared_from_this(), text = std::move(text)](auto resume) mutable {
      start_write(std::move(self), true, stt_core::Bytes::adopt(std::move(text)), std::move(resume));
    });
  }

  Task<WsResult<void>> send_binary(stt_core::Bytes data) override {
    return in_strand<WsResult<void>>(strand_, [self = this->shared_from_this(), data = std::move(data)](auto resume) mutable {
      start_write(std::move(self), false, std::move(data), std::move(resume));
    });
  }

  Task<WsResult<void>> close(std::uint16_t code, std::string reason) override {
    return in_strand<WsResult<void>>(strand_, [self = this->shared_from_this(), code, reason = std::move(reason)](auto resume) mutable {
      start_close(std::move(self), code, std::move(reason), std::move(resume));
    });
  }

 private:
  static WsMessage closed_by_peer(Stream& ws) {
    const auto& why = ws.reason();
    return WsMessage{WsMessage::Kind::Close, std::string(why.reason.c_str()), static_cast<std::uint16_t>(why.code)};
  }

  // The message is read straight into the text it is handed over in.
  struct Reading {
    WsMessage message;
    asio::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>> buffer{message.data};
  };

  template <class R>
  static void start_receive(Self self, R resume) {
    if (self->done_) {
      resume.finish(WsResult<WsMessage>(boost::system::in_place_error, ws_error("the connection is closed")));
      return;
    }
    auto reading = std::make_unique<Reading>();
    auto& buffer = reading->buffer;
    auto& ws = self->ws_;
    ws.async_read(buffer, completion(std::move(resume), [self = std::move(self), reading = std::move(reading)](
                                                                          beast::error_code ec, std::size_t) mutable {
      auto& ws_ = self->ws_;
      // Our own close takes the reading over until the peer's close frame: the read that was
      // waiting ends with that close, not as a failure.
      if ((ec == asio::error::operation_aborted && self->closing_) || ec == websocket::error::closed) {
        self->done_ = true;
        return WsResult<WsMessage>(closed_by_peer(ws_));
      }
      if (ec) {
        self->done_ = true;
        return WsResult<WsMessage>(boost::system::in_place_error, ws_error(ec.message()));
      }
      WsMessage m = std::move(reading->message);
      m.kind = ws_.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
      return WsResult<WsMessage>(std::move(m));
    }));
  }

  template <class R>
  static void start_write(Self self, bool text, stt_core::Bytes data, R resume) {
    auto& ws = self->ws_;
    ws.text(text);
    const auto buffer = asio::buffer(data.data(), data.size());
    ws.async_write(buffer, completion(std::move(resume), [data = std::move(data)](beast::error_code ec, std::size_t) {
      if (ec) return WsResult<void>(boost::system::in_place_error, ws_error(ec.message()));
      return WsResult<void>();
    }));
  }

  template <class R>
  static void start_close(Self self, std::uint16_t code, std::string reason, R resume) {
    self->closing_ = true;
    websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
    auto& ws = self->ws_;
    ws.async_close(why, completion(std::move(resume), [self = std::move(self)](beast::error_code ec) {
      if (ec) return WsResult<void>(boost::system::in_place_error, ws_error(ec.message()));
      return WsResult<void>();
    }));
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

// Of a server's header value, what may go into an error text: UTF-8 (anything else replaced),
// no control characters, at most kMaxQuotedHeaderBytes.
constexpr std::size_t kMaxQuotedHeaderBytes = 256;
std::string quoted_header(std::string_view value) {
  std::string text = lossy_utf8(value.substr(0, kMaxQuotedHeaderBytes + 4));
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  if (text.size() > kMaxQuotedHeaderBytes) {
    std::size_t cut = kMaxQuotedHeaderBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  return text;
}

// A failed client handshake. An upgrade the server declined names the status it answered
// with, and Deepgram's "dg-error" header when it sent one: a refused key (401), a busy
// service (429) and a failing one (500) read apart.
std::string handshake_failure(const beast::error_code& ec, const websocket::response_type& res) {
  std::string text = ec.message();
  if (ec != websocket::error::upgrade_declined) return text;
  text += " (HTTP " + std::to_string(res.result_int());
  if (res.result() != beast::http::status::unknown) {
    text += ' ';
    text += std::string_view(beast::http::obsolete_reason(res.result()));
  }
  if (auto dg = res.find("dg-error"); dg != res.end()) text += ", dg-error: " + quoted_header(dg->value());
  text += ')';
  return text;
}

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

// The client handshake over a connected (and, for "wss", secured) stream.
template <class Conn>
Task<SttResult<WsConnectionPtr>> upgrade(std::shared_ptr<Conn> conn, const Target& target, SharedHeaders headers) {
  decorate(conn->ws(), std::move(headers));
  websocket::response_type res;
  beast::error_code ec;
  co_await conn->ws().async_handshake(res, target.host_header, target.path, asio::redirect_error(asio::use_awaitable, ec));
  forget_headers(conn->ws());
  if (ec) co_return connect_error(handshake_failure(ec, res));
  co_return WsConnectionPtr(std::move(conn));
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
    auto upgrading = upgrade(std::move(conn), target, std::move(headers));
    co_return co_await std::move(upgrading);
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
  auto upgrading = upgrade(std::move(conn), target, std::move(headers));
  co_return co_await std::move(upgrading);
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
