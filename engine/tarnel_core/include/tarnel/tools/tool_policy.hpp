// Host-declared execution policies of graph tools and the controller that
// enforces them before every tool_dispatch call.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tarnel/cancel/cancel_token.hpp"
#include "tarnel/json.hpp"

namespace tarnel {

enum class ToolConcurrency : std::uint8_t {
  Reentrant = 0,       // no limit
  KeyedExclusive = 1,  // one call per resource key
  Exclusive = 2,       // one call among all Exclusive calls of a controller
  Capacity = 3,        // up to `capacity` calls per resource key
  SingleFlight = 4,    // concurrent identical calls share one execution; others one per key
  ExternalLimited = 5  // like Capacity until host resources are configured
};

// Units of a named host resource that one call needs.
struct HostResource {
  std::string name;
  std::uint64_t units = 0;
};

struct HostResourceVector {
  std::vector<HostResource> entries;
};

struct ToolExecutionPolicy {
  std::int32_t version = 2;
  std::string tool_name;  // informational
  std::string origin = "host-default";
  std::string note;
  bool idempotent = false;
  ToolConcurrency concurrency = ToolConcurrency::KeyedExclusive;
  std::uint32_t capacity = 1;
  std::uint32_t max_pending = 128;  // waiters per key; a call meeting this many fails at once
  std::uint64_t acquire_timeout_ms = 60000;
  std::uint64_t max_result_bytes = 16777216;  // longer results fail the call
  std::string resource_key_template = "tool:{tool}";  // placeholders {tool} and {thread}
  HostResourceVector host_resources;

  // Throws std::invalid_argument for a policy the controller cannot enforce.
  void validate() const;
  // The resource key of one call.
  std::string resource_key(std::string_view tool, std::string_view thread) const;
};

// The policy of a tool that no host policy names, with or without a
// controller: KeyedExclusive per thread and tool, so one conversation never
// runs two calls of a tool at once while conversations never wait on each
// other. A default-constructed record keeps its engine-wide key.
ToolExecutionPolicy default_tool_policy();

// Thread-safe host-owned policies keyed by exact tool name; a name without
// a policy resolves to the default (default_tool_policy() until set_default).
class ToolExecutionPolicyRegistry {
 public:
  ToolExecutionPolicyRegistry() = default;
  void upsert(std::string tool_name, ToolExecutionPolicy policy);
  void erase(std::string_view tool_name);
  void set_default(ToolExecutionPolicy policy);
  ToolExecutionPolicy resolve(std::string_view tool_name) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, ToolExecutionPolicy, std::less<>> policies_;
  ToolExecutionPolicy default_ = default_tool_policy();
};

struct ToolExecutionControllerConfig {
  std::shared_ptr<ToolExecutionPolicyRegistry> policies;  // empty: default_tool_policy() for every tool
};

// A call that did not get its permit (queue full or timed out); the call
// may be retried later.
class ToolPermitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ToolExecutionController {
 public:
  class Permit;

  explicit ToolExecutionController(ToolExecutionControllerConfig config);
  ~ToolExecutionController();
  ToolExecutionController(const ToolExecutionController&) = delete;
  ToolExecutionController& operator=(const ToolExecutionController&) = delete;

  std::shared_ptr<ToolExecutionPolicyRegistry> policies() const { return config_.policies; }
  ToolExecutionPolicy policy_for(std::string_view tool_name) const;

  // Waits (FIFO, cancellable through `token`) for the right to run one call
  // of `policy`. Throws ToolPermitError when the queue is full or the wait
  // times out, RunCancelled when the token is cancelled.
  asio::awaitable<Permit> acquire(const ToolExecutionPolicy& policy, std::string_view tool_name,
                                  std::string_view thread_id, std::shared_ptr<CancelToken> token);

  // Runs one call under `policy`: takes the permit, then `call`. Under
  // SingleFlight, a call identical (same resource key, same canonical
  // arguments) to one in flight waits for that one's result instead.
  asio::awaitable<std::string> run(const ToolExecutionPolicy& policy, std::string_view tool_name,
                                   std::string_view thread_id, const json& arguments,
                                   std::shared_ptr<CancelToken> token,
                                   std::function<asio::awaitable<std::string>()> call);

  // The controller of engines that have none installed.
  static std::shared_ptr<ToolExecutionController> process_default();

  struct Slot;      // a permit's release ticket
  struct KeyTable;  // calls running and waiting, per resource key
  struct Flights;   // SingleFlight executions in progress

 private:
  ToolExecutionControllerConfig config_;
  std::shared_ptr<std::mutex> mu_;
  std::shared_ptr<KeyTable> slots_;
  std::shared_ptr<Flights> flights_;  // guarded by mu_
};

// The right to run one call; released when destroyed.
class ToolExecutionController::Permit {
 public:
  Permit() = default;
  explicit Permit(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  Permit(Permit&& other) noexcept = default;
  Permit& operator=(Permit&& other) noexcept;
  ~Permit();

 private:
  void release() noexcept;
  std::shared_ptr<Slot> slot_;
};

}  // namespace tarnel
