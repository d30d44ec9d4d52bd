// The model-call service of the built-in nodes. One call goes straight to
// the node context's provider, or through the run's model-call route when
// the node allows it; either way the run's cancellation, deadline and budget
// cancel token are checked first, the call is held against the run's token
// budget, the provider-phase hooks fire, token deltas become LLM_TOKEN
// events, and the outcome, usage and loop history are accounted into the run.
#pragma once

#include <asio/awaitable.hpp>
#include <string>
#include <vector>

#include "osk/model.hpp"
#include "tarnel/chat/chat.hpp"
#include "tarnel/graph/node.hpp"
#include "tarnel/provider/provider_options.hpp"

namespace tarnel::graph {

class GraphState;
struct NodeContext;

// What a model node asks of the provider.
struct ModelCall {
  std::string model;
  std::vector<osk::Message> messages;
  std::vector<ChatTool> tools;
  ProviderControls controls;
  bool tokens = false;  // deltas become LLM_TOKEN events
  bool stream = false;
  // The call goes through the run's interposition controller, when one is
  // installed, instead of straight to the provider.
  bool interposable = false;
};

// The conversation a model node sends: the channel's typed capture when it
// has one (native replay intact), else the portable form of its messages.
std::vector<osk::Message> conversation(const GraphState& state, const std::string& channel);

// Sends one call through the node context's provider (or the run's route)
// with the run's accounting. Returns the outcome of a completed call; a
// provider failure throws ProviderOutcomeError (the run's deadline and
// cancellation instead stop or cancel the run).
asio::awaitable<osk::SharedOutcome> call_model(const std::string& node, const NodeContext& node_ctx, ModelCall call,
                                               const NodeInput& input);

}  // namespace tarnel::graph
