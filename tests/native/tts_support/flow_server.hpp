#pragma once
// A loopback server that answers every request with one long chunked body, written as fast
// as the client takes it, and counts what it managed to write: the tests of back-pressure
// watch that count stop while a reader is slow and finish once it reads on.
#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "speech_support/loopback.hpp"

namespace kelvo::testing {

class FlowServer {
 public:
  // `pieces` pieces of `piece_size` bytes each; piece k is filled with the byte 'a' + k % 26.
  FlowServer(std::size_t pieces, std::size_t piece_size)
      : pieces_(pieces), piece_size_(piece_size), loop_([this](boost::asio::ip::tcp::socket& s) { serve(s); }) {}
  ~FlowServer() { loop_.stop(); }

  std::string url(std::string_view path = "/") const { return fmt::format("http://127.0.0.1:{}{}", loop_.port(), path); }
  std::size_t total_bytes() const { return pieces_ * piece_size_; }
  // Body bytes handed to the socket so far.
  std::size_t written() const { return written_.load(); }
  // Whole bodies written to their end.
  std::size_t finished() const { return finished_.load(); }

 private:
  void serve(boost::asio::ip::tcp::socket& sock) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    boost::system::error_code ec;
    http::read(sock, buffer, parser, ec);
    if (ec) return;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    boost::asio::write(sock, boost::asio::buffer(head), ec);
    for (std::size_t k = 0; k < pieces_ && !ec && !loop_.stopping(); ++k) {
      std::string framed = fmt::format("{:x}\r\n", piece_size_);
      framed.append(piece_size_, static_cast<char>('a' + k % 26));
      framed += "\r\n";
      boost::asio::write(sock, boost::asio::buffer(framed), ec);
      if (!ec) written_ += piece_size_;
    }
    if (ec) return;
    boost::asio::write(sock, boost::asio::buffer(std::string_view("0\r\n\r\n")), ec);
    if (!ec) ++finished_;
  }

  std::size_t pieces_;
  std::size_t piece_size_;
  std::atomic<std::size_t> written_{0};
  std::atomic<std::size_t> finished_{0};
  detail::Loopback loop_;
};

}  // namespace kelvo::testing
