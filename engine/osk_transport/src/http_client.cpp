/*
 * Gives coroutines an HTTP client: HttpClient checks its options and owns a ClientCore, and open
 * launches a transfer on that core, waits for the response head and wraps the transfer with the
 * head in a Response. Response::next_chunk and read_all pull body chunks the same way. Both waits
 * go through suspend, which turns the transfer's callback API into an awaitable. Cancelling the
 * awaiting coroutine aborts the transfer through a weak pointer. A Response aborts an unfinished
 * transfer when it is destroyed or overwritten.
 */
#include "osk/transport/http.hpp"

#include "client_core.hpp"
#include "tarnel/support/anchored_wait.hpp"
#include "transfer.hpp"

namespace osk::transport {

// Each enumerator maps to its own name; a value outside the enumerators falls through the switch
// to "Unknown".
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

// Linear scan with exact, case-sensitive comparison, so the caller must pass the name as it is
// stored; with repeated headers the first one wins.
std::optional<std::string_view> ResponseHead::header(std::string_view lower_name) const {
  for (const auto& h : headers)
    if (h.name == lower_name) return std::string_view(h.value);
  return std::nullopt;
}

namespace {

// Suspends the awaiting coroutine until the transfer calls the callback
// `start` hands it. The loop thread that calls it holds only the handoff,
// never the coroutine or its executor. A cancellation signalled on the
// coroutine's slot calls `on_cancel`, which must end the wait.
template <class T, class Start>
asio::awaitable<T> suspend(Start start, std::function<void()> on_cancel) {
  // Shared by the completion callback and the wait, so it outlives whichever side finishes first.
  auto handoff = std::make_shared<tarnel::support::Handoff<T>>();
  start([handoff](std::exception_ptr e, T v) { handoff->deliver(std::move(e), std::move(v)); });
  auto wait = handoff->wait(std::move(on_cancel));
  T value = co_await std::move(wait);
  co_return value;
}

}  // namespace

HttpClient::HttpClient(ClientOptions options) {
  // Any numeric value above Http3Only is rejected, whatever the caller cast into the enum.
  auto v = static_cast<unsigned>(options.http_version);
  if (v > static_cast<unsigned>(HttpVersion::Http3Only))
    throw std::invalid_argument("unknown HTTP version " + std::to_string(v));
  if (auto why = invalid_reason(options.transport)) throw std::invalid_argument(*why);
  if (options.queued_body_chunks == 0 || options.queued_body_bytes == 0)
    throw std::invalid_argument("the body chunk queue bounds must be at least 1");
  // A zero or negative inactivity timeout is replaced by a 30 s default rather than rejected.
  if (options.inactivity_timeout.count() <= 0) options.inactivity_timeout = std::chrono::milliseconds(30000);
  core_ = std::make_shared<detail::ClientCore>(std::move(options));
  tarnel::support::shutdown_registry::add(core_);
  // The release store pairs with the acquire loads in stop and options, which read the core
  // through live_ rather than core_.
  live_.store(core_.get(), std::memory_order_release);
}

HttpClient::~HttpClient() {
  // For a core that fails made.here(), it is moved onto a heap shared_ptr that is never freed, so
  // it is neither stopped, joined nor destroyed; otherwise it is stopped and joined with a 10 s
  // deadline.
  if (!core_->made.here()) {
    new std::shared_ptr<detail::ClientCore>(std::move(core_));  // an ancestor's: left alone
    return;
  }
  core_->stop();
  core_->join(std::chrono::steady_clock::now() + std::chrono::seconds(10));
}

detail::ClientCore& HttpClient::core() {
  // The lambda replaces core_ with a fresh core built from the same options, registers it for
  // shutdown and keeps the old core alive through a leaked shared_ptr; it returns the new raw
  // pointer.
  return tarnel::support::this_process(live_, [this] {
    auto fresh = std::make_shared<detail::ClientCore>(core_->options());
    tarnel::support::shutdown_registry::add(fresh);
    new std::shared_ptr<detail::ClientCore>(std::exchange(core_, std::move(fresh)));  // the ancestor's, leaked
    return core_.get();
  });
}

void HttpClient::stop() noexcept {
  detail::ClientCore* c = live_.load(std::memory_order_acquire);
  // Only a core that passes made.here() is stopped.
  if (c->made.here()) c->stop();
}

const ClientOptions& HttpClient::options() const noexcept { return live_.load(std::memory_order_acquire)->options(); }

asio::awaitable<Response> HttpClient::open(Request request) {
  auto t = core().launch(std::move(request));
  // The cancel handler holds only a weak pointer, so it never keeps the transfer alive, and
  // cancelling after the transfer is gone does nothing.
  std::weak_ptr<detail::Transfer> weak = t;
  // g++ 12 may destroy temporaries of a full-expression holding co_await
  // twice, so the operation is built beforehand and awaited by name.
  auto op = suspend<ResponseHead>(
      [t](std::function<void(std::exception_ptr, ResponseHead)> cb) { t->async_head(std::move(cb)); },
      [weak] {
        if (auto s = weak.lock()) s->abort(FailureKind::Cancelled, "request cancelled");
      });
  ResponseHead head = co_await std::move(op);
  Response response(std::move(t), std::move(head));
  co_return std::move(response);
}

Response::Response(std::shared_ptr<detail::Transfer> t, ResponseHead head)
    : transfer_(std::move(t)), head_(std::move(head)) {}

Response::Response(Response&& other) noexcept = default;

Response& Response::operator=(Response&& other) noexcept {
  // The self-check keeps a self-move from aborting the response's own transfer; otherwise the
  // current transfer is cancelled before the other's is taken.
  if (this != &other) {
    cancel();
    transfer_ = std::move(other.transfer_);
    head_ = std::move(other.head_);
  }
  return *this;
}

Response::~Response() { cancel(); }

void Response::cancel() noexcept {
  // A moved-from response or an already ended transfer is left as is.
  if (transfer_ && !transfer_->ended()) transfer_->abort(FailureKind::Cancelled, "request cancelled");
}

// A moved-from response reports default-constructed stats.
TransferStats Response::stats() const noexcept { return transfer_ ? transfer_->stats() : TransferStats{}; }

asio::awaitable<std::optional<std::string>> Response::next_chunk() {
  // The local copy keeps the transfer alive across the await even if this Response is moved or
  // destroyed meanwhile.
  auto t = transfer_;
  if (!t) throw std::logic_error("read from a moved-from response");
  std::weak_ptr<detail::Transfer> weak = t;
  auto op = suspend<std::optional<std::string>>(
      [t](std::function<void(std::exception_ptr, std::optional<std::string>)> cb) { t->async_chunk(std::move(cb)); },
      [weak] {
        if (auto s = weak.lock()) s->abort(FailureKind::Cancelled, "request cancelled");
      });
  // An empty optional marks the end of the body.
  std::optional<std::string> chunk = co_await std::move(op);
  co_return chunk;
}

asio::awaitable<std::string> Response::read_all() {
  std::string body;
  for (;;) {
    // Errors from next_chunk propagate out of read_all, and the partial body is discarded.
    std::optional<std::string> chunk = co_await next_chunk();
    if (!chunk) break;
    body += *chunk;
  }
  co_return body;
}

}  // namespace osk::transport
