/*
 * Builds the JSON event data for each hook phase and fires it through the scope's HookPoints
 * runtime; with no runtime, nothing is built or fired. Run-level hooks take a RunHookScope, while
 * node-level hooks take a RunContext and reach the same scope through ctx.hooks. Admitted messages
 * and saved checkpoints are first noted into pending lists that the caller owns, then fired later
 * as a batch, oldest first, which empties the list. Nested runs skip the admitted-message,
 * terminal and run-ended hooks, because their enclosing run fires those.
 */
#include "graph_hooks.hpp"

#include "osk/model.hpp"
#include "tarnel/cancel/cancel_token.hpp"
#include "tarnel/graph/run.hpp"
#include "tarnel/support/interruptible_wait.hpp"
#include "tarnel/tools/tool.hpp"

namespace tarnel::graph {

namespace {

// Fields common to every event; node and tool events add to them.
json base_data(const std::string& thread_id, std::int64_t step) {
  json data = json::object();
  data["thread_id"] = thread_id;
  data["step"] = step;
  return data;
}

// With no runtime the data is dropped. The owner scope, run id and cancel token go with each
// firing, so a cancelled run can stop its hooks.
asio::awaitable<void> fire(const RunHookScope& scope, HookPhase phase, json data) {
  if (!scope.runtime) co_return;
  auto runtime = scope.runtime;  // the scope may be changed while the hooks run
  co_await runtime->fire_phase(phase, scope.owner_scope, scope.run_id, std::move(data), scope.cancel);
}

// Node-level hooks read the run's context; the scope there is the run's own.
asio::awaitable<void> fire(const RunContext& ctx, HookPhase phase, json data) {
  // Either a missing scope or a scope without a runtime skips the hook.
  if (!ctx.hooks || !ctx.hooks->runtime) co_return;
  co_await fire(*ctx.hooks, phase, std::move(data));
}

json node_data(const RunContext& ctx, const std::string& node) {
  json data = base_data(ctx.thread_id, ctx.step);
  data["node"] = node;
  return data;
}

// For example, a tool event carries thread_id, step, node, tool_name, tool_call_id and a copy of
// the arguments.
json tool_data(const RunContext& ctx, const std::string& node, const std::string& tool_name,
               const std::string& tool_call_id, const json& arguments) {
  json data = node_data(ctx, node);
  data["tool_name"] = tool_name;
  data["tool_call_id"] = tool_call_id;
  data["arguments"] = arguments;
  return data;
}

// The failing error's own text: a node failure reports its inner error.
std::pair<std::string, json> failure_text(std::exception_ptr failure) {
  // Rethrows to classify the error. A NodeExecutionError gives its inner error's description, or
  // its own what() when it has no inner error, along with its node name. Any other error gives a
  // null node.
  try {
    std::rethrow_exception(failure);
  } catch (const NodeExecutionError& e) {
    return {e.inner() ? describe_tool_error(e.inner()) : std::string(e.what()), e.node_name()};
  } catch (...) {
    return {describe_tool_error(std::current_exception()), nullptr};
  }
}

// A host interrupt counts as a cancellation too, so it fires RunCancelled rather than RunFailed.
bool is_cancellation(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const RunCancelled&) {
    return true;
  } catch (const support::HostInterrupt&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

bool judges_admitted_messages(const RunHookScope& scope) { return scope.runtime && !scope.nested; }

void note_admitted_messages(const RunHookScope& scope, const char* source, const json& value,
                            std::vector<AdmittedMessage>& pending) {
  // Without judging, nothing is noted, so the later batch has nothing to fire.
  if (!judges_admitted_messages(scope)) return;
  // A non-array value is one message. An array is split, so a three-item array becomes three
  // entries with the same source.
  if (!value.is_array()) {
    pending.push_back({source, value});
    return;
  }
  for (const auto& message : value) pending.push_back({source, message});
}

asio::awaitable<void> hook_messages_admitted(const RunHookScope& scope, std::vector<AdmittedMessage>& pending) {
  // The batch is taken before any await. Messages noted while these hooks run go into the emptied
  // list for the next batch, not this one.
  auto batch = std::move(pending);
  pending.clear();
  for (auto& m : batch) {
    json data = base_data(scope.thread_id, scope.step);
    data["source"] = m.source;
    data["message"] = std::move(m.message);
    co_await fire(scope, HookPhase::MessageAdmitted, std::move(data));
  }
}

void note_checkpoint_published(const RunHookScope& scope, const Checkpoint& checkpoint,
                               std::vector<PublishedCheckpoint>& pending) {
  // Only id, step, phase and source are kept, not the whole checkpoint. A source missing from the
  // metadata becomes null.
  if (!scope.runtime) return;
  pending.push_back({checkpoint.id, checkpoint.step, checkpoint.interrupt_phase,
                     checkpoint.metadata.value("source", json())});
}

asio::awaitable<void> hook_checkpoints_published(const RunHookScope& scope, std::vector<PublishedCheckpoint>& pending) {
  auto batch = std::move(pending);
  pending.clear();
  for (auto& cp : batch) {
    // Uses the checkpoint's own step, not the scope's current step.
    json data = base_data(scope.thread_id, cp.step);
    data["checkpoint_id"] = cp.id;
    data["phase"] = checkpoint_phase_name(cp.phase);
    data["source"] = std::move(cp.source);
    co_await fire(scope, HookPhase::CheckpointPublished, std::move(data));
  }
}

asio::awaitable<void> hook_terminal_publication(const RunHookScope& scope, const char* status,
                                               const std::string& checkpoint_id, const json& output) {
  // Without hooks the event, a copy of the whole output, is not made at all.
  if (!scope.runtime || scope.nested) co_return;
  json data = base_data(scope.thread_id, scope.step);
  data["status"] = status;
  data["checkpoint_id"] = checkpoint_id;
  data["output"] = output;
  co_await fire(scope, HookPhase::BeforeTerminalPublication, std::move(data));
}

asio::awaitable<void> hook_run_ended(const RunHookScope& scope, std::exception_ptr failure) {
  // A run that ends without a failure fires nothing here.
  if (!scope.runtime || scope.nested || !failure) co_return;
  const bool cancelled = is_cancellation(failure);
  json data = base_data(scope.thread_id, scope.step);
  auto [error, node] = failure_text(failure);
  data["error"] = std::move(error);
  data["node"] = std::move(node);
  // A HostInterrupt raised by a hook propagates only when the run's own failure was not a host
  // interrupt; any other hook error is swallowed.
  try {
    co_await fire(scope, cancelled ? HookPhase::RunCancelled : HookPhase::RunFailed, std::move(data));
  } catch (const support::HostInterrupt&) {
    // The host's interrupt raised by the hook ends the call as itself.
    if (!support::is_host_interrupt(failure)) throw;
  } catch (...) {
    // A hook at the end of a failed run never replaces the run's own error.
  }
}

// A Failure reports its error kind and safe_message. Any other outcome reports "Succeeded" with a
// null error_kind and the outcome's text.
void add_provider_response(json& data, const osk::Outcome& outcome) {
  if (const auto* failure = std::get_if<osk::Failure>(&outcome)) {
    data["status"] = "Failed";
    data["error_kind"] = osk::to_string(failure->error.kind);
    data["message"] = failure->error.safe_message;
  } else {
    data["status"] = "Succeeded";
    data["error_kind"] = nullptr;
    data["message"] = osk::outcome_text(outcome);
  }
}

asio::awaitable<void> hook_before_provider_request(const RunContext& ctx, const std::string& node,
                                                   const std::string& model) {
  json data = node_data(ctx, node);
  data["model"] = model;
  co_await fire(ctx, HookPhase::BeforeProviderRequest, std::move(data));
}

// The provider outcome's fields are added after the model, so one event describes both the request
// and its result.
asio::awaitable<void> hook_after_provider_response(const RunContext& ctx, const std::string& node,
                                                   const std::string& model, const osk::Outcome& outcome) {
  json data = node_data(ctx, node);
  data["model"] = model;
  add_provider_response(data, outcome);
  co_await fire(ctx, HookPhase::AfterProviderResponse, std::move(data));
}

asio::awaitable<void> hook_before_tool(const RunContext& ctx, const std::string& node, const std::string& tool_name,
                                       const std::string& tool_call_id, const json& arguments) {
  co_await fire(ctx, HookPhase::BeforeToolExecution, tool_data(ctx, node, tool_name, tool_call_id, arguments));
}

// Shares the before-tool fields, so the two events can be paired by tool_call_id.
asio::awaitable<void> hook_after_tool(const RunContext& ctx, const std::string& node, const std::string& tool_name,
                                      const std::string& tool_call_id, const json& arguments,
                                      const std::string& status, const std::string& content) {
  json data = tool_data(ctx, node, tool_name, tool_call_id, arguments);
  data["status"] = status;
  data["content"] = content;
  co_await fire(ctx, HookPhase::AfterToolExecution, std::move(data));
}

}  // namespace tarnel::graph
