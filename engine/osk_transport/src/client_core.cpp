/*
 * Starts the client's worker threads on first use, checks each request and runs it on a loop
 * chosen by its host and port, and shuts everything down with a bound. launch() takes mu_ and
 * calls ensure_started() under it. It then either posts the transfer straight to its loop or first
 * sends it through the resolver io_context, which pins the resolved addresses and may reuse a
 * cached pin that has not expired. stop() aborts every live transfer and posts shutdown to each
 * loop; join() then waits, up to a deadline, for the counted threads to leave.
 */
#include "client_core.hpp"

#include <asio/post.hpp>

#include "loop.hpp"
#include "transfer.hpp"

namespace osk::transport::detail {

void ClientCore::ensure_started() {
  if (started_) return;
  global_init();
  started_ = true;
  // Each spawned thread is counted in the shared Threads state before it starts and uncounts
  // itself when its body returns, which is what join() waits on. The state is held by shared_ptr,
  // so a detached thread can still reach it after the core is gone.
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
    // The work guard keeps the resolver threads' run() from returning while no lookup is queued;
    // stop() resets it.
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
  // An expired pin is erased when it is looked up, so a stale entry is never handed out; a new
  // entry only comes from a fresh resolution.
  if (Clock::now() >= it->second.expires) {
    cache_.erase(it);
    return std::nullopt;
  }
  return it->second.entry;
}

std::shared_ptr<Transfer> ClientCore::launch(Request req) {
  ParsedUrl url = parse_url(req.url);
  // Every check before the lock throws with Safety::NotSent, because nothing has been created or
  // sent yet.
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
    // Hashing host:port sends every request for one origin to the same loop, so that loop's
    // connections can be reused for it.
    auto& loop = loops_[std::hash<std::string>{}(key) % loops_.size()];
    t = std::make_shared<Transfer>(loop, opts_, std::move(req), std::move(url));
    // live_ keeps weak pointers only so that stop() can reach running transfers. When the list
    // reaches live_prune_at_, expired entries are pruned and the threshold becomes twice the
    // survivors, with a floor of 64. For example, 64 entries with 10 alive leave 10 and keep the
    // threshold at 64; 100 alive set it to 200.
    if (live_.size() >= live_prune_at_) {
      std::erase_if(live_, [](const auto& w) { return w.expired(); });
      live_prune_at_ = std::max<std::size_t>(64, live_.size() * 2);
    }
    live_.push_back(t);
  }
  // The cancel hook captures a weak pointer, so a registered hook does not keep the transfer
  // alive.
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
  // IP literals, and clients without a resolver, skip pinning and let curl connect by the URL as
  // given.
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
  // Lookups run on the resolver threads so that a slow resolver never blocks a loop; a transfer
  // that ended while queued is skipped.
  asio::post(*resolver_io_, [self, t, host, key] {
    if (t->ended()) return;
    auto refuse = [&](const std::string& why) { t->abort(FailureKind::Transport, why); };
    std::vector<std::string> addrs;
    try {
      addrs = self->opts_->transport.resolve(host);
    } catch (const std::exception& e) {
      std::string what = e.what();
      // The exception text is capped at 256 bytes before it goes into the failure message.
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
    // A zero or negative TTL disables caching, but this transfer still uses the fresh pin.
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
    // Only the first call does anything, and once stopped_ is set launch() refuses new requests.
    if (stopped_) return;
    stopped_ = true;
    for (auto& w : live_)
      if (auto t = w.lock()) live.push_back(std::move(t));
    live_.clear();
    loops = loops_;
    // Dropping the work guard and stopping resolver_io_ makes the resolver threads return even if
    // lookups are still queued.
    if (resolver_work_) {
      resolver_work_.reset();
      resolver_io_->stop();
    }
  }
  // Aborts and posts happen after mu_ is released; abort() takes each transfer's own lock and
  // posts to its loop.
  for (auto& t : live) t->abort(FailureKind::Cancelled, "transport stopped");
  // shutdown() is posted so that it runs on each loop's own thread, which owns that loop's state.
  for (auto& loop : loops) asio::post(loop->io(), [loop] { loop->shutdown(); });
}

bool ClientCore::join(Clock::time_point deadline) noexcept {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    // Taking the threads out under mu_ means a second join() finds none and returns true.
    threads.swap(threads_);
  }
  if (threads.empty()) return true;
  auto me = std::this_thread::get_id();
  // own counts the threads that are the caller itself, e.g. join() called from a loop thread; the
  // wait accepts that many still running.
  int own = 0;
  for (auto& th : threads) own += th.get_id() == me;
  bool all;
  {
    tarnel::support::blocking_region region;
    std::unique_lock lk(threads_state_->mu);
    all = threads_state_->cv.wait_until(lk, deadline, [&] { return threads_state_->running <= own; });
    lk.unlock();
    // If the deadline passed, every thread is detached rather than joined, so join() never blocks
    // beyond the deadline.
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

}  // namespace osk::transport::detail
