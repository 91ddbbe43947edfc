#pragma once
// The accept loop shared by the loopback servers: one thread accepts on 127.0.0.1 and every
// connection is served on a thread of its own. Stopping unblocks every connection (its socket
// is shut down) and joins all threads.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kelvo::testing::detail {

class Loopback {
 public:
  using Serve = std::function<void(boost::asio::ip::tcp::socket&)>;
  explicit Loopback(Serve serve);
  ~Loopback();
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;

  std::uint16_t port() const { return port_; }
  std::size_t connections() const { return connections_.load(); }
  bool stopping() const { return stop_.load(); }
  // Blocks until stop() (for replies that never come).
  void wait_for_stop();
  // Sleeps up to `d`, returning early when stopping.
  void pause(std::chrono::milliseconds d);
  void stop();

 private:
  void accept_loop();

  Serve serve_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  std::mutex m_;
  std::condition_variable cv_;
  std::set<int> live_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_thread_;
};

}  // namespace kelvo::testing::detail
