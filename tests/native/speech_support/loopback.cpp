/*
 * Runs an accept thread that starts one serving thread per connection. The mutex m_ ties the stop
 * flag to the live descriptors and the thread list, so a new connection is either registered
 * before stop() walks them or dropped unserved. stop() shuts the sockets down and then joins the
 * accept thread before the serving threads.
 */
#include "speech_support/loopback.hpp"

#include <poll.h>
#include <sys/socket.h>

namespace kelvo::testing::detail {

namespace asio = boost::asio;
using asio::ip::tcp;

Loopback::Loopback(Serve serve) : serve_(std::move(serve)), acceptor_(io_) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen();
  acceptor_.non_blocking(true);
  // Binding to port 0 lets the system pick a free port, so the number is known only now.
  port_ = acceptor_.local_endpoint().port();
  acceptor_thread_ = std::thread([this] { accept_loop(); });
}

Loopback::~Loopback() { stop(); }

void Loopback::accept_loop() {
  while (!stop_.load()) {
    pollfd p{acceptor_.native_handle(), POLLIN, 0};
    // The 20 ms limit bounds how long an idle loop takes to notice stop_.
    if (::poll(&p, 1, 20) <= 0) continue;
    boost::system::error_code ec;
    tcp::socket sock(io_);
    acceptor_.accept(sock, ec);
    if (ec) continue;
    sock.non_blocking(false);
    // Replies go out in several writes; without this, a small one waits for a delayed ack.
    sock.set_option(tcp::no_delay(true), ec);
    connections_.fetch_add(1);
    std::lock_guard lock(m_);
    if (stop_.load()) break;
    live_fds_.insert(sock.native_handle());
    threads_.emplace_back([this, s = std::make_shared<tcp::socket>(std::move(sock))]() mutable {
      try {
        serve_(*s);
      } catch (...) {
        // A broken connection ends its session.
      }
      std::lock_guard lock(m_);
      // Erased under the lock before the close, so stop() does not shut down a descriptor number
      // reused after it.
      live_fds_.erase(s->native_handle());
      boost::system::error_code ignored;
      s->close(ignored);
    });
  }
}

void Loopback::wait_for_stop() {
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] { return stop_.load(); });
}

void Loopback::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(m_);
  cv_.wait_for(lock, d, [&] { return stop_.load(); });
}

void Loopback::stop() {
  {
    std::lock_guard lock(m_);
    if (stop_.exchange(true)) {
      // Already stopping; threads are joined by the first caller.
    }
    for (int fd : live_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  if (acceptor_thread_.joinable()) acceptor_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(m_);
    // The accept thread is gone, so no thread can be added after this swap. The joins run unlocked
    // because each serving thread takes m_ to finish.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

}  // namespace kelvo::testing::detail
