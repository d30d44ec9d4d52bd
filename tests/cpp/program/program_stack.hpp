// A program stack as a host builds it (profile, policy, stores, catalog,
// runtime), for tests that drive the engine without Python.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "tarnel/checkpoint/checkpoint_store.hpp"
#include "tarnel/program/compiler.hpp"
#include "tarnel/program/runtime.hpp"

namespace tarnel::program::testing {

// Builds the admission profile and policy a host would hand the catalog, then wires one registry
// into an in-memory program store, catalog, checkpoint store, transition journal and runtime so
// tests can admit JavaScript programs and run them. profile_for allows every executable identity
// the registry holds, JavaScript sources, declared effects and schema versions up to 4. Stack
// keeps the stores in shared pointers that the catalog and runtime configs also receive, so a test
// can inspect the checkpoints and transitions a run wrote. The invocation and resume_with helpers
// fill the remaining fields with fixed test values.
inline AdmissionProfile profile_for(const RegistrySnapshot& registry) {
  AdmissionProfileBuilder b;
  b.id("test-profile").semantic_version("1.0.0").registry(registry).max_program_schema_version(4);
  b.minimum_execution_guarantee(ExecutionGuarantee::Unmanaged).allow_source_kind(SourceKind::JavaScript);
  b.allow_effect_mode(EffectMode::Declared);
  for (auto& identity : registry.identities()) b.allow_executable(identity);
  return b.build();
}

// Allows the union of every registered executable's required capabilities and declared effects, so
// the policy grants whatever any registered node asks for; an empty RunBudget is the default
// ceiling.
inline PolicySnapshot policy_for(const RegistrySnapshot& registry, const AdmissionProfile& profile,
                                 const std::string& scope, const RunBudget& ceiling = {}) {
  PolicySnapshotBuilder b;
  b.id("test-policy").semantic_version("1.0.0").owner_scope(scope).admission_profile(profile);
  b.budget_ceiling(budget_limits(ceiling)).minimum_execution_guarantee(ExecutionGuarantee::Unmanaged);
  // std::set drops duplicates when several executables share a capability or effect, so each is
  // allowed once.
  std::set<std::string> capabilities;
  std::set<std::string> effects;
  for (const auto& e : registry.executables()) {
    capabilities.insert(e.manifest.required_capabilities.begin(), e.manifest.required_capabilities.end());
    effects.insert(e.manifest.declared_effects.begin(), e.manifest.declared_effects.end());
  }
  for (const auto& c : capabilities) b.allow_capability(c);
  for (const auto& x : effects) b.allow_effect(x);
  return b.build();
}

// Default member initializers create registry, scope and the stores before the constructor body
// runs, and the body then builds catalog and runtime from them.
struct Stack {
  RegistrySnapshot registry;
  std::string scope = "s";
  std::shared_ptr<InMemoryProgramStore> programs = std::make_shared<InMemoryProgramStore>();
  std::shared_ptr<ProgramCatalog> catalog;
  std::shared_ptr<graph::InMemoryCheckpointStore> checkpoints = std::make_shared<graph::InMemoryCheckpointStore>();
  std::shared_ptr<InMemoryProgramTransitionStore> transitions = std::make_shared<InMemoryProgramTransitionStore>();
  std::unique_ptr<ProgramRuntime> runtime;

  // The catalog gets build id "b", which matches the compiler config in admit, rollback depth 1
  // and the transitions store as its journal; the caller's RuntimeConfig keeps its other fields,
  // but its catalog, checkpoint and transition stores are overwritten with this stack's.
  explicit Stack(RegistrySnapshot r, RuntimeConfig extra = {}) : registry(std::move(r)) {
    CatalogConfig c;
    c.program_store = programs;
    c.registry = registry;
    c.generation_cache = std::make_shared<EngineGenerationCache>();
    c.compiler_build_id = "b";
    c.rollback_depth = 1;
    c.journal = transitions;
    catalog = std::make_shared<ProgramCatalog>(std::move(c));
    extra.catalog = catalog;
    extra.checkpoint_store = checkpoints;
    extra.transition_store = transitions;
    runtime = std::make_unique<ProgramRuntime>(std::move(extra));
  }

  // Recomputes profile and policy from the registry on each call; the last ProgramAdmission field
  // is left default-constructed.
  ProgramAdmission admission(const RunBudget& ceiling = {}) const {
    auto profile = profile_for(registry);
    auto policy = policy_for(registry, profile, scope, ceiling);
    return ProgramAdmission{scope, std::move(profile), std::move(policy), {}};
  }

  // Compiles the text as "p.js" and admits the bundle under a fresh admission whose policy ceiling
  // is the given budget.
  ProgramVersion admit(const std::string& javascript, const RunBudget& ceiling = {}) {
    const ProgramCompiler compiler(registry, default_compiler_config("b"));
    return catalog->admit(compiler.compile(ProgramSource::from_javascript("p.js", javascript)), admission(ceiling));
  }
};

// Fills the other invocation fields with "t", null, empty strings, 0 and no value; tests change
// fields such as events, child_depth and parent after the call.
inline ProgramInvocation invocation(json input = nullptr, RunBudget budget = {}) {
  return ProgramInvocation{std::move(input), budget, "t", nullptr, "", "", 0, std::nullopt};
}

// pending_id names the call id of the awaited input; left empty, the resume names none.
inline ProgramResume resume_with(json value, std::string pending_id = "") {
  return ProgramResume{std::move(value), "t", nullptr, std::move(pending_id)};
}

}  // namespace tarnel::program::testing
