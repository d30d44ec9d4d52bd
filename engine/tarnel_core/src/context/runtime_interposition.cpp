// g++ 12 misreports asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tarnel/context/runtime_interposition.hpp"

#include <optional>
#include <stdexcept>
#include <utility>

#include "../graph/graph_hooks.hpp"
#include "tarnel/support/run_to_completion.hpp"
#include "record_form.hpp"
#include "tarnel/context/message_codec.hpp"
#include "tarnel/context/turn_assembler.hpp"
#include "tarnel/graph/engine.hpp"
#include "tarnel/graph/hook_points.hpp"
#include "tarnel/support/base64.hpp"
#include "tarnel/support/digest.hpp"
#include "tarnel/support/json_text.hpp"

namespace tarnel {

namespace {

using graph::ProviderCallIdentity;

bool empty_identity(const ProviderCallIdentity& id) {
  return id.execution_id.empty() && id.thread_id.empty() && id.node.empty() && id.task_path.empty() &&
         id.attempt == 0;
}

// Random for a call from outside a run; else derived from the run's random
// execution id and the call's place in it, so a retried attempt, another
// task and another run never share an id.
std::string dispatch_id_for(const ProviderCallIdentity& id) {
  if (empty_identity(id)) {
    std::string bytes;
    if (!support::random_bytes(bytes, 16)) throw std::runtime_error("no random bytes for a dispatch id");
    return support::to_hex(bytes);
  }
  json whole = json::object();
  whole["attempt"] = id.attempt;
  whole["execution_id"] = id.execution_id;
  whole["node"] = id.node;
  whole["task_path"] = id.task_path;
  whole["thread_id"] = id.thread_id;
  return support::sha256_hex(support::dump_canonical(whole)).substr(0, 32);
}

RuntimeTrustClass trust_of(osk::Role role) {
  switch (role) {
    case osk::Role::User: return RuntimeTrustClass::UntrustedInput;
    case osk::Role::Assistant: return RuntimeTrustClass::ModelOutput;
    case osk::Role::Tool: return RuntimeTrustClass::ToolOutput;
    case osk::Role::System:
    case osk::Role::Developer: return RuntimeTrustClass::Developer;
  }
  return RuntimeTrustClass::UntrustedInput;
}

// The feed's message id of the k-th message going `direction` ("in", "out").
std::string record_message_id(const osk::Message& message, const std::string& dispatch_id, const char* direction,
                              std::size_t k) {
  if (!message.id.empty()) return message.id;
  return dispatch_id + "/" + direction + "/" + std::to_string(k);
}

// The feed a call's turns go to. A call from outside a run uses the epoch's
// feed; each graph thread keeps a feed of its own under the epoch's feed id,
// so one activation serves many conversations and none reaches another's
// request.
ContextStoreFeed conversation_feed(const std::string& owner_id, const ContextEpoch& epoch,
                                   const ProviderCallIdentity& id) {
  if (!id.in_run()) return {owner_id, epoch.feed_id()};
  return {owner_id, epoch.feed_id() + "/" + support::percent_encode(id.thread_id)};
}

// The message without its native replay data and wire output.
osk::Message portable_copy(osk::Message message) {
  message.native.reset();
  message.wire_output = {};
  return message;
}

// A store that refuses a record with native replay data it cannot keep.
bool refuses_native(const ContextStore& store) {
  const auto* capability = dynamic_cast<const NativeReplayCapability*>(&store);
  return capability && !capability->keeps_native_replay();
}

// Refused before anything is sent: a descriptor-driven provider's replies
// always carry native replay data (their wire output), which the store would
// refuse once the reply was paid for.
void refuse_unkept_replies(const ContextStore& store, const PreparedProviderRequest& prepared,
                           const std::string& dispatch_id) {
  if (refuses_native(store) && prepared.admitted_descriptor())
    throw std::invalid_argument("dispatch '" + dispatch_id + "' refused: the context store cannot keep the native " +
                                "replay data of '" + std::string(prepared.family()) +
                                "' replies (a SQLite context store needs a native archive)");
}

// Appends `messages` after `head` and returns the new head. A message whose
// id the feed already holds (a server reusing its reply ids, a conversation
// recorded again in a new segment) is recorded under the call's own
// `<dispatch_id>/<direction>/<k>` id. The first record written opens the
// new segment `segment` describes, if any. Someone else moving the head is
// an error, never a merge.
ContextStoreHead append_messages(ContextStore& store, const ContextStoreFeed& feed, ContextStoreHead head,
                                 const std::vector<osk::Message>& messages, const std::string& dispatch_id,
                                 const char* direction, std::optional<json>& segment) {
  for (std::size_t k = 0; k < messages.size(); ++k) {
    RuntimeHistoryRecordData data;
    if (segment) {
      data.source_payload = std::exchange(segment, std::nullopt);
      data.source_media_type = kConversationSegmentMediaType;
    }
    data.feed_id = feed.feed_id;
    data.sequence = head.sequence + 1;
    data.message_id = record_message_id(messages[k], dispatch_id, direction, k);
    if (!messages[k].id.empty() && store.history_record_by_message_id(feed, data.message_id))
      data.message_id = record_message_id(osk::Message{}, dispatch_id, direction, k);
    data.trust = trust_of(messages[k].role);
    data.message = messages[k];
    // A reply already paid for is kept in its portable form rather than lost
    // when the store cannot keep its native data (providers that are not
    // descriptor-driven were not refused up front).
    if (has_native_data(data.message) && refuses_native(store)) data.message = portable_copy(data.message);
    data.predecessor_id = head.record_id;
    RuntimeHistoryRecord record = RuntimeHistoryRecord::create(std::move(data));
    if (store.append_history(feed, record, head.record_id) != ContextStoreAppendResult::Appended) {
      const ContextStoreHead now = store.history_head(feed);
      if (now.sequence != head.sequence || now.record_id != head.record_id)
        throw std::runtime_error("context feed '" + feed.feed_id + "' moved while dispatch '" + dispatch_id +
                                 "' was assembled");
      throw std::runtime_error("context feed '" + feed.feed_id + "' refused message '" + record.message_id() +
                               "' of dispatch '" + dispatch_id + "'");
    }
    head = ContextStoreHead{record.sequence(), record.id()};
  }
  return head;
}

// Fires one phase's hooks for a call, when there are hooks.
struct CallHooks {
  std::shared_ptr<graph::HookPoints> runtime;
  std::string owner_scope;
  std::string run_id;
  std::shared_ptr<CancelToken> cancel;

  asio::awaitable<void> fire(HookPhase phase, json data) const {
    if (!runtime) co_return;
    // Each awaitable is made before it is awaited: g++ 12 destroys
    // temporaries of a co_await expression twice.
    auto op = runtime->fire_phase(phase, owner_scope, run_id, std::move(data), cancel);
    co_await std::move(op);
  }
};

json call_data(const ProviderCallIdentity& id, const std::string& model, const std::string& dispatch_id,
               const ContextAssemblyReceipt& receipt) {
  json data = json::object();
  data["thread_id"] = id.thread_id;
  data["step"] = id.step;
  data["node"] = id.node;
  data["model"] = model;
  data["dispatch_id"] = dispatch_id;
  data["assembly_receipt_id"] = receipt.id();
  data["normalized_request_digest"] = receipt.normalized_request_digest();
  return data;
}

json admitted_data(const ContextStoreFeed& feed, const std::string& message_id, const osk::Message& message) {
  json encoded = portable_message_to_json(message);
  json data = json::object();
  data["feed_id"] = feed.feed_id;
  data["message_id"] = message_id;
  data["role"] = encoded["role"];
  data["trust"] = std::string(
      context_detail::name_of("history record", "trust", trust_of(message.role), context_detail::kTrustNames));
  data["message"] = std::move(encoded);
  return data;
}

}  // namespace

RuntimeInterpositionController::RuntimeInterpositionController(
    std::shared_ptr<Provider> provider, std::shared_ptr<ContextStore> context_store,
    std::shared_ptr<ProviderDispatchReceiptStore> dispatch_store, std::string provider_binding_identity,
    std::uint64_t max_input_tokens, std::vector<std::string> static_required_skill_artifact_ids)
    : RuntimeInterpositionController(Settings{std::move(provider), std::move(context_store), std::move(dispatch_store),
                                              std::move(provider_binding_identity), max_input_tokens,
                                              std::move(static_required_skill_artifact_ids), false, {}}) {}

RuntimeInterpositionController::RuntimeInterpositionController(Settings settings)
    : settings_(std::move(settings)),
      journal_(settings_.provider, settings_.dispatch_store, settings_.provider_binding_identity,
               settings_.strict ? RuntimeGuaranteeProfile::Strict : RuntimeGuaranteeProfile::Recorded) {
  if (!settings_.context_store) throw std::invalid_argument("runtime interposition needs a context store");
}

void RuntimeInterpositionController::activate(std::string owner_id, ContextEpoch epoch) {
  if (owner_id.empty()) throw std::invalid_argument("runtime interposition needs an owner id");
  std::lock_guard lock(mu_);
  activation_ = Activation{std::move(owner_id), std::move(epoch)};
}

void RuntimeInterpositionController::clear() {
  std::lock_guard lock(mu_);
  activation_.reset();
}

bool RuntimeInterpositionController::active() const {
  std::lock_guard lock(mu_);
  return activation_.has_value();
}

void RuntimeInterpositionController::set_hook_runtime(std::shared_ptr<graph::HookPoints> runtime) {
  std::shared_ptr<graph::HookPoints> old;  // released after unlocking: its last release may take the host's lock
  std::lock_guard lock(mu_);
  old = std::exchange(hooks_, std::move(runtime));
}

RuntimeInterpositionController::Activation RuntimeInterpositionController::activation_for(
    const ProviderCallIdentity& identity) const {
  std::optional<Activation> snapshot;
  {
    std::lock_guard lock(mu_);
    snapshot = activation_;
  }
  // Never a silent direct call: a controller in the path that is not active refuses.
  if (!snapshot) throw std::runtime_error("runtime interposition is not active");
  if (!identity.owner_scope.empty() && identity.owner_scope != snapshot->owner_id)
    throw std::runtime_error("runtime interposition is active for another owner than '" + identity.owner_scope + "'");
  // A window is history of the epoch's own feed, while each graph thread
  // keeps a feed of its own.
  if (identity.in_run() && (snapshot->epoch.raw_from_sequence() != 0 || !snapshot->epoch.raw_window_digest().empty()))
    throw std::runtime_error("runtime interposition: context epoch " + snapshot->epoch.id() +
                             " carries a history window of feed '" + snapshot->epoch.feed_id() +
                             "'; graph threads keep feeds of their own and need an epoch without one");
  if (!settings_.strict) return std::move(*snapshot);
  if (snapshot->epoch.guarantee_profile() != RuntimeGuaranteeProfile::Strict)
    throw std::runtime_error("strict runtime profile needs a Strict context epoch");
  for (const auto& id : settings_.required_context_artifact_ids)
    if (!snapshot->epoch.has_artifact(id))
      throw std::runtime_error("strict runtime profile: required context artifact " + id + " is not in the epoch");
  return std::move(*snapshot);
}

std::shared_ptr<graph::HookPoints> RuntimeInterpositionController::hooks_for(const ProviderCallIdentity& identity) const {
  std::lock_guard lock(mu_);
  return hooks_ ? hooks_ : identity.hooks;
}

osk::SharedOutcome RuntimeInterpositionController::invoke(ProviderRequest request, ProviderCallIdentity identity) {
  const std::function<void()> on_interrupt = cancel_on_interrupt(request.cancel_token);
  return support::run_to_completion(invoke_async(std::move(request), std::move(identity)), "provider call",
                                    on_interrupt);
}

asio::awaitable<osk::SharedOutcome> RuntimeInterpositionController::invoke_async(ProviderRequest request,
                                                                                 ProviderCallIdentity identity) {
  const Activation act = activation_for(identity);
  const std::string dispatch_id = dispatch_id_for(identity);
  journal_.refuse_journaled(dispatch_id);
  const ContextStoreFeed feed = conversation_feed(act.owner_id, act.epoch, identity);
  const CallHooks hooks{hooks_for(identity), act.owner_id, identity.run_id, request.cancel_token};
  const RuntimeTurnAssembler assembler(*settings_.context_store, settings_.max_input_tokens,
                                       RuntimeContextRequirements{settings_.required_context_artifact_ids,
                                                                  settings_.static_required_skill_artifact_ids});

  // Graph runs admit outside messages themselves; a direct call does it here.
  if (hooks.runtime && !identity.in_run()) {
    auto fresh = assembler.new_messages(feed, act.epoch, provider_request_messages(request));
    for (std::size_t k = 0; k < fresh.size(); ++k) {
      auto op = hooks.fire(HookPhase::MessageAdmitted,
                           admitted_data(feed, record_message_id(fresh[k], dispatch_id, "in", k), fresh[k]));
      co_await std::move(op);
    }
  }

  // A graph thread's request holds its whole conversation: the feed only
  // records it. A direct call's feed supplies the history it leaves out.
  const std::string model = request.model;
  RuntimeTurn turn = identity.in_run()
                         ? assembler.assemble_conversation(*settings_.provider, feed, act.epoch, std::move(request))
                         : assembler.assemble(*settings_.provider, feed, act.epoch, std::move(request));
  // A turn over the run's token budget, or whose reply the store could not
  // keep, stops before hooks or the feed see it.
  const ProviderBudgetClaim claim{identity.usage, identity.model_token_budget};
  ControlledProvider::refuse_over_budget(claim, turn.prepared, dispatch_id);
  refuse_unkept_replies(*settings_.context_store, turn.prepared, dispatch_id);
  json before = call_data(identity, model, dispatch_id, turn.receipt);
  before["estimated_input_tokens"] = turn.receipt.estimated_input_tokens();
  auto announce = hooks.fire(HookPhase::BeforeProviderRequest, std::move(before));
  co_await std::move(announce);

  ContextStoreHead head =
      append_messages(*settings_.context_store, feed, turn.head, turn.new_messages, dispatch_id, "in", turn.segment);
  auto dispatch = journal_.dispatch_prepared_async(dispatch_id, turn.receipt, std::move(turn.prepared), claim);
  JournaledDispatch sent = co_await std::move(dispatch);
  // A graph thread's reply is recorded as it arrives: the graph's next
  // request shows whether it was taken, and a reply it never took opens a new
  // segment without it. A direct call's feed is its history, so its reply
  // becomes history only once the hooks let it through.
  const bool succeeded = sent.state == ProviderDispatchState::Succeeded;
  auto record_reply = [&] {
    append_messages(*settings_.context_store, feed, head, osk::outcome_messages(*sent.outcome), dispatch_id, "out",
                    turn.segment);
  };
  if (succeeded && identity.in_run()) record_reply();

  json after = call_data(identity, model, dispatch_id, turn.receipt);
  graph::add_provider_response(after, *sent.outcome);
  after["state"] = std::string(context_detail::name_of("dispatch outcome", "state", sent.state,
                                                       context_detail::kDispatchStateNames));
  after["response_digest"] = sent.response_digest;
  auto report = hooks.fire(HookPhase::AfterProviderResponse, std::move(after));
  co_await std::move(report);
  if (succeeded && !identity.in_run()) record_reply();
  co_return sent.outcome;
}

StrictRuntimeProfile::StrictRuntimeProfile(StrictRuntimeProfileConfig config) : config_(std::move(config)) {
  if (!config_.provider) throw std::invalid_argument("a strict runtime profile needs a provider");
  if (!config_.context_store) throw std::invalid_argument("a strict runtime profile needs a durable context store");
  if (!config_.dispatch_store)
    throw std::invalid_argument("a strict runtime profile needs a durable dispatch receipt store");
  if (!config_.hook_runtime) throw std::invalid_argument("a strict runtime profile needs a hook runtime");
  RuntimeInterpositionController::Settings settings;
  settings.provider = config_.provider;
  settings.context_store = config_.context_store;
  settings.dispatch_store = config_.dispatch_store;
  settings.provider_binding_identity = config_.provider_binding_identity;
  settings.max_input_tokens = config_.max_input_tokens;
  settings.static_required_skill_artifact_ids = config_.required_skill_artifact_ids;
  settings.strict = true;
  settings.required_context_artifact_ids = config_.required_context_artifact_ids;
  controller_ = std::make_shared<RuntimeInterpositionController>(std::move(settings));
  controller_->set_hook_runtime(config_.hook_runtime);
}

void StrictRuntimeProfile::activate(std::string owner_id, ContextEpoch epoch) {
  controller_->activate(std::move(owner_id), std::move(epoch));
}

void StrictRuntimeProfile::clear() { controller_->clear(); }

bool StrictRuntimeProfile::active() const { return controller_->active(); }

void StrictRuntimeProfile::attach(graph::GraphEngine& engine) const {
  engine.set_runtime_interposition(controller_);
  engine.set_hook_runtime(config_.hook_runtime);
}

osk::SharedOutcome StrictRuntimeProfile::invoke(ProviderRequest request) {
  return controller_->invoke(std::move(request), {});
}

}  // namespace tarnel
