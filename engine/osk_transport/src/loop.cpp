/*
 * Drives libcurl's multi interface from an asio io_context. curl reports which sockets to watch
 * through on_socket and when to time out through on_timer. Readiness and timer completions go back
 * to curl through curl_multi_socket_action, after which check_done hands each finished easy handle
 * to its Transfer. active_ keeps each registered transfer alive, keyed by easy handle. socks_
 * wraps descriptors in stream_descriptors that are released, never closed, so curl keeps closing
 * its own descriptors.
 */
#include "loop.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include "transfer.hpp"

namespace osk::transport::detail {

// The work guard keeps io_.run from returning while no transfer is active.
Loop::Loop(const ClientOptions& opts) : timer_(io_), work_(io_.get_executor()) {
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Loop::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Loop::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  // A limit of zero or less leaves libcurl's default in place.
  if (opts.transport.max_host_connections > 0)
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(opts.transport.max_host_connections));
}

Loop::~Loop() {
  if (multi_) curl_multi_cleanup(multi_);
}

void Loop::run() {
  // Returns only once shutdown has reset the work guard and stopped the context.
  io_.run();
  teardown();
  // Handlers still queued hold transfers, which hold this loop: run them
  // out (they find the loop stopped) so nothing stays in a cycle.
  io_.restart();
  io_.poll();
}

void Loop::shutdown() {
  stopping_ = true;
  // Iterates over a copy because remove_on_loop erases entries from active_.
  auto active = active_;
  for (auto& [easy, t] : active) {
    t->abort(FailureKind::Cancelled, "transport stopped");
    t->remove_on_loop();
  }
  work_.reset();
  io_.stop();
}

bool Loop::add(const std::shared_ptr<Transfer>& t) {
  // On failure the transfer is not recorded, so the loop holds no reference to it.
  if (curl_multi_add_handle(multi_, t->easy()) != CURLM_OK) return false;
  active_[t->easy()] = t;
  return true;
}

void Loop::remove(Transfer& t) {
  curl_multi_remove_handle(multi_, t.easy());
  active_.erase(t.easy());
}

void Loop::kick() {
  if (!multi_) return;
  int running = 0;
  // CURL_SOCKET_TIMEOUT makes curl run its due timeouts and start newly added handles.
  curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  check_done();
}

void Loop::nudge(curl_socket_t fd) {
  if (!multi_) return;
  int running = 0;
  curl_multi_socket_action(multi_, fd, CURL_CSELECT_IN, &running);
  check_done();
}

curl_socket_t Loop::on_open(void*, curlsocktype, curl_sockaddr* address) {
  // SOCK_CLOEXEC keeps curl's sockets from leaking into processes started with exec.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int Loop::on_close(void* self, curl_socket_t fd) { return static_cast<Loop*>(self)->close_socket(fd); }

int Loop::on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
  static_cast<Loop*>(self)->socket_changed(fd, what);
  return 0;
}

int Loop::on_timer(CURLM*, long timeout_ms, void* self) {
  static_cast<Loop*>(self)->timer_changed(timeout_ms);
  return 0;
}

void Loop::socket_changed(curl_socket_t fd, int what) {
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
  if (it == socks_.end()) {
    auto st = std::make_unique<SocketState>(io_);
    // The generation tells this registration apart from an earlier one with the same descriptor
    // number, so stale wait handlers can be ignored.
    st->generation = ++generation_;
    asio::error_code ec;
    st->sd.assign(fd, ec);
    // If the descriptor cannot be assigned it is simply not watched.
    if (ec) return;
    it = socks_.emplace(fd, std::move(st)).first;
  }
  it->second->what = what;
  arm(fd);
}

void Loop::arm(curl_socket_t fd) {
  auto it = socks_.find(fd);
  if (it == socks_.end()) return;
  SocketState& st = *it->second;
  auto gen = st.generation;
  // The flags allow at most one pending wait per direction, so repeated calls do not stack waits.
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

void Loop::ready(curl_socket_t fd, std::uint64_t gen, bool read, const asio::error_code& ec) {
  auto it = socks_.find(fd);
  // A handler from an erased or replaced registration does nothing.
  if (it == socks_.end() || it->second->generation != gen) return;
  (read ? it->second->reading : it->second->writing) = false;
  // An aborted wait is re-armed if curl still wants the direction.
  if (ec == asio::error::operation_aborted) {
    arm(fd);
    return;
  }
  // A failed wait is reported to curl as CURL_CSELECT_ERR rather than as readiness.
  int flags = ec ? CURL_CSELECT_ERR : (read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
  int running = 0;
  curl_multi_socket_action(multi_, fd, flags, &running);
  check_done();
  // Waits are one-shot, so interest is renewed after every action.
  arm(fd);
}

int Loop::close_socket(curl_socket_t fd) {
  auto it = socks_.find(fd);
  if (it != socks_.end()) {
    // Leave the reactor before the descriptor number can be reused.
    it->second->sd.release();
    socks_.erase(it);
  }
  return ::close(fd);
}

void Loop::timer_changed(long timeout_ms) {
  // A negative timeout means curl wants no timer at all.
  if (timeout_ms < 0) {
    timer_.cancel();
    return;
  }
  // Even 0 ms goes through async_wait, so kick runs from the loop rather than inside curl's
  // callback; resetting the expiry cancels any pending wait.
  timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  timer_.async_wait([this](const asio::error_code& ec) {
    // A cancelled or replaced timer does not kick curl.
    if (ec) return;
    kick();
  });
}

void Loop::check_done() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    auto it = active_.find(msg->easy_handle);
    if (it == active_.end()) continue;
    // The copy keeps the transfer alive while finish_on_loop may remove it from active_.
    auto t = it->second;
    t->finish_on_loop(msg->data.result);
  }
}

void Loop::teardown() {
  auto active = active_;
  for (auto& [easy, t] : active) {
    t->abort(FailureKind::Cancelled, "transport stopped");
    t->remove_on_loop();
  }
  active_.clear();
  // Sockets are released only after cleanup, so on_close can still find and release them.
  curl_multi_cleanup(multi_);  // closes cached connections through on_close
  multi_ = nullptr;
  // Released so the wrappers do not close descriptors that curl owns or has already closed.
  for (auto& [fd, st] : socks_) st->sd.release();
  socks_.clear();
}

}  // namespace osk::transport::detail
