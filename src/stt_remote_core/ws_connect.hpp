#pragma once
// The WebSocket connection of every streaming or realtime speech session (Boost.Beast over
// TCP, with OpenSSL for "wss": peer and host-name verification on, the URL's host as server
// name).
//
// remote_ws_connect checks every caller header before any byte is sent: the first bad URL or
// header stops the call before any network activity. Its failures are all Transport, with one
// of the texts "ws build request: {}", "ws header name {}: {}", "ws header value {}: {}" (the
// value itself never appears) and "ws connect: {}" (an unsupported scheme, resolve, connect,
// TLS or handshake failure, including a non-101 answer).
//
// The connection has a receiving half (receive) and a sending half (send_text, send_binary,
// close) that two tasks may use at the same time: each half allows one operation at a time,
// and both run on the connection's own strand. An operation finishes on the thread that
// completed it (a write the socket took at once, a read the reactor delivered), and its caller
// resumes through its own executor right after, on that thread, outside the strand: no other
// worker is woken for either. Pings are answered by the library.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/system/result.hpp>

#include "runtime/task.hpp"
#include "stt_core/bytes.hpp"
#include "stt_core/stt_error.hpp"

namespace kelvo::stt_remote_core {

struct WsMessage {
  enum class Kind : unsigned char { Text, Binary, Close };
  Kind kind = Kind::Text;
  std::string data;              // the payload; the close reason for Close
  std::uint16_t close_code = 0;  // Close only; 0 when the peer gave none
};

// A failed WebSocket operation, with the library's text.
struct WsError {
  WsError() = default;
  WsError(std::string message, int) : message(std::move(message)) {}
  std::string message;
};
inline WsError ws_error(std::string message) { return WsError(std::move(message), 0); }
template <class T>
using WsResult = boost::system::result<T, WsError>;
[[noreturn]] void throw_exception_from_error(const WsError& error, const boost::source_location& loc);

class WsConnection {
 public:
  virtual ~WsConnection();
  // The next message; Close when the peer closed the connection. After a Close or an error,
  // every later receive fails.
  virtual Task<WsResult<WsMessage>> receive() = 0;
  virtual Task<WsResult<void>> send_text(std::string text) = 0;
  virtual Task<WsResult<void>> send_binary(stt_core::Bytes data) = 0;
  // Sends a close frame (normal closure unless `code` says otherwise) and completes the
  // closing handshake: frames the peer sends after it are discarded, and a receive waiting
  // meanwhile ends with the peer's Close.
  virtual Task<WsResult<void>> close(std::uint16_t code = 1000, std::string reason = {}) = 0;
};
using WsConnectionPtr = std::shared_ptr<WsConnection>;

using WsHeaders = std::vector<std::pair<std::string, std::string>>;

// Trust for "wss" endpoints: the system's roots, or these PEM roots instead (tests).
struct TlsTrust {
  // Not an aggregate: a braced temporary of it inside a co_await expression would be
  // destroyed twice by the compiler.
  TlsTrust() = default;
  explicit TlsTrust(std::optional<std::string> pem) : ca_pem(std::move(pem)) {}
  std::optional<std::string> ca_pem;
};

namespace detail {
// Where a "ws" or "wss" URL connects: the host, the port (80 and 443 by default), the Host
// header and the request target. Fails with the Transport text "ws connect: {}".
struct WsTarget {
  bool tls = false;
  std::string host;  // brackets of an IPv6 literal removed
  std::string port;
  std::string host_header;
  std::string path;  // path and query
};
stt_core::SttResult<WsTarget> ws_target(std::string_view url);
}  // namespace detail

// `url` is an absolute "ws" or "wss" URL with its query already built; `headers` go on the
// upgrade request in order, each replacing any earlier value of that name (generated handshake
// headers included). Ports default to 80 and 443.
Task<stt_core::SttResult<WsConnectionPtr>> remote_ws_connect(std::string url, WsHeaders headers, TlsTrust trust = {});

}  // namespace kelvo::stt_remote_core
