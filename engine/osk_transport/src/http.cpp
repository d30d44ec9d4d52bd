/*
 * Runs HTTP exchanges on libcurl's multi interface driven by asio. Each Loop thread owns a CURLM
 * and maps its socket and timer callbacks onto asio waits. Each Transfer is one easy handle plus a
 * mutex-guarded hand-off to the reader. A request flows through launch(), optional resolution,
 * start_on_loop() and then curl's on_prereq, on_header and on_body callbacks, which fill the head
 * and a bounded chunk queue; async_head and async_chunk each park one callback that wake()
 * completes. suspend() turns those callbacks into awaitables for open() and next_chunk().
 * Cancellation, deadlines, stop() and normal completion all end in remove_on_loop() on the loop
 * thread.
 */
#include "osk/transport/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "tarnel/support/shutdown.hpp"

namespace osk::transport {

// A value outside the enumerators, e.g. one cast from an integer, falls through to "Unknown".
const char* to_string(FailureKind kind) noexcept {
  switch (kind) {
    case FailureKind::Transport: return "Transport";
    case FailureKind::DeadlineExceeded: return "DeadlineExceeded";
    case FailureKind::Cancelled: return "Cancelled";
    case FailureKind::ResourceLimit: return "ResourceLimit";
    case FailureKind::Unsupported: return "Unsupported";
    case FailureKind::InvalidRequest: return "InvalidRequest";
  }
  return "Unknown";
}

const char* to_string(Safety safety) noexcept {
  switch (safety) {
    case Safety::NotSent: return "NotSent";
    case Safety::PossiblyAccepted: return "PossiblyAccepted";
    case Safety::RejectedBeforeOutput: return "RejectedBeforeOutput";
    case Safety::OutputObserved: return "OutputObserved";
  }
  return "Unknown";
}

// Linear scan that returns the first match. on_header stores names lowercased, so the caller must
// pass a lowercase name.
std::optional<std::string_view> ResponseHead::header(std::string_view lower_name) const {
  for (const auto& h : headers)
    if (h.name == lower_name) return std::string_view(h.value);
  return std::nullopt;
}

namespace detail {
namespace {

using Clock = std::chrono::steady_clock;

void global_init() {
  static std::once_flag once;
  // call_once makes concurrent first launches initialise libcurl exactly once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool has_http3() {
  // Asks the libcurl loaded at run time, not the headers it was compiled against.
  const auto* info = curl_version_info(CURLVERSION_NOW);
  return info && (info->features & CURL_VERSION_HTTP3);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Accepts a non-empty run of visible ASCII without separators. Methods and header names go through
// it, so neither can carry a space, colon or line break.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 32 || c >= 127) return false;
    if (std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

// Header values: visible ASCII, space and tab; above all never CR, LF or NUL.
bool valid_header_value(std::string_view s) {
  // Tab is the only control byte allowed. DEL and other bytes below space are refused, while bytes
  // 128 to 255 pass.
  for (unsigned char c : s)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

// A URL host that is an address ("127.0.0.1", "[::1]"): the bare address,
// else empty.
std::string ip_literal(std::string_view s) {
  // Brackets are stripped only when both are present with something between them, so "[]" is kept
  // as is and is not an address.
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  return is_ip_literal(s) ? std::string(s) : std::string();
}

bool is_loopback(const std::string& host_or_ip) {
  std::string bare = ip_literal(host_or_ip);
  // A name that is not an address counts as loopback only if it is "localhost" in any letter case.
  if (bare.empty()) return lower(host_or_ip) == "localhost";
  unsigned char v4[4];
  // IPv4 loopback is the whole 127.x.x.x range. For IPv6 only the exact text "::1" matches, so a
  // spelled-out equivalent does not.
  if (inet_pton(AF_INET, bare.c_str(), v4) == 1) return v4[0] == 127;
  return bare == "::1";
}

struct ParsedUrl {
  std::string host;  // as in the URL (IPv6 in brackets)
  long port = 0;
  bool tls = false;
};

// Refuses anything but absolute http(s) URLs without user information.
ParsedUrl parse_url(const std::string& url) {
  auto fail = [](const char* why) {
    return TransportFailure(FailureKind::InvalidRequest, Safety::NotSent, std::string("invalid request URL: ") + why);
  };
  // Without CURLU_DEFAULT_SCHEME, a URL with no scheme makes curl_url_set fail, which is the "not
  // an absolute URL" case.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) throw fail("not an absolute URL");
  auto part = [&](CURLUPart p, unsigned flags = 0) -> std::optional<std::string> {
    char* v = nullptr;
    if (curl_url_get(u.get(), p, &v, flags) != CURLUE_OK || !v) return std::nullopt;
    std::string s(v);
    curl_free(v);
    return s;
  };
  auto scheme = part(CURLUPART_SCHEME);
  if (!scheme || (lower(*scheme) != "http" && lower(*scheme) != "https")) throw fail("only http and https");
  // Any user or password part refuses the URL, so credentials can only travel as headers.
  if (part(CURLUPART_USER) || part(CURLUPART_PASSWORD)) throw fail("user information is not allowed");
  auto host = part(CURLUPART_HOST);
  // CURLU_DEFAULT_PORT fills in the scheme's default port when the URL names none, so stol gets
  // digits here.
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!host || host->empty() || !port) throw fail("no host");
  return ParsedUrl{*host, std::stol(*port), lower(*scheme) == "https"};
}

TransportFailure failure(FailureKind kind, Safety safety, std::string message, long status = 0) {
  return TransportFailure(kind, safety, message, status);
}

}  // namespace

class Loop;
class ClientCore;

// One exchange. The loop thread owns the curl handle and the fields marked
// "loop"; the reader and the loop meet under `mu_`.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  using HeadCallback = std::function<void(std::exception_ptr, ResponseHead)>;
  using ChunkCallback = std::function<void(std::exception_ptr, std::optional<std::string>)>;

  // opts_ binds to the options owned by opts_holder_, which is declared first and so is
  // initialised before the reference.
  Transfer(std::shared_ptr<Loop> loop, std::shared_ptr<const ClientOptions> opts, Request req, ParsedUrl url)
      : loop_(std::move(loop)), opts_holder_(std::move(opts)), opts_(*opts_holder_), req_(std::move(req)),
        url_(std::move(url)) {}
  ~Transfer();

  // Reader side (any thread).
  void async_head(HeadCallback cb);
  // Only one chunk read may be pending at a time; a second one throws logic_error.
  void async_chunk(ChunkCallback cb);
  // Fails the exchange unless it already ended; aborts the transfer at once.
  void abort(FailureKind kind, const std::string& message) noexcept;
  TransferStats stats();
  bool ended();
  // Stores the hook that unregisters the cancel callback, or runs it at once if the exchange
  // already ended.
  void set_cancel_unregister(std::function<void()> f);

  // Loop side.
  void start_on_loop();
  void finish_on_loop(CURLcode rc);
  void remove_on_loop();
  void resume_on_loop();
  // Called before the transfer is posted to its loop, and the post orders it before start_on_loop
  // reads pin_.
  void set_pins(std::string pin) { pin_ = std::move(pin); }

  CURL* easy() const { return easy_; }
  const Request& request() const { return req_; }
  const ParsedUrl& url() const { return url_; }
  Loop& loop() const { return *loop_; }

 private:
  // The static trampolines receive, as `self`, the Transfer set in the matching *DATA option.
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
  // The curl resolve-list entry from ClientCore, empty when the host is not pinned.
  std::string pin_;

  // loop
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  curl_slist* resolve_list_ = nullptr;
  // curl writes its detailed error text here; finish_on_loop appends it to the message when it is
  // non-empty.
  char errbuf_[CURL_ERROR_SIZE] = {};
  // The head is built on the loop thread and copied to head_ under mu_ only once it is complete.
  ResponseHead building_;
  // Set once the final head has ended; header lines after that are trailers and are ignored.
  bool head_done_ = false;
  std::uint64_t head_bytes_ = 0;
  // Upload count seen by the last progress callback; any change counts as activity.
  curl_off_t last_ul_ = 0;
  Clock::time_point last_activity_;
  std::unique_ptr<asio::steady_timer> timer_;
  // True between a successful Loop::add and remove_on_loop. It guards every loop-side step against
  // a handle that was already removed.
  bool in_multi_ = false;

  std::mutex mu_;
  // Set by on_prereq just before the request leaves, and read by safety_locked.
  bool sent_ = false;
  bool head_ready_ = false;
  ResponseHead head_;
  std::deque<std::string> queue_;
  // Always the sum of the sizes in queue_, compared against queued_body_bytes for back-pressure.
  std::uint64_t queued_bytes_ = 0;
  // All accepted body bytes, checked against the per-request cap.
  std::uint64_t body_bytes_ = 0;
  // curl was told to pause in on_body; wake() clears this once the queue is below both bounds.
  bool paused_ = false;
  // Clean end, set only by finish_on_loop. Because fail_locked refuses once eof_ is set, error_
  // and eof_ are never both set.
  bool eof_ = false;
  std::exception_ptr error_;
  bool drop_queue_ = false;  // cancelled: queued chunks are not delivered
  HeadCallback head_waiter_;
  ChunkCallback chunk_waiter_;
  std::function<void()> cancel_unregister_;
};

// Reactor state for one curl socket: `what` holds curl's wanted events, and reading and writing
// mark waits in flight.
struct SocketState {
  explicit SocketState(asio::io_context& io) : sd(io) {}
  asio::posix::stream_descriptor sd;
  int what = 0;
  bool reading = false, writing = false;
  // Tags the waits armed for this registration, so completions for an earlier socket with the same
  // number can be told apart.
  std::uint64_t generation = 0;
};

// One I/O thread: a CURLM driven by an io_context.
class Loop : public std::enable_shared_from_this<Loop> {
 public:
  // The multi handle is driven only from the thread that calls run(); the socket and timer
  // callbacks get this Loop as their userdata.
  explicit Loop(const ClientOptions& opts) : timer_(io_), work_(io_.get_executor()) {
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Loop::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Loop::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // A zero value leaves curl's default, which sets no per-host limit.
    if (opts.transport.max_host_connections > 0)
      curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(opts.transport.max_host_connections));
  }

  asio::io_context& io() { return io_; }

  // Thread body.
  void run() {
    // Returns after shutdown() drops the work guard and stops io_.
    io_.run();
    teardown();
    // Handlers still queued hold transfers, which hold this loop: run them
    // out (they find the loop stopped) so nothing stays in a cycle.
    io_.restart();
    io_.poll();
  }

  // teardown() sets multi_ to null, so this cleanup only acts on a loop whose run() never reached
  // teardown.
  ~Loop() {
    if (multi_) curl_multi_cleanup(multi_);
  }

  // Stops the thread after removing every transfer (loop thread).
  void shutdown() {
    // start_on_loop checks this flag, so transfers posted after this point fail as Cancelled
    // instead of being added.
    stopping_ = true;
    // Iterates over a copy because remove_on_loop erases from active_.
    auto active = active_;
    for (auto& [easy, t] : active) {
      t->abort(FailureKind::Cancelled, "transport stopped");
      t->remove_on_loop();
    }
    work_.reset();
    io_.stop();
  }

  bool stopping() const { return stopping_; }

  // active_ holds a strong reference, so the transfer lives as long as curl holds its handle. If
  // the add is refused, active_ is left untouched.
  bool add(const std::shared_ptr<Transfer>& t) {
    if (curl_multi_add_handle(multi_, t->easy()) != CURLM_OK) return false;
    active_[t->easy()] = t;
    return true;
  }

  void remove(Transfer& t) {
    curl_multi_remove_handle(multi_, t.easy());
    active_.erase(t.easy());
  }

  void kick() {
    // Ask curl to look at its timers, e.g. after unpausing a transfer.
    if (!multi_) return;
    // CURL_SOCKET_TIMEOUT makes curl run its expired timers; completed transfers are collected
    // right after.
    int running = 0;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    check_done();
  }

  // Reports the socket as readable so that curl reads what is waiting on it.
  void nudge(curl_socket_t fd) {
    if (!multi_) return;
    int running = 0;
    curl_multi_socket_action(multi_, fd, CURL_CSELECT_IN, &running);
    check_done();
  }

  // Installed per easy handle as CURLOPT_CLOSESOCKETFUNCTION, so sockets curl closes through that
  // path pass through close_socket.
  static int on_close(void* self, curl_socket_t fd) { return static_cast<Loop*>(self)->close_socket(fd); }

 private:
  // curl calls this whenever a socket's wanted events change; returning 0 reports success.
  static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    static_cast<Loop*>(self)->socket_changed(fd, what);
    return 0;
  }
  static int on_timer(CURLM*, long timeout_ms, void* self) {
    static_cast<Loop*>(self)->timer_changed(timeout_ms);
    return 0;
  }

  void socket_changed(curl_socket_t fd, int what) {
    auto it = socks_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      // Leave the reactor now: some sockets (the resolver's wake-up pair)
      // are closed without the close callback, and their number may be reused.
      if (it != socks_.end()) {
        it->second->sd.release();
        socks_.erase(it);
      }
      return;
    }
    // On first sight a socket is wrapped in a stream_descriptor with a new generation. If asio
    // refuses the descriptor, the socket goes unwatched.
    if (it == socks_.end()) {
      auto st = std::make_unique<SocketState>(io_);
      st->generation = ++generation_;
      asio::error_code ec;
      st->sd.assign(fd, ec);
      if (ec) return;
      it = socks_.emplace(fd, std::move(st)).first;
    }
    // Stores curl's latest interest; arm() only starts the waits that are not already pending.
    it->second->what = what;
    arm(fd);
  }

  // At most one read wait and one write wait are in flight per socket, and each carries the
  // generation current when it was armed.
  void arm(curl_socket_t fd) {
    auto it = socks_.find(fd);
    if (it == socks_.end()) return;
    SocketState& st = *it->second;
    auto gen = st.generation;
    if ((st.what & CURL_POLL_IN) && !st.reading) {
      st.reading = true;
      st.sd.async_wait(asio::posix::stream_descriptor::wait_read,
                       [this, fd, gen](const asio::error_code& ec) { ready(fd, gen, true, ec); });
    }
    if ((st.what & CURL_POLL_OUT) && !st.writing) {
      st.writing = true;
      st.sd.async_wait(asio::posix::stream_descriptor::wait_write,
                       [this, fd, gen](const asio::error_code& ec) { ready(fd, gen, false, ec); });
    }
  }

  // A completion is dropped if its socket is gone or its generation differs, since it then belongs
  // to an earlier socket with the same number.
  void ready(curl_socket_t fd, std::uint64_t gen, bool read, const asio::error_code& ec) {
    auto it = socks_.find(fd);
    if (it == socks_.end() || it->second->generation != gen) return;
    (read ? it->second->reading : it->second->writing) = false;
    // An aborted wait on a socket that is still registered is armed again without telling curl.
    if (ec == asio::error::operation_aborted) {
      arm(fd);
      return;
    }
    // Any other error is reported to curl as CURL_CSELECT_ERR.
    int flags = ec ? CURL_CSELECT_ERR : (read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
    int running = 0;
    curl_multi_socket_action(multi_, fd, flags, &running);
    check_done();
    // Re-arms from `what`, which curl may have changed during the action; if the socket was
    // removed meanwhile, arm() does nothing.
    arm(fd);
  }

  int close_socket(curl_socket_t fd) {
    auto it = socks_.find(fd);
    if (it != socks_.end()) {
      // Leave the reactor before the descriptor number can be reused.
      it->second->sd.release();
      socks_.erase(it);
    }
    // The descriptor is closed here because this callback takes the place of curl's own close.
    return ::close(fd);
  }

  void timer_changed(long timeout_ms) {
    // A negative timeout means curl wants no timer; zero fires on the next turn of the loop.
    if (timeout_ms < 0) {
      timer_.cancel();
      return;
    }
    timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    // expires_after cancels the previous wait, whose handler then sees an error and does nothing.
    timer_.async_wait([this](const asio::error_code& ec) {
      if (ec) return;
      kick();
    });
  }

  // Drains curl's completion messages, skipping handles that are no longer in active_.
  void check_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = active_.find(msg->easy_handle);
      if (it == active_.end()) continue;
      // The entry is copied first because finish_on_loop erases it from active_.
      auto t = it->second;
      t->finish_on_loop(msg->data.result);
    }
  }

  // Runs after io_.run() returns: remaining transfers are aborted and removed, then the multi
  // handle is cleaned up while socks_ still maps its sockets.
  void teardown() {
    auto active = active_;
    for (auto& [easy, t] : active) {
      t->abort(FailureKind::Cancelled, "transport stopped");
      t->remove_on_loop();
    }
    active_.clear();
    curl_multi_cleanup(multi_);  // closes cached connections through on_close
    multi_ = nullptr;
    // Remaining entries are released rather than closed; the loop closes descriptors only in
    // close_socket.
    for (auto& [fd, st] : socks_) st->sd.release();
    socks_.clear();
  }

  asio::io_context io_;
  asio::steady_timer timer_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  CURLM* multi_ = nullptr;
  std::map<curl_socket_t, std::unique_ptr<SocketState>> socks_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  std::uint64_t generation_ = 0;
  bool stopping_ = false;
};

// ---- Transfer: reader side ----

Transfer::~Transfer() {
  // Unregisters the cancel hook, then frees the handle in case remove_on_loop never ran.
  release_cancel();
  free_handle();
}

void Transfer::free_handle() noexcept {
  if (easy_) curl_easy_cleanup(easy_);
  easy_ = nullptr;
  if (header_list_) {
    // The list holds copies of credential header lines.
    for (auto* n = header_list_; n; n = n->next)
      if (n->data) tarnel::support::wipe(n->data, std::strlen(n->data));
    curl_slist_free_all(header_list_);
    header_list_ = nullptr;
  }
  if (resolve_list_) curl_slist_free_all(resolve_list_);
  resolve_list_ = nullptr;
}

void Transfer::set_cancel_unregister(std::function<void()> f) {
  // If the exchange already ended, the lock is dropped and the hook is unregistered at once
  // instead of being stored.
  std::unique_lock lk(mu_);
  if (eof_ || error_) {
    lk.unlock();
    if (f) f();
    return;
  }
  cancel_unregister_ = std::move(f);
}

// The hook is swapped out under the lock, so it runs at most once (whichever of abort,
// remove_on_loop or the destructor comes first) and never with mu_ held.
void Transfer::release_cancel() {
  std::function<void()> f;
  {
    std::lock_guard lk(mu_);
    f.swap(cancel_unregister_);
  }
  if (f) f();
}

// NotSent until on_prereq marks the request sent. After that a non-2xx head gives
// RejectedBeforeOutput and a 2xx head with body bytes gives OutputObserved; anything else, e.g. a
// 200 with no body yet, is PossiblyAccepted.
Safety Transfer::safety_locked() const {
  if (!sent_) return Safety::NotSent;
  if (head_ready_) {
    if (head_.status < 200 || head_.status >= 300) return Safety::RejectedBeforeOutput;
    if (body_bytes_ > 0) return Safety::OutputObserved;
  }
  return Safety::PossiblyAccepted;
}

// The failure carries the head's status only once the head is ready, and 0 before that.
bool Transfer::fail_locked(FailureKind kind, const std::string& message) {
  if (error_ || eof_) return false;
  error_ = std::make_exception_ptr(
      TransportFailure(kind, safety_locked(), message, head_ready_ ? head_.status : 0));
  return true;
}

// Callable from any thread: the failure and queue drop happen under mu_, the reader is woken here,
// and the removal from curl is posted to the loop thread. Only the first ending takes effect;
// later calls return at once.
void Transfer::abort(FailureKind kind, const std::string& message) noexcept {
  try {
    {
      std::lock_guard lk(mu_);
      if (!fail_locked(kind, message)) return;
      // With drop_queue_ set, a waiting head reader also gets the error, even if the head had
      // already arrived.
      drop_queue_ = true;
      queue_.clear();
      queued_bytes_ = 0;
    }
    release_cancel();
    wake();
    auto self = shared_from_this();
    // The posted lambda holds a strong reference until the loop has removed the handle.
    asio::post(loop_->io(), [self] { self->remove_on_loop(); });
  } catch (...) {
  }
}

// Replaces any earlier head waiter, and completes at once if the head or an error is already
// there.
void Transfer::async_head(HeadCallback cb) {
  {
    std::lock_guard lk(mu_);
    head_waiter_ = std::move(cb);
  }
  wake();
}

void Transfer::async_chunk(ChunkCallback cb) {
  {
    std::lock_guard lk(mu_);
    if (chunk_waiter_) throw std::logic_error("concurrent reads of one response body");
    chunk_waiter_ = std::move(cb);
  }
  wake();
}

// Works out under mu_ which waiters can complete and with what, then calls them after unlocking.
// Because the waiter is swapped out first, a callback may start the next read straight away.
void Transfer::wake() {
  HeadCallback head_cb;
  ChunkCallback chunk_cb;
  std::exception_ptr head_err, chunk_err;
  ResponseHead head;
  std::optional<std::string> chunk;
  bool resume = false;
  {
    std::lock_guard lk(mu_);
    if (head_waiter_ && (head_ready_ || error_)) {
      head_cb.swap(head_waiter_);
      if (head_ready_ && !drop_queue_) {
        head = head_;
      } else {
        head_err = error_;
      }
    }
    // A chunk waiter gets queued data before any error. An empty queue at the clean end gives
    // nullopt, which marks the end of the body.
    if (chunk_waiter_ && (!queue_.empty() || eof_ || error_)) {
      chunk_cb.swap(chunk_waiter_);
      if (!queue_.empty()) {
        chunk = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= chunk->size();
        // curl is resumed only when both bounds have room again. For example, with bounds of 8
        // chunks and 1000 bytes, popping down to 7 chunks and 900 bytes unpauses it.
        if (paused_ && queue_.size() < opts_.queued_body_chunks && queued_bytes_ < opts_.queued_body_bytes) {
          paused_ = false;
          resume = true;
        }
      } else if (error_) {
        chunk_err = error_;
      }
    }
  }
  // The resume goes through the loop thread because the curl handle belongs to that thread.
  if (resume) {
    auto self = shared_from_this();
    asio::post(loop_->io(), [self] { self->resume_on_loop(); });
  }
  if (head_cb) head_cb(head_err, std::move(head));
  if (chunk_cb) chunk_cb(chunk_err, std::move(chunk));
}

TransferStats Transfer::stats() {
  std::lock_guard lk(mu_);
  return TransferStats{head_bytes_, body_bytes_};
}

bool Transfer::ended() {
  std::lock_guard lk(mu_);
  return eof_ || error_;
}

// ---- Transfer: loop side ----

void Transfer::start_on_loop() {
  {
    std::lock_guard lk(mu_);
    if (error_) return;  // cancelled while waiting for resolution or the loop
  }
  // A loop that is shutting down would never drive the handle, so the transfer fails here instead
  // of being added.
  if (loop_->stopping()) {
    fail(FailureKind::Cancelled, "transport stopped");
    return;
  }
  // A refused option becomes the transfer's failure with its own kind; remove_on_loop is then a
  // no-op because in_multi_ is still false.
  try {
    setup_easy();
  } catch (const TransportFailure& f) {
    fail(f.kind(), f.what());
    return;
  }
  last_activity_ = Clock::now();
  // The timer lives on this loop's io_context, so its handler runs on the loop thread.
  timer_ = std::make_unique<asio::steady_timer>(loop_->io());
  // A refused add leaves the handle outside curl's multi handle; the destructor frees it.
  if (!loop_->add(shared_from_this())) {
    fail(FailureKind::Transport, "could not start the transfer");
    return;
  }
  in_multi_ = true;
  arm_timer();
}

// Any refused option throws Unsupported with NotSent; a partly configured handle stays in easy_
// for free_handle.
void Transfer::setup_easy() {
  easy_ = curl_easy_init();
  if (!easy_) throw failure(FailureKind::Transport, Safety::NotSent, "could not create a transfer");
  auto set = [this](CURLoption o, auto v) {
    if (curl_easy_setopt(easy_, o, v) != CURLE_OK)
      throw failure(FailureKind::Unsupported, Safety::NotSent, "transport option refused by libcurl");
  };
  set(CURLOPT_URL, req_.url.c_str());
  set(CURLOPT_PRIVATE, static_cast<void*>(this));
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // An empty ca_file keeps libcurl's default trust store.
  if (!opts_.ca_file.empty()) set(CURLOPT_CAINFO, opts_.ca_file.c_str());
  // Auto keeps CURL_HTTP_VERSION_2TLS, which uses HTTP/2 over TLS when the server agrees and
  // HTTP/1.1 otherwise.
  long version = CURL_HTTP_VERSION_2TLS;
  switch (opts_.http_version) {
    case HttpVersion::Auto: break;
    case HttpVersion::Http1_1: version = CURL_HTTP_VERSION_1_1; break;
    case HttpVersion::Http2PriorKnowledge: version = CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE; break;
    // Without HTTP/3 in libcurl, Http3Preferred stays at Auto's setting; Http3Only was already
    // refused in launch() in that case.
    case HttpVersion::Http3Preferred: if (has_http3()) version = CURL_HTTP_VERSION_3; break;
    case HttpVersion::Http3Only: version = CURL_HTTP_VERSION_3ONLY; break;
  }
  set(CURLOPT_HTTP_VERSION, version);
  // libcurl before 8.0 cannot start a second stream on a cleartext
  // prior-knowledge connection ("Error in the HTTP2 framing layer"): every
  // such request gets a connection of its own there.
  bool own_connection = version == CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE && !url_.tls &&
                        curl_version_info(CURLVERSION_NOW)->version_num < 0x080000;
  // Otherwise PIPEWAIT makes curl wait for a connection it can multiplex on rather than open a new
  // one.
  if (own_connection) {
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
  } else {
    set(CURLOPT_PIPEWAIT, 1L);
  }
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_ERRORBUFFER, errbuf_);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.inactivity_timeout.count()));
  set(CURLOPT_DNS_CACHE_TIMEOUT, static_cast<long>(std::max<std::int64_t>(0, opts_.transport.dns_ttl_seconds.count())));
  set(CURLOPT_CLOSESOCKETFUNCTION, &Loop::on_close);
  set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(loop_.get()));
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(this));
  set(CURLOPT_PREREQFUNCTION, &Transfer::on_prereq);
  set(CURLOPT_PREREQDATA, static_cast<void*>(this));

  // A pinned address is where we connect; a proxy would resolve the name
  // again. Loopback traffic never leaves the machine either.
  if (!pin_.empty()) {
    // Kept in resolve_list_ and freed in free_handle.
    resolve_list_ = curl_slist_append(nullptr, pin_.c_str());
    set(CURLOPT_RESOLVE, resolve_list_);
  }
  // An empty proxy string switches off proxying entirely, including any proxy set in the
  // environment.
  if (!pin_.empty() || is_loopback(url_.host)) set(CURLOPT_PROXY, "");

  // GET and HEAD send no body. Every other method sends req_.body, and methods other than POST
  // replace the method name but keep the POST body handling, so PUT sends its body with method
  // PUT.
  if (req_.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (req_.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    if (req_.method != "POST") set(CURLOPT_CUSTOMREQUEST, req_.method.c_str());
    set(CURLOPT_POSTFIELDS, req_.body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body.size()));
  }

  auto append = [this](std::string_view name, std::string_view value) {
    std::string line(name);
    line += value.empty() ? ";" : ": ";  // "Name;" sends an empty value
    line.append(value);
    // The temporary line is wiped once curl_slist_append has made its copy, so credential text
    // remains only in header_list_.
    auto* next = curl_slist_append(header_list_, line.c_str());
    tarnel::support::wipe(line);
    // On allocation failure header_list_ keeps the lines added so far, which free_handle still
    // wipes and frees.
    if (!next) throw failure(FailureKind::Transport, Safety::NotSent, "out of memory for request headers");
    header_list_ = next;
  };
  // Credential headers come after plain ones. Both passed is_token and valid_header_value in
  // launch(), so no line can carry CR or LF.
  for (const auto& h : req_.headers) append(h.name, h.value);
  for (const auto& h : req_.credentials) append(h.name, h.value.reveal());
  // "Expect:" removes curl's own header: no 100-continue round trip.
  if (auto* next = curl_slist_append(header_list_, "Expect:")) header_list_ = next;
  set(CURLOPT_HTTPHEADER, header_list_);
}

int Transfer::on_prereq(void* self, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(self);
  std::lock_guard lk(t->mu_);
  // Checked under the lock that abort() takes: a request cancelled before
  // this point has provably not left, so NotSent is exact.
  if (t->error_) return CURL_PREREQFUNC_ABORT;
  t->sent_ = true;
  return CURL_PREREQFUNC_OK;
}

// Only upload progress counts as activity here; download activity is recorded by the header and
// body callbacks. Returning 0 lets the transfer go on.
int Transfer::on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(self);
  if (ulnow != t->last_ul_) {
    t->last_ul_ = ulnow;
    t->last_activity_ = Clock::now();
  }
  return 0;
}

// Runs on the loop thread for each head line, including interim heads and trailers. Returning
// fewer bytes than given makes curl fail the transfer.
size_t Transfer::on_header(char* p, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t len = size * n;
  t->last_activity_ = Clock::now();
  if (t->head_done_) return len;  // trailers
  t->head_bytes_ += len;
  // The cap counts every head line, interim heads included. Going over records ResourceLimit and
  // returns 0; finish_on_loop wakes the reader afterwards.
  if (t->head_bytes_ > t->opts_.transport.max_head_bytes) {
    std::lock_guard lk(t->mu_);
    t->fail_locked(FailureKind::ResourceLimit,
                   "response head exceeds " + std::to_string(t->opts_.transport.max_head_bytes) + " bytes");
    return 0;
  }
  std::string_view line(p, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  ResponseHead& h = t->building_;
  // A status line starts a new head. For example, "HTTP/2 204" gives version "2" and status 204. A
  // non-digit among the three status characters drives the value negative, which leaves status 0.
  if (line.substr(0, 5) == "HTTP/") {
    auto sp = line.find(' ');
    h = ResponseHead{};
    h.version = std::string(line.substr(5, sp == std::string_view::npos ? line.size() - 5 : sp - 5));
    if (sp != std::string_view::npos) {
      long status = 0;
      for (char c : line.substr(sp + 1, 3)) status = (c >= '0' && c <= '9') ? status * 10 + (c - '0') : -1000;
      h.status = status < 0 ? 0 : status;
    }
  } else if (line.empty()) {
    // A 1xx head is thrown away, so an interim response before the final head is never delivered.
    if (h.status >= 100 && h.status < 200) {
      h = ResponseHead{};  // interim response: the real head follows
      return len;
    }
    t->head_done_ = true;
    {
      std::lock_guard lk(t->mu_);
      // A failure recorded before the head ended, such as a cancel, takes precedence: returning 0
      // stops curl.
      if (t->error_) return 0;
      t->head_ = h;
      t->head_ready_ = true;
    }
    t->wake();
  } else if ((line.front() == ' ' || line.front() == '\t') && !h.headers.empty()) {
    auto v = line.substr(line.find_first_not_of(" \t"));
    h.headers.back().value.append(" ").append(v);
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    auto v = line.substr(colon + 1);
    auto b = v.find_first_not_of(" \t");
    v = b == std::string_view::npos ? std::string_view() : v.substr(b);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    h.headers.push_back(Header{lower(line.substr(0, colon)), std::string(v)});
  }
  return len;
}

// Accepts, pauses or refuses each body chunk under mu_, then wakes the reader outside the lock;
// the returned count tells curl whether to go on.
size_t Transfer::on_body(char* p, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t len = size * n;
  t->last_activity_ = Clock::now();
  {
    std::lock_guard lk(t->mu_);
    if (t->error_) return 0;
    if (!t->head_ready_) {
      // A body without a terminated head cannot happen with HTTP/1.1 or 2;
      // refuse it rather than deliver bytes nobody can interpret.
      t->fail_locked(FailureKind::Transport, "response body arrived before its head");
    } else {
      bool ok = t->head_.status >= 200 && t->head_.status < 300;
      // 2xx bodies are capped by max_body_bytes and all others by max_error_body_bytes. For
      // example, a 404 with a cap of 4096 fails once the total would pass 4096.
      std::uint64_t cap = ok ? t->req_.max_body_bytes : t->req_.max_error_body_bytes;
      if (t->body_bytes_ + len > cap) {
        t->fail_locked(FailureKind::ResourceLimit, "response body exceeds " + std::to_string(cap) + " bytes");
      } else if (t->queue_.size() >= t->opts_.queued_body_chunks ||
                 t->queued_bytes_ + len > t->opts_.queued_body_bytes) {
        if (!t->queue_.empty()) {
          // The reader is behind: stop receiving until it catches up. curl
          // keeps this chunk and hands it over again when resumed.
          t->paused_ = true;
          return CURL_WRITEFUNC_PAUSE;
        }
        // One chunk larger than the byte bound still has to pass.
      }
      // Skips queuing after the cap failure that was just recorded.
      if (!t->error_) {
        t->queue_.emplace_back(p, len);
        t->queued_bytes_ += len;
        t->body_bytes_ += len;
      }
    }
  }
  t->wake();
  // Checked again after wake(), so a failure recorded meanwhile, e.g. by abort() from another
  // thread, stops curl now.
  std::lock_guard lk(t->mu_);
  return t->error_ ? 0 : len;
}

// Does nothing if the handle was removed while the resume was waiting in the queue.
void Transfer::resume_on_loop() {
  if (!in_multi_) return;
  last_activity_ = Clock::now();
  curl_easy_pause(easy_, CURLPAUSE_CONT);
  // Data libcurl buffered while paused may need a read event to flow again
  // (HTTP/2 streams whose bytes all arrived already); a spurious one is harmless.
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(easy_, CURLINFO_ACTIVESOCKET, &fd) == CURLE_OK && fd != CURL_SOCKET_BAD) {
    loop_->nudge(fd);
  } else {
    loop_->kick();
  }
}

// Fires at the earlier of last activity plus inactivity_timeout and the deadline. For example, a
// timeout of 30 s, activity at t=10 s and a deadline at t=25 s give t=25 s. The handler holds a
// weak pointer, so a pending timer does not keep the transfer alive.
void Transfer::arm_timer() {
  if (!timer_ || !in_multi_) return;
  auto next = last_activity_ + opts_.inactivity_timeout;
  if (req_.deadline && *req_.deadline < next) next = *req_.deadline;
  timer_->expires_at(next);
  auto weak = weak_from_this();
  timer_->async_wait([weak](const asio::error_code& ec) {
    if (ec) return;
    if (auto t = weak.lock()) t->on_timer();
  });
}

// Checks again rather than trusting the wake time: activity may have moved last_activity_ forward,
// and then the timer is armed again from the new time.
void Transfer::on_timer() {
  if (!in_multi_) return;
  auto now = Clock::now();
  if (req_.deadline && now >= *req_.deadline) {
    fail(FailureKind::DeadlineExceeded, "deadline exceeded");
    return;
  }
  bool paused;
  {
    std::lock_guard lk(mu_);
    paused = paused_;
  }
  // A paused transfer waits for our reader, not for the server.
  if (paused) last_activity_ = now;
  if (now - last_activity_ >= opts_.inactivity_timeout) {
    fail(FailureKind::DeadlineExceeded,
         "no data for " + std::to_string(opts_.inactivity_timeout.count()) + " ms");
    return;
  }
  arm_timer();
}

// Loop-thread counterpart of abort(). It wakes the reader only if this call recorded the failure,
// and it always removes the handle.
void Transfer::fail(FailureKind kind, const std::string& message) {
  bool changed;
  {
    std::lock_guard lk(mu_);
    changed = fail_locked(kind, message);
  }
  if (changed) wake();
  remove_on_loop();
}

// Turns curl's result into the exchange's end unless an end was already recorded. CURLE_OK with a
// head is the clean end; anything else fails, e.g. CURLE_OPERATION_TIMEDOUT as DeadlineExceeded.
void Transfer::finish_on_loop(CURLcode rc) {
  {
    std::lock_guard lk(mu_);
    if (!error_ && !eof_) {
      if (rc == CURLE_OK && head_ready_) {
        eof_ = true;
      } else {
        FailureKind kind = FailureKind::Transport;
        if (rc == CURLE_OPERATION_TIMEDOUT) kind = FailureKind::DeadlineExceeded;
        if (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT) kind = FailureKind::InvalidRequest;
        std::string msg = rc == CURLE_OK ? "response ended without a head" : curl_easy_strerror(rc);
        if (errbuf_[0]) msg += std::string(": ") + errbuf_;
        fail_locked(kind, msg);
      }
    }
  }
  // Also when a callback recorded the failure: it could not wake the reader.
  wake();
  remove_on_loop();
}

// in_multi_ makes repeat calls do nothing. `keep` holds the transfer across Loop::remove, which
// drops active_'s reference and may drop the last one.
void Transfer::remove_on_loop() {
  if (!in_multi_) return;
  in_multi_ = false;
  // The timer's pending wait then completes with an error and its handler does nothing.
  if (timer_) timer_->cancel();
  auto keep = shared_from_this();
  loop_->remove(*this);
  // Freed here, on the loop thread, rather than wherever the last reference goes.
  free_handle();
  release_cancel();
}

}  // namespace detail

// ---- client core ----

namespace detail {

// One per HttpClient: owns the loops, the resolver pool, the weak list of live transfers and the
// pin cache, and is stopped and joined through the Stoppable interface.
class ClientCore : public tarnel::support::Stoppable, public std::enable_shared_from_this<ClientCore> {
 public:
  explicit ClientCore(ClientOptions opts) : opts_(std::make_shared<const ClientOptions>(std::move(opts))) {}

  const ClientOptions& options() const { return *opts_; }

  void stop() noexcept override;
  bool join(Clock::time_point deadline) noexcept override;

  // Picks the loop, resolves if needed and hands the transfer over.
  std::shared_ptr<Transfer> launch(Request req);

 private:
  void ensure_started();  // under mu_
  void resolve_and_start(std::shared_ptr<Transfer> t);
  std::optional<std::string> cached_pin(const std::string& key);

  std::shared_ptr<const ClientOptions> opts_;
  std::mutex mu_;
  bool started_ = false, stopped_ = false;
  std::vector<std::shared_ptr<Loop>> loops_;
  std::shared_ptr<asio::io_context> resolver_io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> resolver_work_;
  std::vector<std::weak_ptr<Transfer>> live_;
  std::size_t live_prune_at_ = 64;

  struct Threads {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  std::shared_ptr<Threads> threads_state_ = std::make_shared<Threads>();
  std::vector<std::thread> threads_;

  struct Pin {
    std::string entry;
    Clock::time_point expires;
  };
  std::mutex cache_mu_;
  std::map<std::string, Pin> cache_;
};

void ClientCore::ensure_started() {
  if (started_) return;
  global_init();
  started_ = true;
  // running goes up before each thread starts and down when its body returns; join() waits on that
  // count.
  auto spawn = [this](std::function<void()> body) {
    auto state = threads_state_;
    {
      std::lock_guard lk(state->mu);
      ++state->running;
    }
    threads_.emplace_back([state, body = std::move(body)] {
      body();
      std::lock_guard lk(state->mu);
      --state->running;
      state->cv.notify_all();
    });
  };
  for (std::uint32_t i = 0; i < opts_->transport.io_threads; ++i) {
    auto loop = std::make_shared<Loop>(*opts_);
    loops_.push_back(loop);
    spawn([loop] { loop->run(); });
  }
  if (opts_->transport.resolve) {
    resolver_io_ = std::make_shared<asio::io_context>();
    resolver_work_.emplace(resolver_io_->get_executor());
    for (std::uint32_t i = 0; i < opts_->transport.resolver_threads; ++i) {
      auto io = resolver_io_;
      spawn([io] { io->run(); });
    }
  }
}

std::optional<std::string> ClientCore::cached_pin(const std::string& key) {
  std::lock_guard lk(cache_mu_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  if (Clock::now() >= it->second.expires) {
    cache_.erase(it);
    return std::nullopt;
  }
  return it->second.entry;
}

std::shared_ptr<Transfer> ClientCore::launch(Request req) {
  ParsedUrl url = parse_url(req.url);
  if (!is_token(req.method)) throw failure(FailureKind::InvalidRequest, Safety::NotSent, "invalid request method");
  for (const auto& h : req.headers)
    if (!is_token(h.name) || !valid_header_value(h.value))
      throw failure(FailureKind::InvalidRequest, Safety::NotSent, "invalid request header '" + (is_token(h.name) ? h.name : std::string("?")) + "'");
  for (const auto& h : req.credentials)
    if (!is_token(h.name) || !valid_header_value(h.value.reveal()))
      throw failure(FailureKind::InvalidRequest, Safety::NotSent, "invalid credential header '" + (is_token(h.name) ? h.name : std::string("?")) + "'");
  if (opts_->http_version == HttpVersion::Http3Only && !has_http3())
    throw failure(FailureKind::Unsupported, Safety::NotSent, "HTTP/3 is not available in this libcurl");
  if (req.deadline && Clock::now() >= *req.deadline)
    throw failure(FailureKind::DeadlineExceeded, Safety::NotSent, "deadline exceeded");

  std::shared_ptr<Transfer> t;
  {
    std::lock_guard lk(mu_);
    if (stopped_) throw failure(FailureKind::Transport, Safety::NotSent, "transport is stopped");
    ensure_started();
    auto key = url.host + ":" + std::to_string(url.port);
    // The same host:port always picks the same loop, so requests to one origin share its
    // connections.
    auto& loop = loops_[std::hash<std::string>{}(key) % loops_.size()];
    t = std::make_shared<Transfer>(loop, opts_, std::move(req), std::move(url));
    // Pruning happens only when the list reaches twice the last survivor count (at least 64), so
    // each launch does constant work on average.
    if (live_.size() >= live_prune_at_) {
      std::erase_if(live_, [](const auto& w) { return w.expired(); });
      live_prune_at_ = std::max<std::size_t>(64, live_.size() * 2);
    }
    live_.push_back(t);
  }
  if (t->request().cancel) {
    std::weak_ptr<Transfer> weak = t;
    auto unregister = t->request().cancel([weak] {
      if (auto s = weak.lock()) s->abort(FailureKind::Cancelled, "request cancelled");
    });
    t->set_cancel_unregister(std::move(unregister));
  }
  resolve_and_start(t);
  return t;
}

void ClientCore::resolve_and_start(std::shared_ptr<Transfer> t) {
  const std::string host = t->url().host;
  if (!opts_->transport.resolve || !ip_literal(host).empty()) {
    asio::post(t->loop().io(), [t] { t->start_on_loop(); });
    return;
  }
  auto key = host + ":" + std::to_string(t->url().port);
  if (auto pin = cached_pin(key)) {
    t->set_pins(*pin);
    asio::post(t->loop().io(), [t] { t->start_on_loop(); });
    return;
  }
  auto self = shared_from_this();
  // Resolution runs on the resolver pool, and the transfer is posted to its loop only after its
  // pin has been set.
  asio::post(*resolver_io_, [self, t, host, key] {
    if (t->ended()) return;
    auto refuse = [&](const std::string& why) { t->abort(FailureKind::Transport, why); };
    std::vector<std::string> addrs;
    try {
      addrs = self->opts_->transport.resolve(host);
    } catch (const std::exception& e) {
      std::string what = e.what();
      if (what.size() > 256) what.resize(256);
      return refuse("name resolution failed for '" + host + "': " + what);
    } catch (...) {
      return refuse("name resolution failed for '" + host + "'");
    }
    if (auto why = invalid_resolution(addrs)) return refuse("name resolution failed for '" + host + "': " + *why);
    std::string entry = key + ":";
    for (std::size_t i = 0; i < addrs.size(); ++i) {
      if (i) entry += ',';
      entry += addrs[i].find(':') != std::string::npos ? "[" + addrs[i] + "]" : addrs[i];
    }
    auto ttl = self->opts_->transport.dns_ttl_seconds;
    if (ttl.count() > 0) {
      std::lock_guard lk(self->cache_mu_);
      self->cache_[key] = Pin{entry, Clock::now() + ttl};
    }
    t->set_pins(std::move(entry));
    asio::post(t->loop().io(), [t] { t->start_on_loop(); });
  });
}

void ClientCore::stop() noexcept {
  std::vector<std::shared_ptr<Transfer>> live;
  std::vector<std::shared_ptr<Loop>> loops;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    for (auto& w : live_)
      if (auto t = w.lock()) live.push_back(std::move(t));
    live_.clear();
    loops = loops_;
    // Stopping the resolver io_context abandons lookups still queued; their transfers are in live_
    // and are aborted below.
    if (resolver_work_) {
      resolver_work_.reset();
      resolver_io_->stop();
    }
  }
  for (auto& t : live) t->abort(FailureKind::Cancelled, "transport stopped");
  for (auto& loop : loops) asio::post(loop->io(), [loop] { loop->shutdown(); });
}

bool ClientCore::join(Clock::time_point deadline) noexcept {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    threads.swap(threads_);
  }
  if (threads.empty()) return true;
  auto me = std::this_thread::get_id();
  int own = 0;
  // A join() running on one of these threads cannot wait for itself, so that many threads may
  // still be running when the wait ends.
  for (auto& th : threads) own += th.get_id() == me;
  bool all;
  {
    tarnel::support::blocking_region region;
    std::unique_lock lk(threads_state_->mu);
    all = threads_state_->cv.wait_until(lk, deadline, [&] { return threads_state_->running <= own; });
    lk.unlock();
    for (auto& th : threads) {
      // Never join the calling thread; stragglers keep their own state alive.
      if (th.get_id() == me || !all) {
        th.detach();
      } else {
        th.join();
      }
    }
  }
  return all;
}

}  // namespace detail

namespace {

// Suspends the awaiting coroutine until `start`'s callback runs; the result
// is delivered on the coroutine's executor. A cancellation signalled on the
// coroutine's slot calls `on_cancel`, which must complete the operation.
template <class T, class Start>
asio::awaitable<T> suspend(Start start, std::function<void()> on_cancel) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, T)>(
      [start = std::move(start), on_cancel = std::move(on_cancel)](auto handler) mutable {
        using Handler = std::decay_t<decltype(handler)>;
        auto slot = asio::get_associated_cancellation_slot(handler);
        // The hook is installed only when the awaiting coroutine's slot is connected and on_cancel
        // is set.
        if (slot.is_connected() && on_cancel) slot.assign([on_cancel](asio::cancellation_type) { on_cancel(); });
        // Tracked work: a caller's io_context::run() must not return while
        // the transfer runs on another thread.
        auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        // The handler sits in a shared_ptr so the lambda given to start stays copyable, as
        // std::function requires, even for a move-only handler.
        auto h = std::make_shared<Handler>(std::move(handler));
        start([h, work](std::exception_ptr e, T v) mutable {
          // The result is posted to the handler's executor, so the coroutine resumes there rather
          // than inside wake() on a loop thread.
          asio::post(work, [h, e, v = std::move(v)]() mutable {
            auto slot = asio::get_associated_cancellation_slot(*h);
            // The slot is cleared before the handler runs, so a cancellation that arrives
            // afterwards no longer calls on_cancel.
            if (slot.is_connected()) slot.clear();
            (*h)(e, std::move(v));
          });
        });
      },
      asio::use_awaitable);
}

}  // namespace

// Options are checked before any thread exists. An unknown http_version or a zero queue bound
// throws invalid_argument, and a timeout of zero or less becomes 30 s.
HttpClient::HttpClient(ClientOptions options) {
  auto v = static_cast<unsigned>(options.http_version);
  if (v > static_cast<unsigned>(HttpVersion::Http3Only))
    throw std::invalid_argument("unknown HTTP version " + std::to_string(v));
  if (auto why = invalid_reason(options.transport)) throw std::invalid_argument(*why);
  if (options.queued_body_chunks == 0 || options.queued_body_bytes == 0)
    throw std::invalid_argument("the body chunk queue bounds must be at least 1");
  if (options.inactivity_timeout.count() <= 0) options.inactivity_timeout = std::chrono::milliseconds(30000);
  core_ = std::make_shared<detail::ClientCore>(std::move(options));
  tarnel::support::shutdown_registry::add(core_);
}

HttpClient::~HttpClient() {
  core_->stop();
  // Waits at most 10 s; threads still running then are detached by join().
  core_->join(std::chrono::steady_clock::now() + std::chrono::seconds(10));
}

void HttpClient::stop() noexcept { core_->stop(); }

const ClientOptions& HttpClient::options() const noexcept { return core_->options(); }

// Launch errors throw before the first suspension. Cancelling the awaiting coroutine aborts the
// transfer, which completes the head wait with the Cancelled failure.
asio::awaitable<Response> HttpClient::open(Request request) {
  auto t = core_->launch(std::move(request));
  std::weak_ptr<detail::Transfer> weak = t;
  // g++ 12 may destroy temporaries of a full-expression holding co_await
  // twice, so the operation is built beforehand and awaited by name.
  auto op = suspend<ResponseHead>(
      [t](std::function<void(std::exception_ptr, ResponseHead)> cb) { t->async_head(std::move(cb)); },
      [weak] {
        if (auto s = weak.lock()) s->abort(FailureKind::Cancelled, "request cancelled");
      });
  ResponseHead head = co_await std::move(op);
  // The Response takes the transfer, so destroying it or assigning over it cancels an exchange
  // that has not ended.
  Response response(std::move(t), std::move(head));
  co_return std::move(response);
}

Response::Response(std::shared_ptr<detail::Transfer> t, ResponseHead head)
    : transfer_(std::move(t)), head_(std::move(head)) {}

Response::Response(Response&& other) noexcept = default;

// The current transfer is cancelled before it is replaced; self-assignment does nothing.
Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    cancel();
    transfer_ = std::move(other.transfer_);
    head_ = std::move(other.head_);
  }
  return *this;
}

Response::~Response() { cancel(); }

void Response::cancel() noexcept {
  // Does nothing for a moved-from response or for an exchange that already ended.
  if (transfer_ && !transfer_->ended()) transfer_->abort(FailureKind::Cancelled, "request cancelled");
}

TransferStats Response::stats() const noexcept { return transfer_ ? transfer_->stats() : TransferStats{}; }

// transfer_ is copied so the transfer stays alive across the suspension even if the Response is
// moved meanwhile; the result is nullopt at the end of the body.
asio::awaitable<std::optional<std::string>> Response::next_chunk() {
  auto t = transfer_;
  if (!t) throw std::logic_error("read from a moved-from response");
  std::weak_ptr<detail::Transfer> weak = t;
  auto op = suspend<std::optional<std::string>>(
      [t](std::function<void(std::exception_ptr, std::optional<std::string>)> cb) { t->async_chunk(std::move(cb)); },
      [weak] {
        if (auto s = weak.lock()) s->abort(FailureKind::Cancelled, "request cancelled");
      });
  std::optional<std::string> chunk = co_await std::move(op);
  co_return chunk;
}

// Appends chunks until the end of the body; an error from next_chunk propagates, and the caps in
// on_body bound the total size.
asio::awaitable<std::string> Response::read_all() {
  std::string body;
  for (;;) {
    std::optional<std::string> chunk = co_await next_chunk();
    if (!chunk) break;
    body += *chunk;
  }
  co_return body;
}

}  // namespace osk::transport
