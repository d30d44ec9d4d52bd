// stdio: newline-delimited JSON-RPC over the pipes of a subprocess. One
// reader thread hands each reply to the call awaiting its id and answers the
// server's own requests; one writer thread serialises every line sent.
// g++ 12 misreports asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "osk/transport/jsonrpc.hpp"
#include "reaper.hpp"
#include "session.hpp"
#include "spawn.hpp"
#include "tarnel/support/anchored_wait.hpp"
#include "tarnel/support/json_text.hpp"
#include "tarnel/support/shutdown.hpp"
#include "unparsed_reply.hpp"

namespace tarnel::mcp::detail {
namespace {

namespace rpc = osk::transport::jsonrpc;

// One awaited reply. Whoever comes first completes it (the reader with the
// message, the deadline, a cancel, the death of the peer); the reader thread
// holds only the slot, never the waiting coroutine.
using ReplySlot = support::Handoff<json>;

struct Pending {
  std::shared_ptr<ReplySlot> slot;
  std::string method;
};

// Answers to the server's requests wait here while the server does not read
// them. A server that keeps asking without reading would grow the queue
// without end, so past this much the session fails.
constexpr std::size_t kMaxQueuedAnswerBytes = 4u << 20;

struct OutLine {
  std::string text;
  bool answer = false;  // to a request of the server
};

// What the session, the reader and the writer share; the threads hold it,
// never the session, so dropping the last session share ends the child.
class Channel {
 public:
  // Throws MCPError when the reader's wake-up descriptor cannot be made.
  Channel(int to_child, int from_child);
  ~Channel();

  // Registers a call; throws MCPError when the peer is gone.
  void expect(std::int64_t id, Pending pending) {
    std::lock_guard lock(mu_);
    if (dead_) throw call_error(pending.method, death_);
    pending_.emplace(id, std::move(pending));
  }
  void forget(std::int64_t id) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
  }
  void deliver(std::int64_t id, json message) {
    if (auto p = take(id)) p->slot->deliver(nullptr, std::move(message));
  }
  // A reply to `id` that cannot be read fails that call alone.
  void refuse(std::int64_t id, const std::string& why) {
    if (auto p = take(id)) p->slot->deliver(std::make_exception_ptr(call_error(p->method, why)));
  }

  // Fails every pending call and every later one.
  void fail_all(const std::string& why) {
    std::map<std::int64_t, Pending> failed;
    {
      std::lock_guard lock(mu_);
      if (!dead_) {
        dead_ = true;
        death_ = why;
      }
      failed.swap(pending_);
      outbox_.clear();
      answer_bytes_ = 0;
    }
    out_cv_.notify_all();
    for (auto& [id, p] : failed) p.slot->deliver(std::make_exception_ptr(call_error(p.method, why)));
  }

  void send(std::string line, const std::string& method) {
    {
      std::lock_guard lock(mu_);
      if (dead_) throw call_error(method, death_);
      outbox_.push_back({std::move(line)});
    }
    out_cv_.notify_one();
  }

  // The session is gone: the writer closes the child's stdin.
  void close() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    out_cv_.notify_all();
  }

  // The child and its group are gone: the reader stops even while a
  // process that left the group still holds the other end of its pipe.
  void stop_reading() noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  void write_loop();
  void read_loop();

 private:
  std::optional<Pending> take(std::int64_t id) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return std::nullopt;  // a late reply to a call that gave up
    Pending p = std::move(it->second);
    pending_.erase(it);
    return p;
  }
  bool wait_readable();
  void handle_line(std::string_view line);
  void answer(const json& request);
  bool write_all(std::string_view bytes);

  const int to_child_;
  const int from_child_;
  int wake_ = -1;  // eventfd; readable once stop_reading() was called
  std::mutex mu_;
  std::condition_variable out_cv_;
  std::map<std::int64_t, Pending> pending_;
  std::deque<OutLine> outbox_;
  std::size_t answer_bytes_ = 0;  // of the answers in outbox_
  bool dead_ = false;
  bool closing_ = false;
  std::string death_;
};

Channel::Channel(int to_child, int from_child) : to_child_(to_child), from_child_(from_child) {
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_ < 0) throw MCPError("MCP stdio: cannot create the reader's wake-up descriptor");
}

Channel::~Channel() { ::close(wake_); }

bool Channel::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(to_child_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Channel::write_loop() {
  // A closed pipe then fails the write with EPIPE instead of killing the
  // process; the signal stays pending on this thread alone.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  for (;;) {
    OutLine line;
    {
      std::unique_lock lock(mu_);
      out_cv_.wait(lock, [this] { return !outbox_.empty() || closing_ || dead_; });
      if (outbox_.empty()) break;
      line = std::move(outbox_.front());
      outbox_.pop_front();
      if (line.answer) answer_bytes_ -= line.text.size();
    }
    if (!write_all(line.text)) {
      fail_all("cannot write to the server process (it has exited)");
      break;
    }
  }
  ::close(to_child_);
}

bool Channel::wait_readable() {
  pollfd fds[2] = {{from_child_, POLLIN, 0}, {wake_, POLLIN, 0}};
  for (;;) {
    const int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && fds[1].revents == 0;
  }
}

void Channel::read_loop() {
  std::string buffer;
  char chunk[65536];
  while (wait_readable()) {
    const ssize_t n = ::read(from_child_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1)
      try {
        handle_line(std::string_view(buffer).substr(start, nl - start));
      } catch (const std::exception&) {
        // One bad line (say, an answer to a server request that failed to
        // queue) never ends the reader.
      }
    buffer.erase(0, start);
    if (buffer.size() > kMaxMessageBytes) {
      fail_all("the server process sent a message over 16 MiB");
      break;
    }
  }
  fail_all("the server process closed its output (it has exited)");
  ::close(from_child_);
}

void Channel::handle_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  json message;
  try {
    message = support::parse_json(line, {kMaxMessageBytes, 128});
  } catch (const std::exception& e) {
    // Not a protocol line (a stray print of the server), unless it reads as
    // the answer to a pending call.
    if (auto id = unparsed_reply_id(line)) refuse(*id, std::string("malformed reply: ") + e.what());
    return;
  }
  const rpc::Kind kind = rpc::classify(message);
  if (kind == rpc::Kind::Request) return answer(message);
  if (kind == rpc::Kind::Notification || !message.is_object()) return;
  // Results, errors and malformed messages with an id go to their caller,
  // which judges them.
  auto id = message.find("id");
  if (id == message.end() || !id->is_number_integer()) return;
  if (id->is_number_unsigned() && id->get<std::uint64_t>() > INT64_MAX) return;
  const std::int64_t key = id->get<std::int64_t>();
  deliver(key, std::move(message));
}

void Channel::answer(const json& request) {
  std::string line = support::dump_strict(answer_server_request(request)) + "\n";
  {
    std::lock_guard lock(mu_);
    if (dead_) return;
    if (answer_bytes_ + line.size() <= kMaxQueuedAnswerBytes) {
      answer_bytes_ += line.size();
      outbox_.push_back({std::move(line), true});
      out_cv_.notify_one();
      return;
    }
  }
  fail_all("the server process sends requests without reading the answers");
}

class StdioSession final : public Session {
 public:
  explicit StdioSession(std::vector<std::string> argv) : Session(std::chrono::milliseconds(0)) {
    check_argv(argv);
    Pipes to_child, from_child;
    pid_ = spawn_child(argv, to_child, from_child);
    track_child(pid_);
    try {
      channel_ = std::make_shared<Channel>(to_child.fds[1], from_child.fds[0]);
      // The threads share the channel, not the session; both end with the
      // child's pipes.
      std::thread([ch = channel_] { ch->write_loop(); }).detach();
      to_child.release(1);
      std::thread([ch = channel_] { ch->read_loop(); }).detach();
      from_child.release(0);
    } catch (...) {
      if (channel_) channel_->close();
      reap_child(pid_, nullptr);
      throw;
    }
  }

  ~StdioSession() override {
    if (!spawned_.here()) return;  // the server and its pipes are the parent's to end
    channel_->close();
    reap_child(pid_, [ch = channel_] { ch->stop_reading(); });
  }

  asio::awaitable<json> request(std::string method, json params, CallLimits limits) override {
    auto self = shared_from_this();  // the child lives while a call waits
    refuse_after_fork(method);
    const std::int64_t id = next_id_.fetch_add(1);
    std::string line = encode_message(rpc::request(id, method, std::move(params)), method) + "\n";
    auto slot = std::make_shared<ReplySlot>();
    channel_->expect(id, {slot, method});
    try {
      channel_->send(std::move(line), method);
    } catch (...) {
      channel_->forget(id);
      throw;
    }
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, deadline_for(limits));
    timer.async_wait([slot, method, ms = request_timeout().count()](const std::error_code& ec) {
      if (!ec)
        slot->deliver(std::make_exception_ptr(
            call_error(method, "timed out after " + std::to_string(ms) + " ms or at the call's deadline")));
    });
    CancelToken::callback_id cancel_id = 0;
    if (limits.cancel_token)
      cancel_id = limits.cancel_token->on_cancel([slot] { slot->deliver(std::make_exception_ptr(RunCancelled())); });
    auto reply = slot->wait();
    json message;
    std::exception_ptr failed;
    try {
      message = co_await std::move(reply);
    } catch (...) {
      failed = std::current_exception();
    }
    timer.cancel();
    if (cancel_id) limits.cancel_token->remove_callback(cancel_id);
    channel_->forget(id);
    if (failed) std::rethrow_exception(failed);
    std::optional<json> result = result_of(std::move(message), json(id), method);
    if (!result) throw call_error(method, "malformed reply");
    co_return std::move(*result);
  }

  asio::awaitable<void> notify(std::string method, json params) override {
    refuse_after_fork(method);
    channel_->send(encode_message(rpc::notification(method, std::move(params)), method) + "\n", method);
    co_return;
  }

 private:
  // In a forked child the server is the parent's: its pipes carry the
  // parent's requests and replies, and the threads that read them are gone.
  void refuse_after_fork(const std::string& method) const {
    if (!spawned_.here())
      throw call_error(method,
                       "the server process belongs to the process this one was forked from; "
                       "make a new MCPClient in this process");
  }

  const support::ProcessStamp spawned_;
  pid_t pid_ = -1;
  std::shared_ptr<Channel> channel_;
  std::atomic<std::int64_t> next_id_{1};
};

}  // namespace

std::shared_ptr<Session> make_stdio_session(std::vector<std::string> argv) {
  return std::make_shared<StdioSession>(std::move(argv));
}

}  // namespace tarnel::mcp::detail
