// The graph engines of admitted cores, one per core generation, and the
// watch over nodes whose effects nothing records.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tarnel/graph/engine.hpp"
#include "tarnel/program/bundle.hpp"
#include "tarnel/program/registry.hpp"

namespace tarnel::program {

class EngineGenerationCache {
 public:
  // "sha256:" of the canonical {bundle_id, core, registry_fingerprint,
  // build_id}: a core's identity across runs, hosts and restarts.
  static std::string generation_id(const ProgramBundle& bundle, const SealedCoreDefinition& core);

  // The cached engine of the core's generation, built on first use from the
  // registry's executables with `config`. Building may call node creators
  // (Python ones included), so it happens outside the cache's lock. An engine
  // keeps the config it was built with, so one cache serves one runtime.
  std::shared_ptr<graph::GraphEngine> engine(const ProgramBundle& bundle, const SealedCoreDefinition& core,
                                             const RegistrySnapshot& registry, const graph::EngineConfig& config);

  // Whether a node with Unmanaged guarantee and declared effects was running
  // on `thread_id` when its run was cancelled, or is running still. Clears
  // the mark, so each core run is judged on its own.
  bool take_ambiguous(const std::string& thread_id);
  void forget(const std::string& thread_id);

  struct Watch;

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<graph::GraphEngine>> engines_;
  // Shared with the watched nodes, which may outlive the cache inside an
  // engine that a run still holds.
  std::shared_ptr<Watch> watch_ = make_watch();
  static std::shared_ptr<Watch> make_watch();
};

}  // namespace tarnel::program
