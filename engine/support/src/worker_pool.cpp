#include "tarnel/support/worker_pool.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tarnel::support {

namespace {

// As asio's own thread pool does: the scheduler skips waking other threads
// when there is only one.
int concurrency_hint(std::size_t threads) { return threads == 1 ? 1 : 0; }

}  // namespace

std::size_t checked_thread_count(std::size_t threads, std::string_view what) {
  if (threads > kMaxPoolThreads)
    throw std::invalid_argument(std::string(what) + " must be at most " + std::to_string(kMaxPoolThreads) + " (got " +
                                std::to_string(threads) + ")");
  return threads;
}

class WorkerPool::Threads {
 public:
  Threads(std::size_t threads, const std::function<void()>& on_start)
      : io_(concurrency_hint(threads)), work_(asio::make_work_guard(io_)), on_start_(on_start), size_(threads) {
    threads_.reserve(threads);
    try {
      for (std::size_t i = 0; i < threads; ++i) {
        {
          std::lock_guard lock(mu_);
          ++running_;
        }
        try {
          threads_.emplace_back([this] { serve(); });
        } catch (...) {
          std::lock_guard lock(mu_);
          --running_;
          throw;
        }
      }
    } catch (...) {
      // A half-made pool must not outlive its failed creation.
      stop();
      for (auto& t : threads_) t.join();
      throw;
    }
  }

  ~Threads() {
    stop();
    blocking_region wait;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    if (watch_.joinable()) watch_.join();
  }

  const ProcessStamp made;
  executor_type executor() noexcept { return io_.get_executor(); }

  void stop() noexcept {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    stalled_cv_.notify_all();
    work_.reset();
    io_.stop();
  }

  // Keyed work (WorkerPool::hand_over): into the pool while its key has
  // room there, else into the key's queue. The first call starts the
  // watch; a watch that cannot be started leaves the pool as it is and
  // kept-back work to its key's flow.
  void hand_over(const void* key, std::function<void()> work, std::function<bool()> urgent) {
    std::lock_guard lock(mu_);
    if (queued_ == 0 && parked_ == 0) stalled_cv_.notify_all();  // the watch looks from now on
    Lane& lane = lanes_[key];
    if (lane.has_room(size_) || (urgent && urgent())) {
      admit(key, lane, std::move(work));
    } else {
      lane.waiting.push_back({std::move(work), std::move(urgent)});
      ++parked_;
    }
    if (watch_.joinable() || stopping_) return;
    try {
      watch_ = std::thread([this] { watch(); });
    } catch (...) {
    }
  }

  bool join(std::chrono::steady_clock::time_point deadline) noexcept {
    const auto self = std::this_thread::get_id();
    if (watch_.joinable()) watch_.join();  // stopped: it ends at once
    bool on_own_thread = false;
    for (auto& t : threads_) on_own_thread = on_own_thread || t.get_id() == self;
    bool idle = false;
    {
      blocking_region wait;
      std::unique_lock lock(mu_);
      // The calling thread cannot leave serve() while it waits here.
      const std::size_t left = on_own_thread ? 1 : 0;
      idle = idle_cv_.wait_until(lock, deadline, [&] { return running_ <= left; });
    }
    for (auto& t : threads_) {
      if (!t.joinable()) continue;
      if (idle && t.get_id() != self)
        t.join();
      else
        t.detach();
    }
    return idle && !on_own_thread;
  }

 private:
  struct Parked {
    std::function<void()> work;
    std::function<bool()> urgent;
  };
  struct Lane {
    std::size_t in_pool = 0;  // handed to the pool, not ended yet
    std::size_t aside = 0;    // of those, in user code (user_code_region)
    std::deque<Parked> waiting;
    // Room for more: only work that does the key's work counts.
    bool has_room(std::size_t size) const { return in_pool - aside < size; }
  };

 public:
  // The keyed work a pool thread runs, while it runs it.
  struct Running {
    Threads* pool;
    const void* key;
    bool in_user_code = false;
    bool aside = false;  // counted out of its key's share (watch)
    std::chrono::steady_clock::time_point since;  // in user code
  };
  static thread_local Running* current;

  // `item`, which runs on the calling thread, enters user code. Quick user
  // code changes nothing: the watch counts the item out of its key's share
  // once it has been there kStall.
  void enter_user_code(Running& item) {
    std::lock_guard lock(mu_);
    in_user_code_.push_back(&item);
    item.in_user_code = true;
    item.since = std::chrono::steady_clock::now();
  }

  void leave_user_code(Running& item) noexcept {
    std::lock_guard lock(mu_);
    *std::find(in_user_code_.begin(), in_user_code_.end(), &item) = in_user_code_.back();
    in_user_code_.pop_back();
    if (item.aside) --lanes_.find(item.key)->second.aside;  // there while its work is in the pool
    item.in_user_code = item.aside = false;
  }

 private:
  // Under mu_: `work` of `key` goes to the pool; its end lets the next of
  // the key's queue in.
  void admit(const void* key, Lane& lane, std::function<void()> work) {
    ++lane.in_pool;
    if (queued_++ == 0) progress_ = std::chrono::steady_clock::now();
    asio::post(io_, [this, key, work = std::move(work)] {
      struct Ending {
        Threads& pool;
        Running item;
        Running* outer;
        ~Ending() {
          current = outer;
          pool.ended(item.key);
        }
      } ending{*this, {this, key, false, false, {}}, current};
      current = &ending.item;
      {
        std::lock_guard lock(mu_);
        --queued_;
        progress_ = std::chrono::steady_clock::now();
      }
      work();
    });
  }

  void ended(const void* key) noexcept {
    std::lock_guard lock(mu_);
    const auto found = lanes_.find(key);  // there while its work is in the pool
    Lane& lane = found->second;
    --lane.in_pool;
    let_next_in(key, lane);
    if (lane.in_pool == 0 && lane.waiting.empty()) lanes_.erase(found);
  }

  // Under mu_: the key's next kept-back work goes to the pool when the key
  // has room there.
  void let_next_in(const void* key, Lane& lane) noexcept {
    if (lane.waiting.empty() || !lane.has_room(size_)) return;
    Parked next = std::move(lane.waiting.front());
    lane.waiting.pop_front();
    --parked_;
    try {
      admit(key, lane, std::move(next.work));
    } catch (...) {  // no memory to queue it: dropped, as work after stop()
    }
  }

  // Every kStall / 2 while work is queued or kept back. Kept-back work
  // that turned urgent goes to the pool; so does a key's next kept-back
  // work for each of its items that has been in user code kStall. Pool work that has queued kStall
  // with none starting meanwhile waits behind work that waits (of other
  // keys: a key has no more work in the pool than its size): as many
  // threads as it has items start at once. Work that flows keeps the pool
  // at its size, and a key that waits never gets more threads than that.
  void watch() {
    static constexpr auto kStall = std::chrono::milliseconds(10);
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (queued_ == 0 && parked_ == 0) {
        stalled_cv_.wait(lock);
        continue;
      }
      stalled_cv_.wait_for(lock, kStall / 2);
      if (stopping_) break;
      const auto now = std::chrono::steady_clock::now();
      if (parked_ > 0) {
        release_urgent();
        count_out_user_code(now - kStall);
      }
      if (queued_ == 0 || size_ == 1 || now - progress_ < kStall) continue;
      for (std::size_t n = queued_; n > 0 && threads_.size() < kMaxPoolThreads; --n) {
        ++running_;
        try {
          threads_.emplace_back([this] { serve(); });
        } catch (...) {
          --running_;
          break;
        }
      }
      progress_ = std::chrono::steady_clock::now();
    }
  }

  // Under mu_: work in user code since `before` stops counting against its
  // key's share, and lets the key's next kept-back work in.
  void count_out_user_code(std::chrono::steady_clock::time_point before) {
    for (Running* item : in_user_code_) {
      if (item->aside || item->since > before) continue;
      item->aside = true;
      Lane& lane = lanes_.find(item->key)->second;
      ++lane.aside;
      let_next_in(item->key, lane);
    }
  }

  // Under mu_: kept-back work that turned urgent goes to the pool.
  void release_urgent() {
    for (auto& [key, lane] : lanes_) {
      for (auto it = lane.waiting.begin(); it != lane.waiting.end();) {
        if (!it->urgent || !it->urgent()) {
          ++it;
          continue;
        }
        admit(key, lane, std::move(it->work));
        it = lane.waiting.erase(it);
        --parked_;
      }
    }
  }

  void serve() {
    // Counts the thread out on every way out.
    struct Leaving {
      Threads& pool;
      ~Leaving() {
        std::lock_guard lock(pool.mu_);
        --pool.running_;
        pool.idle_cv_.notify_all();
      }
    } leaving{*this};
    if (on_start_) on_start_();
    for (;;) {
      try {
        io_.run();
        return;
      } catch (...) {
        // A handler that throws must not take every other task of the pool
        // down with the process; keep serving. (A thread the host's exiting
        // interpreter ends never unwinds to here: the bindings park it
        // inside its call into Python.)
      }
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<executor_type> work_;
  const std::function<void()>& on_start_;  // the pool's, which outlives this
  std::mutex mu_;
  std::condition_variable idle_cv_;
  std::size_t running_ = 0;  // threads not yet out of serve(); guarded by mu_
  const std::size_t size_;  // the threads it was made with
  std::condition_variable stalled_cv_;
  std::size_t queued_ = 0;                          // keyed work in the pool not started yet; guarded by mu_
  std::chrono::steady_clock::time_point progress_;  // the last keyed start; guarded by mu_
  std::unordered_map<const void*, Lane> lanes_;     // keys with work in the pool or kept back; guarded by mu_
  std::size_t parked_ = 0;                          // work kept back in lanes_; guarded by mu_
  std::vector<Running*> in_user_code_;              // keyed work in user code; guarded by mu_
  bool stopping_ = false;                         // guarded by mu_; no thread is added from then on
  std::vector<std::thread> threads_;              // grows under mu_ until stop()
  std::thread watch_;                             // made by the first hand-over
};

thread_local WorkerPool::Threads::Running* WorkerPool::Threads::current = nullptr;

user_code_region::user_code_region() noexcept {
  auto* item = WorkerPool::Threads::current;
  if (!item || item->in_user_code) return;
  try {
    item->pool->enter_user_code(*item);
  } catch (...) {  // no memory to note it: it counts as the key's work
    return;
  }
  item_ = item;
}

user_code_region::~user_code_region() {
  if (!item_) return;
  auto* item = static_cast<WorkerPool::Threads::Running*>(item_);
  item->pool->leave_user_code(*item);
}

WorkerPool::WorkerPool(std::size_t threads, std::function<void()> on_start)
    : count_(std::max<std::size_t>(threads, 1)), on_start_(std::move(on_start)) {
  live_.store(new Threads(count_, on_start_), std::memory_order_release);
}

WorkerPool::~WorkerPool() {
  Threads* t = live_.load(std::memory_order_acquire);
  if (t->made.here()) delete t;  // an ancestor's threads are left as they are
}

WorkerPool& WorkerPool::for_process(std::size_t threads, std::function<void()> on_start) {
  auto owned = std::make_shared<WorkerPool>(threads, std::move(on_start));
  shutdown_registry::add(owned);
  return **new std::shared_ptr<WorkerPool>(std::move(owned));  // leaked on purpose
}

WorkerPool::Threads& WorkerPool::threads() {
  Threads* t = live_.load(std::memory_order_acquire);
  if (stopped()) return *t;  // work handed over after stop() never runs
  return this_process(live_, [this] {
    auto* fresh = new Threads(count_, on_start_);
    shutdown_registry::adopt(this);
    return fresh;
  });
}

WorkerPool::executor_type WorkerPool::executor() { return threads().executor(); }

void WorkerPool::hand_over(const void* key, std::function<void()> work, std::function<bool()> urgent) {
  threads().hand_over(key, std::move(work), std::move(urgent));
}

void WorkerPool::stop() noexcept {
  stopped_.store(true, std::memory_order_release);
  Threads* t = live_.load(std::memory_order_acquire);
  if (t->made.here()) t->stop();
}

bool WorkerPool::join(std::chrono::steady_clock::time_point deadline) noexcept {
  Threads* t = live_.load(std::memory_order_acquire);
  return t->made.here() ? t->join(deadline) : true;
}

}  // namespace tarnel::support
