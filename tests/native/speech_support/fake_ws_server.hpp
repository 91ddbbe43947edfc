#pragma once
// A loopback WebSocket server: it records every upgrade request and runs a session function
// for each accepted connection on that connection's thread. It can refuse the upgrade with an
// ordinary HTTP status instead. Over TLS with a TestCertificate.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "speech_support/fake_http_server.hpp"

namespace kelvo::testing {

struct WsFrame {
  bool text = true;
  std::string data;
};

// The frames a session function saw, kept across its thread and the test's.
class FrameLog {
 public:
  void add(WsFrame f) {
    std::lock_guard lock(m_);
    frames_.push_back(std::move(f));
  }
  std::vector<WsFrame> all() const {
    std::lock_guard lock(m_);
    return frames_;
  }

 private:
  mutable std::mutex m_;
  std::vector<WsFrame> frames_;
};

// The server's side of one connection, used by the session function.
class WsPeer {
 public:
  virtual ~WsPeer() = default;
  virtual const HttpExchange& handshake() const = 0;
  // The next data message, or nothing once the client closed or the connection broke.
  virtual std::optional<WsFrame> read() = 0;
  virtual bool send_text(std::string_view text) = 0;
  virtual bool send_binary(std::string_view data) = 0;
  // Code 0 sends a close frame without a code.
  virtual void close(std::uint16_t code = 1000, std::string_view reason = {}) = 0;
  // The close code the client sent, once read() has seen it (0 before).
  virtual std::uint16_t client_close_code() const = 0;
  // Sleeps up to `d`, returning early when the server stops.
  virtual void pause(std::chrono::milliseconds d) = 0;
};

class FakeWsServer {
 public:
  using Session = std::function<void(WsPeer&)>;
  struct Options {
    std::optional<TestCertificate> tls;
    // Answer the upgrade with this status instead of 101, with these headers.
    std::optional<unsigned> refuse_status;
    std::vector<std::pair<std::string, std::string>> refuse_headers;
  };

  explicit FakeWsServer(Session session, Options options = {});
  ~FakeWsServer();

  std::uint16_t port() const;
  // "ws://127.0.0.1:{port}{path}", or "wss://localhost:{port}{path}" over TLS.
  std::string url(std::string_view path = "/") const;
  std::vector<HttpExchange> handshakes() const;
  std::size_t connection_count() const;
  // Sessions that have returned.
  std::size_t finished_sessions() const;
  bool wait_for_finished(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  struct State;

 private:
  std::shared_ptr<State> st_;
  std::unique_ptr<detail::Loopback> loop_;
};

// How a scripted service ends a live session once the client's end-of-audio text arrives: the
// text messages it sends, then its close (code 0: a close frame without a code).
struct ServiceEnding {
  std::vector<std::string> replies;
  std::uint16_t close_code = 1000;
  std::string close_reason;
};

// A session that records every frame in `seen` up to the text `end_of_audio` (or the client's
// close), then ends as `ending` says, waiting `pause` before its close.
FakeWsServer::Session ending_at(std::string end_of_audio, std::shared_ptr<FrameLog> seen, ServiceEnding ending,
                                std::chrono::milliseconds pause = {});

}  // namespace kelvo::testing
