/*
 * Implements the A2A client: each public call builds its JSON-RPC parameters and hands an attempt
 * to State::with_dialect. That sends it to the endpoint chosen from the agent card or, when the
 * card answers with an HTTP error, probes the base URL first in 1.0 and then in 0.3. State keeps
 * the card, the selected endpoint, the timeout and the credential under one mutex that is never
 * held during I/O, so concurrent calls may each fetch a card but the first one stored is kept.
 * Replies are decoded per dialect; a plain message reply becomes a completed task, and
 * TaskAssembly folds streamed events into the task a stream call returns.
 */
#include "tarnel/a2a/client.hpp"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "codec.hpp"
#include "exchange.hpp"
#include "osk/transport/jsonrpc.hpp"
#include "tarnel/support/digest.hpp"
#include "tarnel/support/exception_kind.hpp"

namespace tarnel::a2a {

using detail::Endpoint;
using detail::Method;
using tarnel::json;

namespace {

// Used as the starting timeout and whenever set_timeout is given zero or less.
constexpr std::chrono::seconds kDefaultTimeout{60};

// Makes a random version 4 UUID: 16 random bytes, with the high nibble of byte 6 set to 4 and the
// top bits of byte 8 set to 10, written as 8-4-4-4-12 hex digits.
std::string new_uuid() {
  std::string b;
  // Without randomness no id is made, so a send whose message has no id throws before anything
  // goes out.
  if (!support::random_bytes(b, 16)) throw std::runtime_error("A2A message id: no randomness available");
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  const std::string hex = support::to_hex(b);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20);
}

// Trailing slashes are stripped first, so a base ending in "/agent//" gives
// ".../agent/.well-known/agent-card.json".
std::string card_url(const std::string& base_url) {
  std::string url = base_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/.well-known/agent-card.json";
}

// Answers that prove the agent does not speak the probed dialect there.
bool probe_refused(const std::exception_ptr& error) {
  // Rethrows the error to match on its type. -32601 is JSON-RPC's method-not-found, HTTP 404 and
  // 405 mean no such path or method, and -32009 is treated the same way; any other failure, such
  // as a timeout, is not a refusal and stops the probing.
  try {
    std::rethrow_exception(error);
  } catch (const A2ARpcError& rpc) {
    return rpc.code() == -32601 || rpc.code() == -32009;
  } catch (const detail::HttpStatusError& http) {
    return http.status() == 404 || http.status() == 405;
  } catch (...) {
    return false;
  }
}

// A plain message reply stands for a finished task.
Task task_from_reply(const Message& sent, Message reply) {
  // The id and context come from the reply and may be empty; the reply is both the status message
  // and the second history entry, after the sent message.
  Task task;
  task.id = reply.task_id.value_or("");
  task.context_id = reply.context_id.value_or("");
  task.status.state = TaskState::Completed;
  task.status.message = reply;
  task.history = {sent, std::move(reply)};
  return task;
}

// The id is given once, before any attempt, so a 0.3 retry after a refused 1.0 probe sends the
// same message id.
MessageSendParams with_message_id(const MessageSendParams& given) {
  MessageSendParams params = given;
  if (params.message.message_id.empty()) params.message.message_id = new_uuid();
  return params;
}

// Names the method as the dialect spells it, and only the URL's origin, not its path.
std::string call_label(Method method, WireDialect dialect, const std::string& url) {
  return "A2A " + std::string(detail::method_name(method, dialect)) + " at " + detail::origin_of(url);
}

// Decodes a reply, naming the call when the reply is malformed.
template <class Decode>
auto decoded(Method method, WireDialect dialect, const std::string& url, Decode&& decode) {
  // Only MalformedReply is rewrapped; any other exception from decode passes through unchanged.
  try {
    return decode();
  } catch (const detail::MalformedReply& error) {
    throw std::runtime_error(call_label(method, dialect, url) + " failed: malformed reply: " + error.what());
  }
}

// Empty task or context ids are left unset rather than sent as empty strings.
MessageSendParams text_params(std::string text, std::string task_id, std::string context_id) {
  MessageSendParams params;
  params.message.role = Role::User;
  params.message.parts.push_back(Part::text_part(std::move(text)));
  if (!task_id.empty()) params.message.task_id = std::move(task_id);
  if (!context_id.empty()) params.message.context_id = std::move(context_id);
  return params;
}

// Builds the task a stream describes: the last full task, with later
// status and artifact updates applied as the agent applies them to its own
// copy, so the result reads like `get_task` afterwards: a new status moves
// the message of the one it replaces into the history, and its metadata is
// merged into the task's.
class TaskAssembly {
 public:
  void apply(const StreamEvent& event) {
    // A full task replaces everything assembled so far, including updates applied before it.
    if (event.task) {
      task_ = *event.task;
      return;
    }
    if (event.status_update) apply_status(*event.status_update);
    if (event.artifact_update) apply_artifact(*event.artifact_update);
  }
  std::optional<Task>& task() { return task_; }

 private:
  // Updates that come before any full task start an empty task; id and context are filled only
  // while they are still empty.
  Task& ensure(const std::string& id, const std::string& context_id) {
    if (!task_) task_.emplace();
    if (task_->id.empty()) task_->id = id;
    if (task_->context_id.empty()) task_->context_id = context_id;
    return *task_;
  }
  void apply_status(const TaskStatusUpdateEvent& update) {
    Task& task = ensure(update.task_id, update.context_id);
    // The replaced status's message moves to the history: statuses working(m1) then completed(m2)
    // leave m1 last in history and m2 as the status message.
    if (task.status.message) task.history.push_back(std::move(*task.status.message));
    task.status = update.status;
    // Metadata keys of the update overwrite the task's at the top level; task metadata that is not
    // an object is replaced by an empty object first.
    if (!update.metadata.is_object() || update.metadata.empty()) return;
    if (!task.metadata.is_object()) task.metadata = json::object();
    for (const auto& [key, value] : update.metadata.items()) task.metadata[key] = value;
  }
  void apply_artifact(const TaskArtifactUpdateEvent& update) {
    Task& task = ensure(update.task_id, update.context_id);
    // An update for a known artifact id appends its parts when append is set and otherwise
    // replaces the whole artifact.
    for (Artifact& artifact : task.artifacts) {
      if (artifact.artifact_id != update.artifact.artifact_id) continue;
      if (update.append)
        artifact.parts.insert(artifact.parts.end(), update.artifact.parts.begin(), update.artifact.parts.end());
      else
        artifact = update.artifact;
      return;
    }
    // An unknown artifact id is added at the end, even when append is set.
    task.artifacts.push_back(update.artifact);
  }
  std::optional<Task> task_;
};

}  // namespace

struct A2AClient::State {
  std::string base_url;
  std::string origin;
  // One transport per client; its threads start with the first request.
  std::shared_ptr<osk::transport::HttpClient> http;
  // fetch_add hands each request a distinct JSON-RPC id, even across threads.
  std::atomic<std::int64_t> next_id{1};

  // Guarded by mu; never held during I/O.
  mutable std::mutex mu;
  std::optional<AgentCard> card;
  // Endpoint and dialect used by every later RPC; set by the first call to settle it and cleared
  // only by a forced card fetch.
  std::optional<Endpoint> selected;
  std::chrono::seconds timeout = kDefaultTimeout;
  std::optional<support::SecretString> authorization;

  // Copies the timeout and credential under the lock, so an exchange keeps the values current when
  // it starts, whatever later setters do.
  detail::Exchange exchange(const std::string& url, WireDialect dialect) const {
    detail::Exchange out;
    out.http = http;
    out.url = url;
    out.v1_header = dialect == WireDialect::V1_0;
    std::lock_guard lock(mu);
    out.timeout = timeout;
    // The credential belongs to the base URL's origin alone.
    if (authorization && detail::origin_of(url) == origin) out.authorization = authorization;
    return out;
  }

  AgentCard fetch_card() {
    // Fetched with the 0.3 setting, so without the 1.0 header flag.
    json raw = detail::run_blocking(detail::get_document(exchange(card_url(base_url), WireDialect::V0_3)));
    try {
      return detail::decode_card(std::move(raw));
    } catch (const detail::MalformedReply& error) {
      throw std::runtime_error("A2A agent card at " + origin + " is malformed: " + error.what());
    }
  }

  json request(Method method, WireDialect dialect, json params) {
    return osk::transport::jsonrpc::request(next_id.fetch_add(1), detail::method_name(method, dialect),
                                            std::move(params));
  }

  json rpc(Method method, WireDialect dialect, const std::string& url, json params) {
    return detail::run_blocking(detail::call(exchange(url, dialect), request(method, dialect, std::move(params))));
  }

  // The endpoint an RPC goes to; nullopt when the agent has no card and a
  // probe must find the dialect.
  std::optional<Endpoint> endpoint() {
    std::optional<AgentCard> known;
    {
      std::lock_guard lock(mu);
      // Once an endpoint is selected, the card is neither fetched nor read again.
      if (selected) return selected;
      known = card;
    }
    if (!known) {
      try {
        // Only an HTTP status error means there is no card to use; a timeout or transport failure
        // propagates and ends the call.
        known = fetch_card();
      } catch (const detail::HttpStatusError&) {
        return std::nullopt;
      }
      std::lock_guard lock(mu);
      // Another thread may have stored a card meanwhile; the first one stored is kept, though this
      // call goes on with its own copy.
      if (!card) card = known;
    }
    std::optional<Endpoint> chosen = detail::choose_interface(*known);
    // A card without a usable JSON-RPC interface fails the call instead of falling back to
    // probing.
    if (!chosen) throw std::runtime_error("A2A agent card at " + origin + " offers no JSON-RPC interface");
    std::lock_guard lock(mu);
    // A concurrent call may already have selected an endpoint; its choice wins and is the one
    // returned.
    if (!selected) selected = chosen;
    return selected;
  }

  // Records a probed dialect at the base URL; it does nothing if an endpoint was selected
  // meanwhile.
  void select(WireDialect dialect) {
    std::lock_guard lock(mu);
    const char* version = dialect == WireDialect::V1_0 ? "1.0" : "0.3";
    if (!selected) selected = Endpoint{AgentInterface{base_url, "JSONRPC", version, ""}, dialect};
  }

  // Runs `attempt` in the selected dialect, or probes 1.0 and then 0.3 at
  // the base URL. Only a refusal before anything was delivered (`committed`
  // still false) moves on to 0.3: never a timeout or a possibly accepted send.
  template <class Attempt>
  auto with_dialect(Attempt&& attempt, const bool* committed = nullptr) {
    // With a known endpoint there is a single attempt and no fallback.
    if (std::optional<Endpoint> chosen = endpoint()) return attempt(chosen->interface.url, chosen->dialect);
    for (WireDialect dialect : {WireDialect::V1_0, WireDialect::V0_3}) {
      try {
        auto result = attempt(base_url, dialect);
        select(dialect);
        return result;
      } catch (...) {
        std::exception_ptr error = std::current_exception();
        // A 0.3 failure, a failure that is not a refusal, or a refusal that comes after a stream
        // delivered an event is rethrown; only a clean 1.0 refusal goes on to 0.3.
        if (dialect == WireDialect::V0_3 || !probe_refused(error) || (committed && *committed)) {
          // An RPC error that is not a refusal shows the agent speaks this dialect, so the dialect
          // is kept for later calls; transport failures select nothing, so the next call probes
          // again.
          if (support::holds_exception<A2ARpcError>(error) && !probe_refused(error)) select(dialect);
          throw;
        }
      }
    }
    // Never reached: the 0.3 pass either returns or rethrows.
    throw std::logic_error("unreachable");
  }
};

A2AClient::A2AClient(std::string base_url) : state_(std::make_shared<State>()) {
  state_->origin = detail::origin_of(base_url);
  // A base URL with no origin is rejected before any transport is made.
  if (state_->origin.empty()) throw std::invalid_argument("A2A base URL must be an absolute http or https URL");
  state_->base_url = std::move(base_url);
  osk::transport::ClientOptions options;
  // A single I/O thread serves all of this client's requests.
  options.transport.io_threads = 1;
  // The client's own clock bounds each exchange (set_timeout).
  options.inactivity_timeout = std::chrono::hours(24);
  state_->http = std::make_shared<osk::transport::HttpClient>(std::move(options));
}

A2AClient::~A2AClient() = default;

void A2AClient::set_timeout(std::chrono::seconds timeout) {
  std::lock_guard lock(state_->mu);
  state_->timeout = timeout.count() <= 0 ? kDefaultTimeout : timeout;
}

std::optional<WireDialect> A2AClient::wire_dialect() const {
  std::lock_guard lock(state_->mu);
  if (!state_->selected) return std::nullopt;
  return state_->selected->dialect;
}

void A2AClient::set_authorization_header(std::string authorization_header) {
  // The length 3 keeps the NUL in the set; a plain literal would end at it.
  if (authorization_header.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    // The rejected value is wiped before the throw, as an accepted one is after it has been
    // copied.
    support::wipe(authorization_header);
    throw std::invalid_argument("authorization header value must not contain CR, LF or NUL");
  }
  support::SecretString secret(authorization_header);
  // The caller's copy is wiped once the value is held as a SecretString.
  support::wipe(authorization_header);
  std::lock_guard lock(state_->mu);
  state_->authorization = std::move(secret);
}

AgentCard A2AClient::fetch_agent_card(bool force) {
  if (!force) {
    std::lock_guard lock(state_->mu);
    // A cached card is returned as a copy, with no request made.
    if (state_->card) return *state_->card;
  }
  // If the fetch throws, the cached card and the selection stay as they were.
  AgentCard card = state_->fetch_card();
  std::lock_guard lock(state_->mu);
  state_->card = card;
  // A forced fetch drops the selection, so the next RPC chooses its interface from the new card.
  if (force) state_->selected.reset();
  return card;
}

Task A2AClient::send_message_sync(std::string text, std::string task_id, std::string context_id) {
  return send_message_sync(text_params(std::move(text), std::move(task_id), std::move(context_id)));
}

Task A2AClient::send_message_sync(const MessageSendParams& given) {
  MessageSendParams params = with_message_id(given);
  // The lambda runs once per dialect tried, and the parameters are encoded anew in that dialect
  // each time.
  return state_->with_dialect([&](const std::string& url, WireDialect dialect) {
    json result = state_->rpc(Method::Send, dialect, url, detail::encode_send_params(params, dialect));
    return decoded(Method::Send, dialect, url, [&] {
      detail::Reply reply = detail::decode_reply(result, dialect);
      if (reply.message) return task_from_reply(params.message, std::move(*reply.message));
      // An update event where a task was expected counts as a malformed reply.
      if (!reply.event->task) throw detail::MalformedReply("the result is an update, not a task");
      return std::move(*reply.event->task);
    });
  });
}

Task A2AClient::send_message_stream(std::string text, StreamCallback on_event, std::string task_id,
                                    std::string context_id) {
  return send_message_stream(text_params(std::move(text), std::move(task_id), std::move(context_id)),
                             std::move(on_event));
}

Task A2AClient::send_message_stream(const MessageSendParams& given, StreamCallback on_event) {
  MessageSendParams params = with_message_id(given);
  // Set by the first decoded event; once it is true, a refused 1.0 attempt is not retried in 0.3,
  // because the agent has already taken the message.
  bool delivered = false;
  auto attempt = [&](const std::string& url, WireDialect dialect) {
    // Each attempt starts its own assembly, so a failed 1.0 probe leaves nothing behind for the
    // 0.3 one.
    TaskAssembly assembly;
    auto handle = [&](const json& result) {
      StreamEvent event = decoded(Method::Stream, dialect, url, [&] {
        detail::Reply reply = detail::decode_reply(result, dialect);
        if (!reply.message) return std::move(*reply.event);
        StreamEvent plain;
        plain.type = StreamEvent::Type::Task;
        plain.task = task_from_reply(params.message, std::move(*reply.message));
        return plain;
      });
      assembly.apply(event);
      delivered = true;
      // The stream ends when the callback asks for it or the event is final; with no callback,
      // events are only assembled.
      const bool stop = on_event ? on_event(event) : false;
      return stop || event.is_final();
    };
    json request = state_->request(Method::Stream, dialect, detail::encode_send_params(params, dialect));
    detail::run_blocking(detail::call_stream(state_->exchange(url, dialect), std::move(request), handle));
    // This fails only when no event was applied, since any update creates a task.
    if (!assembly.task())
      throw std::runtime_error(call_label(Method::Stream, dialect, url) + " failed: the stream ended without a task");
    return std::move(*assembly.task());
  };
  return state_->with_dialect(attempt, &delivered);
}

Task A2AClient::get_task(std::string task_id, std::int32_t history_length) {
  return state_->with_dialect([&](const std::string& url, WireDialect dialect) {
    json params = {{"id", task_id}};
    // 0 asks for the agent's full history, which is what leaving it out means.
    if (history_length != 0) params["historyLength"] = history_length;
    json result = state_->rpc(Method::GetTask, dialect, url, std::move(params));
    return decoded(Method::GetTask, dialect, url, [&] { return detail::decode_task(result, dialect); });
  });
}

Task A2AClient::cancel_task(std::string task_id) {
  return state_->with_dialect([&](const std::string& url, WireDialect dialect) {
    // Like get_task, the reply is decoded as a task in the dialect that answered.
    json result = state_->rpc(Method::CancelTask, dialect, url, json{{"id", task_id}});
    return decoded(Method::CancelTask, dialect, url, [&] { return detail::decode_task(result, dialect); });
  });
}

// Set once in the constructor, so it is read without the lock.
const std::string& A2AClient::base_url() const noexcept { return state_->base_url; }

}  // namespace tarnel::a2a
