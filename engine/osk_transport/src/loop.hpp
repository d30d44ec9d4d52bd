// One I/O thread of the HTTP client: a CURLM driven by an io_context. Every
// member runs on that thread.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>

// asio after the standard headers: asio 1.22 picks its allocator from the
// standard library's settings, which every translation unit must share.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include "osk/transport/http.hpp"

namespace osk::transport::detail {

class Transfer;

struct SocketState {
  explicit SocketState(asio::io_context& io) : sd(io) {}
  asio::posix::stream_descriptor sd;
  int what = 0;
  bool reading = false, writing = false;
  std::uint64_t generation = 0;
};

class Loop : public std::enable_shared_from_this<Loop> {
 public:
  explicit Loop(const ClientOptions& opts);
  ~Loop();

  asio::io_context& io() { return io_; }

  // Thread body.
  void run();
  // Stops the thread after removing every transfer.
  void shutdown();
  bool stopping() const { return stopping_; }

  bool add(const std::shared_ptr<Transfer>& t);
  void remove(Transfer& t);
  // Asks curl to look at its timers, e.g. after unpausing a transfer.
  void kick();
  // Tells curl that `fd` may be readable.
  void nudge(curl_socket_t fd);

  static int on_close(void* self, curl_socket_t fd);
  // Opens curl's connection sockets close-on-exec, so no program the
  // process starts inherits them.
  static curl_socket_t on_open(void*, curlsocktype, curl_sockaddr* address);

 private:
  static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*);
  static int on_timer(CURLM*, long timeout_ms, void* self);
  void socket_changed(curl_socket_t fd, int what);
  void arm(curl_socket_t fd);
  void ready(curl_socket_t fd, std::uint64_t gen, bool read, const asio::error_code& ec);
  int close_socket(curl_socket_t fd);
  void timer_changed(long timeout_ms);
  void check_done();
  void teardown();

  asio::io_context io_;
  asio::steady_timer timer_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  CURLM* multi_ = nullptr;
  std::map<curl_socket_t, std::unique_ptr<SocketState>> socks_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  std::uint64_t generation_ = 0;
  bool stopping_ = false;
};

}  // namespace osk::transport::detail
