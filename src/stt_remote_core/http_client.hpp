#pragma once
// The one HTTP client of the remote speech runtimes: libcurl's multi interface, driven by an
// Asio event loop of its own ("kelvo-http", one thread shared by every client).
//
// A client is a cheap handle; its copies share one connection pool (one curl multi handle).
// send() hands the request to the HTTP thread and resumes the calling task when the response
// head has arrived; the body is then read piece by piece as it arrives (next_chunk) or whole
// (read_all). Cancelling a pending send, or dropping the response before its body is read,
// ends the transfer on the HTTP thread; nothing more is sent.
//
// Settings beyond the user agent and the three time limits stay at the library's defaults:
// HTTP/1.1 and HTTP/2 over TLS with peer and host-name verification against the system's roots,
// keep-alive pooling, proxies from the environment. Redirects are followed here (up to 10):
// headers marked sensitive, and Authorization, Cookie and Proxy-Authorization, are dropped when
// a redirect leads to another origin, so a key never reaches a host it was not meant for.
//
// Time limits: `total` covers connecting, sending, waiting and reading the whole body; `connect`
// opening the connection; `read` the longest pause between two pieces of the exchange (bytes
// sent or received) while the transfer is not held back by a slow reader. An absent limit is
// no limit.
//
// Bodies are bounded: read_all refuses one past its limit (kMaxBodyBytes unless told), and
// read_up_to stops at its own, so no server can make a reply fill memory or, endless, hold a
// call until the total limit.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/system/result.hpp>

#include "runtime/task.hpp"
#include "stt_core/bytes.hpp"
#include "stt_core/stt_error.hpp"

namespace kelvo::stt_remote_core {

using stt_core::Bytes;

// The most a successful reply's body may hold, far above any transcript or synthesised reply:
// a server that sends more (or never stops) fails the read instead of filling memory.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{256} << 20;
// How much of an unsuccessful reply's body is read for its message; the rest is not fetched.
inline constexpr std::size_t kMaxErrorBodyBytes = std::size_t{64} << 10;

struct HttpHeader {
  std::string name;
  std::string value;
  // Dropped on a redirect to another origin.
  bool sensitive = false;
};

// One part of a multipart/form-data body.
struct MultipartPart {
  std::string name;
  Bytes data;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;

  static MultipartPart text(std::string name, std::string value) {
    return MultipartPart{std::move(name), Bytes::adopt(std::move(value)), std::nullopt, std::nullopt};
  }
  static MultipartPart file(std::string name, Bytes data, std::string file_name, std::string content_type) {
    return MultipartPart{std::move(name), std::move(data), std::move(file_name), std::move(content_type)};
  }
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  // Nothing, raw bytes, or a multipart form (parts in order).
  std::variant<std::monostate, Bytes, std::vector<MultipartPart>> body;
};

// A failed exchange. `message` names what went wrong and never carries a header value.
struct HttpError {
  // No one-argument constructor: result<std::string, HttpError> must not take a text as an
  // error.
  HttpError() = default;
  HttpError(std::string message, bool timed_out) : message(std::move(message)), timed_out(timed_out) {}
  std::string message;
  bool timed_out = false;
};
inline HttpError http_error(std::string message) { return HttpError(std::move(message), false); }

template <class T>
using HttpResult = boost::system::result<T, HttpError>;

[[noreturn]] void throw_exception_from_error(const HttpError& error, const boost::source_location& loc);

class HttpResponse {
 public:
  struct Stream;

  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  std::uint16_t status() const noexcept { return status_; }
  bool is_success() const noexcept { return status_ >= 200 && status_ <= 299; }
  // Header names as the server sent them, in order.
  const std::vector<std::pair<std::string, std::string>>& headers() const noexcept { return headers_; }
  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
  // The URL that answered (after redirects).
  const std::string& url() const noexcept { return url_; }

  // The next piece of the body as it arrived, or nothing at the end.
  Task<HttpResult<std::optional<std::string>>> next_chunk();
  // The rest of the body, failing once it would hold more than `limit` bytes (a declared
  // Content-Length past it fails before anything is read). A failure ends the transfer and
  // drops its connection.
  Task<HttpResult<std::string>> read_all(std::size_t limit = kMaxBodyBytes);
  // At most `limit` bytes of the rest of the body. When there is more, the rest is never read:
  // the transfer ends there and its connection is dropped.
  Task<HttpResult<std::string>> read_up_to(std::size_t limit = kMaxErrorBodyBytes);

 private:
  friend class HttpClient;
  HttpResponse() = default;

  std::uint16_t status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string url_;
  std::shared_ptr<Stream> stream_;
};

class HttpClient {
 public:
  struct Options {
    std::optional<std::chrono::milliseconds> total;
    std::optional<std::chrono::milliseconds> connect;
    std::optional<std::chrono::milliseconds> read;
    // Sent as "user-agent" unless a request names its own.
    std::string user_agent = "kelvo-agents-stt/0.21.0";
    // PEM roots to trust instead of the system's (a private authority, as in tests).
    std::optional<std::string> ca_pem;
    unsigned max_redirects = 10;
  };

  // Opens no connection. Fails (with the library's text) only when the library cannot start.
  static HttpResult<HttpClient> build(Options options);

  // Sends the request and answers with the response head; any status is a response.
  Task<HttpResult<HttpResponse>> send(HttpRequest request) const;

  const Options& options() const;

  struct Core;

 private:
  explicit HttpClient(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// The HTTP settings of a remote runtime's configuration, in whole seconds.
struct HttpSettings {
  std::optional<std::uint64_t> request_timeout_secs = 120;
  std::optional<std::uint64_t> connect_timeout_secs = 10;
  std::optional<std::uint64_t> read_timeout_secs = 60;
};

// A client with the shared user agent and the settings' limits; the library's own failure is
// Transport "build_http_client: {}". `ca_pem` replaces the trusted roots (tests only).
stt_core::SttResult<HttpClient> build_http_client(const HttpSettings& settings,
                                                  std::optional<std::string> ca_pem = std::nullopt);

// Whether `value` may go on the wire as a header value: a tab or any byte from 32 to 255 but
// 127.
bool valid_header_value(std::string_view value) noexcept;
// Whether `name` is an HTTP token.
bool valid_header_name(std::string_view name) noexcept;

// What keeps the parts of a form off the wire, or nothing when they may go: a part name holding
// a control byte or a double quote, or a content type that is not "type/subtype" of tokens with
// optional parameters. The send of such a form fails with "multipart mime: {}". A file name
// always goes, as form_file_name writes it.
std::optional<std::string> multipart_problem(const std::vector<MultipartPart>& parts);

// A part's file name as the form carries it inside its quotes: a double quote, every control
// byte and DEL percent-encoded ("%22", "%0D", "%0A", "%09", "%7F"), as browsers encode form
// file names; every other byte, '%' and UTF-8 included, as it is. Any legal file name then
// uploads, and none can end the quoted value or the header line early.
std::string form_file_name(std::string_view name);

}  // namespace kelvo::stt_remote_core
