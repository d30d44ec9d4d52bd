// The graph's hook firing. Every firing point of the executor and the
// built-in nodes is one call into this file, so the event data of each phase
// is built in one place; the hook points it calls are HookPoints.
#pragma once

#include <asio/awaitable.hpp>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "tarnel/checkpoint/checkpoint.hpp"
#include "tarnel/graph/hook_points.hpp"
#include "tarnel/graph/run_context.hpp"
#include "tarnel/json.hpp"

namespace osk {
struct Outcome;
}

namespace tarnel::graph {

// What a run's hooks need beyond the node-level context; the run fills it in
// as it learns it, so the failure hooks can fire after the run has unwound.
struct RunHookScope {
  std::shared_ptr<HookPoints> runtime;  // null: no hooks
  // A subgraph's run: its nodes and saves fire hooks, but its input, result
  // and failure belong to the enclosing run, which fires those.
  bool nested = false;
  std::string owner_scope;
  std::string run_id;
  std::string thread_id;
  std::int64_t step = -1;
  std::shared_ptr<CancelToken> cancel;
};

// Outside messages entering "messages", noted as the run applies them and
// fired before anything is saved; `source` is "input", "provider_messages"
// or "resume". An array value is one message per item.
struct AdmittedMessage {
  const char* source;
  json message;
};
void note_admitted_messages(const RunHookScope& scope, const char* source, const json& value,
                            std::vector<AdmittedMessage>& pending);
// Whether the scope's runs judge outside messages at all: a nested run's
// are its enclosing run's.
bool judges_admitted_messages(const RunHookScope& scope);
asio::awaitable<void> hook_messages_admitted(const RunHookScope& scope, std::vector<AdmittedMessage>& pending);
// A saved checkpoint whose CheckpointPublished hooks have not fired yet.
struct PublishedCheckpoint {
  std::string id;
  std::int64_t step = -1;
  CheckpointPhase phase = CheckpointPhase::Completed;
  json source;
};
void note_checkpoint_published(const RunHookScope& scope, const Checkpoint& checkpoint,
                               std::vector<PublishedCheckpoint>& pending);
// Fires the hooks of every pending checkpoint, oldest first, and clears them.
asio::awaitable<void> hook_checkpoints_published(const RunHookScope& scope, std::vector<PublishedCheckpoint>& pending);
asio::awaitable<void> hook_terminal_publication(const RunHookScope& scope, const char* status,
                                               const std::string& checkpoint_id, const json& output);
// RunFailed or RunCancelled for `failure`; never throws, so the run's own
// error is what its caller sees.
asio::awaitable<void> hook_run_ended(const RunHookScope& scope, std::exception_ptr failure);

// The AfterProviderResponse fields of an outcome: status, error_kind, message.
void add_provider_response(json& data, const osk::Outcome& outcome);
asio::awaitable<void> hook_before_provider_request(const RunContext& ctx, const std::string& node,
                                                   const std::string& model);
asio::awaitable<void> hook_after_provider_response(const RunContext& ctx, const std::string& node,
                                                   const std::string& model, const osk::Outcome& outcome);
asio::awaitable<void> hook_before_tool(const RunContext& ctx, const std::string& node, const std::string& tool_name,
                                       const std::string& tool_call_id, const json& arguments);
asio::awaitable<void> hook_after_tool(const RunContext& ctx, const std::string& node, const std::string& tool_name,
                                      const std::string& tool_call_id, const json& arguments,
                                      const std::string& status, const std::string& content);

}  // namespace tarnel::graph
