#pragma once
// The server side of the realtime tests: what each connection received, in order, per
// connection ("<binary>" for a binary frame, "<closed {code}>" once the client closed).
#include <mutex>
#include <string>
#include <vector>

#include "speech_support/fake_ws_server.hpp"

namespace kelvo::testing {

class ConnectionFrames {
 public:
  // A new connection's list; returns its index.
  std::size_t open() {
    std::lock_guard lock(m_);
    frames_.emplace_back();
    return frames_.size() - 1;
  }
  void add(std::size_t conn, std::string text) {
    std::lock_guard lock(m_);
    frames_.at(conn).push_back(std::move(text));
  }
  // Reads until the client closes or the connection breaks.
  void read_to_end(WsPeer& peer, std::size_t conn) {
    while (auto f = peer.read()) add(conn, f->text ? f->data : "<binary>");
    add(conn, "<closed " + std::to_string(peer.client_close_code()) + ">");
  }
  // Reads one frame into the log; false when the client had gone.
  bool read_one(WsPeer& peer, std::size_t conn) {
    auto f = peer.read();
    if (!f) return false;
    add(conn, f->text ? f->data : "<binary>");
    return true;
  }
  std::vector<std::string> of(std::size_t conn) const {
    std::lock_guard lock(m_);
    return conn < frames_.size() ? frames_[conn] : std::vector<std::string>{};
  }
  std::size_t connections() const {
    std::lock_guard lock(m_);
    return frames_.size();
  }

 private:
  mutable std::mutex m_;
  std::vector<std::vector<std::string>> frames_;
};

}  // namespace kelvo::testing
