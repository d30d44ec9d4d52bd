// One exchange of the HTTP client: its curl handle on the loop thread, and
// the queue through which its head and body reach the reader.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// asio after the standard headers: asio 1.22 picks its allocator from the
// standard library's settings, which every translation unit must share.
#include <asio/steady_timer.hpp>

#include "osk/transport/http.hpp"
#include "request_rules.hpp"

namespace osk::transport::detail {

class Loop;

// One exchange. The loop thread owns the curl handle and the fields marked
// "loop"; the reader and the loop meet under `mu_`.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  using HeadCallback = std::function<void(std::exception_ptr, ResponseHead)>;
  using ChunkCallback = std::function<void(std::exception_ptr, std::optional<std::string>)>;

  Transfer(std::shared_ptr<Loop> loop, std::shared_ptr<const ClientOptions> opts, Request req, ParsedUrl url)
      : loop_(std::move(loop)), opts_holder_(std::move(opts)), opts_(*opts_holder_), req_(std::move(req)),
        url_(std::move(url)) {}
  ~Transfer();

  // Reader side (any thread).
  void async_head(HeadCallback cb);
  void async_chunk(ChunkCallback cb);
  // Fails the exchange unless it already ended; aborts the transfer at once.
  void abort(FailureKind kind, const std::string& message) noexcept;
  TransferStats stats();
  bool ended();
  void set_cancel_unregister(std::function<void()> f);

  // Loop side.
  void start_on_loop();
  void finish_on_loop(CURLcode rc);
  void remove_on_loop();
  void resume_on_loop();
  void set_pins(std::string pin) { pin_ = std::move(pin); }

  CURL* easy() const { return easy_; }
  const Request& request() const { return req_; }
  const ParsedUrl& url() const { return url_; }
  Loop& loop() const { return *loop_; }

 private:
  static size_t on_header(char* p, size_t size, size_t n, void* self);
  static size_t on_body(char* p, size_t size, size_t n, void* self);
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow);
  static int on_prereq(void* self, char*, char*, int, int);
  void setup_easy();
  void arm_timer();
  void on_timer();
  // Records the failure (first one wins) and wakes the reader; the caller
  // removes the transfer.
  bool fail_locked(FailureKind kind, const std::string& message);
  void fail(FailureKind kind, const std::string& message);
  Safety safety_locked() const;
  void wake();
  void release_cancel();
  void free_handle() noexcept;

  std::shared_ptr<Loop> loop_;
  std::shared_ptr<const ClientOptions> opts_holder_;
  const ClientOptions& opts_;
  Request req_;
  ParsedUrl url_;
  std::string pin_;

  // loop
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  curl_slist* resolve_list_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  ResponseHead building_;
  bool head_done_ = false;
  std::uint64_t head_bytes_ = 0;
  curl_off_t last_ul_ = 0;
  Clock::time_point last_activity_;
  std::unique_ptr<asio::steady_timer> timer_;
  bool in_multi_ = false;

  std::mutex mu_;
  bool sent_ = false;
  bool head_ready_ = false;
  ResponseHead head_;
  std::deque<std::string> queue_;
  std::uint64_t queued_bytes_ = 0;
  std::uint64_t body_bytes_ = 0;
  bool paused_ = false;
  bool eof_ = false;
  std::exception_ptr error_;
  bool drop_queue_ = false;  // cancelled: queued chunks are not delivered
  HeadCallback head_waiter_;
  ChunkCallback chunk_waiter_;
  std::function<void()> cancel_unregister_;
};

}  // namespace osk::transport::detail
