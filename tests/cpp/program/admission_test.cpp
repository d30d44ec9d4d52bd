// Admission profiles, policy snapshots and what a catalog refuses under
// them; activations with their rollback history and observers.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "program_stack.hpp"

namespace tarnel::program {
namespace {

using testing::Stack;

// Version and digest are fixed, so two manifests differ only in name, capabilities, effects and
// guarantee; the guarantee defaults to Strict.
ExecutableManifest manifest_of(std::string name, std::vector<std::string> capabilities = {},
                               std::vector<std::string> effects = {},
                               ExecutionGuarantee guarantee = ExecutionGuarantee::Strict) {
  ExecutableManifest m;
  m.type_name = std::move(name);
  m.semantic_version = "1.0.0";
  m.implementation_digest = "sha256:x";
  m.required_capabilities = std::move(capabilities);
  m.declared_effects = std::move(effects);
  m.execution_guarantee = guarantee;
  return m;
}

// A node "act" (capability "net", effect "send", Unmanaged) and a reducer "sum".
RegistrySnapshot palette() {
  RegistrySnapshotBuilder b;
  // Never run: admission only reads the manifest.
  graph::NodeCreator never = [](const std::string&, const json&, const graph::NodeContext&) {
    return std::unique_ptr<graph::GraphNode>();
  };
  // The node needs capability "net", declares effect "send" and is Unmanaged, so the base profile
  // and policy must allow all three.
  b.add_node(manifest_of("act", {"net"}, {"send"}, ExecutionGuarantee::Unmanaged), never, json::object(),
             json::object(), nullptr);
  // The reducer adds two ints; the program's channel "c" names it.
  b.add_reducer(manifest_of("sum"), [](const json& a, const json& b) { return json(a.get<int>() + b.get<int>()); });
  return std::move(b).build();
}

// A single core whose channel "c" is reduced by "sum" and whose node "a" of type "act" runs from
// START to END, so admission must clear both executables.
constexpr const char* kProgram = R"(
import { graph, program, START, END } from "tarnel";
const core = graph("main").channel("c", { reducer: "sum", default: 0 })
  .node("a", "act").edge(START, "a").edge("a", END);
export default program({ cores: [core] });
)";

ProgramBundle bundle_of(const RegistrySnapshot& registry) {
  // Build id "b" matches the compiler_build_id set in the catalog tests below.
  const ProgramCompiler compiler(registry, default_compiler_config("b"));
  return compiler.compile(ProgramSource::from_javascript("p.js", kProgram));
}

AdmissionProfileBuilder base_profile(const RegistrySnapshot& registry) {
  AdmissionProfileBuilder b;
  // Allows schema versions up to 4, the Unmanaged guarantee, JavaScript sources and declared
  // effects, but no executables; callers add those.
  b.id("p").semantic_version("1").registry(registry).max_program_schema_version(4);
  b.minimum_execution_guarantee(ExecutionGuarantee::Unmanaged).allow_source_kind(SourceKind::JavaScript);
  b.allow_effect_mode(EffectMode::Declared);
  return b;
}

PolicySnapshotBuilder base_policy(const AdmissionProfile& profile) {
  PolicySnapshotBuilder b;
  b.id("q").semantic_version("1").owner_scope("s").admission_profile(profile);
  // Binds scope "s" to the given profile and allows exactly what palette's node needs.
  b.minimum_execution_guarantee(ExecutionGuarantee::Unmanaged).allow_capability("net").allow_effect("send");
  return b;
}

ProgramAdmission admission(const AdmissionProfile& profile, const PolicySnapshot& policy) {
  // Scope "s" with no withheld capabilities.
  return ProgramAdmission{"s", profile, policy, {}};
}

struct Refusal {
  const char* name;
  std::function<ProgramAdmission(const RegistrySnapshot&)> make;
  const char* reason;
};

class AdmissionRefusal : public ::testing::TestWithParam<Refusal> {};

// Each case must throw invalid_argument with the fixed prefix plus its reason. Afterwards,
// activating an unknown version for "s" still returns Conflict.
TEST_P(AdmissionRefusal, RefusesWithItsReasonAndStoresNothing) {
  Stack s(palette());
  const auto bundle = bundle_of(s.registry);
  const auto a = GetParam().make(s.registry);
  try {
    s.catalog->admit(bundle, a);
    FAIL() << "admitted";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), std::string("program admission refused: ") + GetParam().reason);
  }
  EXPECT_EQ(s.catalog->activate("s", "sha256:none", 0), ProgramActivationResult::Conflict);
}

// change runs after the executables are added, so it can override any base setting.
ProgramAdmission with_profile(const RegistrySnapshot& r, const std::function<void(AdmissionProfileBuilder&)>& change,
                              bool all_executables = true) {
  auto b = base_profile(r);
  if (all_executables)
    for (const auto& i : r.identities()) b.allow_executable(i);
  change(b);
  const auto profile = b.build();
  return admission(profile, base_policy(profile).build());
}

// The profile allows every executable; change edits only the policy.
ProgramAdmission with_policy(const RegistrySnapshot& r, const std::function<void(PolicySnapshotBuilder&)>& change) {
  auto pb = base_profile(r);
  for (const auto& i : r.identities()) pb.allow_executable(i);
  const auto profile = pb.build();
  auto b = base_policy(profile);
  change(b);
  return admission(profile, b.build());
}

// Allows every executable except those of kind, so admission reports the left-out one by name.
ProgramAdmission without(const RegistrySnapshot& r, ExecutableKind kind) {
  auto b = base_profile(r);
  for (const auto& i : r.identities())
    if (i.kind != kind) b.allow_executable(i);
  const auto profile = b.build();
  return admission(profile, base_policy(profile).build());
}

INSTANTIATE_TEST_SUITE_P(
    ProgramCatalog, AdmissionRefusal,
    ::testing::Values(
        Refusal{"NodeNotInProfile", [](const auto& r) { return without(r, ExecutableKind::Node); },
                "node 'act' is not in the admission profile"},
        Refusal{"ReducerNotInProfile", [](const auto& r) { return without(r, ExecutableKind::Reducer); },
                "reducer 'sum' is not in the admission profile"},
        Refusal{"SchemaTooNew", [](const auto& r) { return with_profile(r, [](auto& b) { b.max_program_schema_version(0); }); },
                "program schema version too new"},
        Refusal{"WeakerGuarantee",
                [](const auto& r) { return with_profile(r, [](auto& b) { b.minimum_execution_guarantee(ExecutionGuarantee::Recorded); }); },
                "execution guarantee weaker than the minimum"},
        Refusal{"NoEffectMode",
                [](const auto& r) {
                  // The profile is built without allow_effect_mode, so Declared effects have no
                  // allowed mode.
                  auto b = AdmissionProfileBuilder().id("p").registry(r).max_program_schema_version(4);
                  b.minimum_execution_guarantee(ExecutionGuarantee::Unmanaged).allow_source_kind(SourceKind::JavaScript);
                  for (const auto& i : r.identities()) b.allow_executable(i);
                  const auto profile = b.build();
                  return admission(profile, base_policy(profile).build());
                },
                "effect mode not allowed"},
        Refusal{"CapabilityMissing",
                [](const auto& r) {
                  auto a = with_policy(r, [](auto&) {});
                  // The replacement policy drops allow_capability("net") but still names scope
                  // "s", the same profile and "send".
                  a.policy = PolicySnapshotBuilder().id("q").owner_scope("s").admission_profile(a.profile)
                                 .minimum_execution_guarantee(ExecutionGuarantee::Unmanaged).allow_effect("send")
                                 .build();
                  return a;
                },
                "capability 'net' not allowed by the policy"},
        Refusal{"CapabilityWithheld",
                [](const auto& r) {
                  auto a = with_policy(r, [](auto&) {});
                  // A capability the policy allows but the admission withholds gets the same
                  // message as a missing one.
                  a.withheld_capabilities = {"net"};
                  return a;
                },
                "capability 'net' not allowed by the policy"},
        Refusal{"PolicyForAnotherScope", [](const auto& r) { return with_policy(r, [](auto& b) { b.owner_scope("t"); }); },
                "policy is for another owner scope"},
        Refusal{"PolicyForAnotherProfile",
                [](const auto& r) {
                  auto a = with_policy(r, [](auto&) {});
                  // The policy is built against a profile with id "other", while the admission
                  // carries the "p" profile.
                  a.policy = base_policy(base_profile(r).id("other").build()).build();
                  return a;
                },
                "policy names another admission profile"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AdmissionProfile, HashFollowsEverySetting) {
  const auto r = palette();
  const auto a = base_profile(r).build();
  // Identical settings hash equally, while a lower schema maximum or one allowed executable
  // changes the hash. The hash carries a "sha256:" prefix, and an empty builder throws.
  EXPECT_EQ(a.hash(), base_profile(r).build().hash());
  EXPECT_NE(a.hash(), base_profile(r).max_program_schema_version(3).build().hash());
  EXPECT_NE(a.hash(), base_profile(r).allow_executable(r.identities().front()).build().hash());
  EXPECT_EQ(a.hash().rfind("sha256:", 0), 0u);
  EXPECT_THROW(AdmissionProfileBuilder().build(), std::invalid_argument);
}

TEST(PolicySnapshot, RefusesRepeatsAndNarrowsDynamicCompiles) {
  const auto profile = base_profile(palette()).build();
  // Allowing the same capability or effect twice throws, as does a policy built without a profile.
  EXPECT_THROW(base_policy(profile).allow_capability("net").build(), std::invalid_argument);
  EXPECT_THROW(base_policy(profile).allow_effect("send").build(), std::invalid_argument);
  EXPECT_THROW(PolicySnapshotBuilder().id("q").owner_scope("s").build(), std::invalid_argument);
  RunBudget budget;
  // max_dynamic_compiles must fit in 32 bits: 4294967295 passes through budget_limits, and
  // 4294967296 throws.
  budget.max_dynamic_compiles = 4294967295u;
  EXPECT_EQ(budget_limits(budget).max_dynamic_compiles, 4294967295u);
  budget.max_dynamic_compiles = 4294967296u;
  EXPECT_THROW(budget_limits(budget), std::invalid_argument);
  const auto a = base_policy(profile).build();
  EXPECT_NE(a.hash(), base_policy(profile).budget_ceiling(budget_limits(RunBudget{1})).build().hash());
}

TEST(ProgramCatalog, AdmissionIsIdempotentAndObserved) {
  Stack s(palette());
  int admitted = 0;
  CatalogConfig c;
  c.program_store = s.programs;
  c.registry = s.registry;
  c.generation_cache = std::make_shared<EngineGenerationCache>();
  c.compiler_build_id = "b";
  // The observer counts admissions; a repeated identical admit returns the same version id without
  // calling it again.
  c.on_admission = [&](const ProgramVersion&) { ++admitted; };
  ProgramCatalog catalog(std::move(c));
  const auto bundle = bundle_of(s.registry);
  const auto first = catalog.admit(bundle, s.admission());
  EXPECT_EQ(catalog.admit(bundle, s.admission()).id(), first.id());
  EXPECT_EQ(admitted, 1);
  RunBudget ceiling;
  ceiling.max_core_steps = 3;
  // A different budget ceiling gives a different policy, hence a new version and a second
  // observation.
  EXPECT_NE(catalog.admit(bundle, s.admission(ceiling)).id(), first.id());  // another policy, another version
  EXPECT_EQ(admitted, 2);
}

TEST(ProgramCatalog, RollbackWalksBackAsDeepAsConfigured) {
  Stack base(palette());
  std::vector<std::uint64_t> generations;
  CatalogConfig c;
  c.program_store = base.programs;
  c.registry = base.registry;
  c.generation_cache = std::make_shared<EngineGenerationCache>();
  c.compiler_build_id = "b";
  // Depth 2 keeps two earlier activations available as rollback targets.
  c.rollback_depth = 2;
  c.on_activation = [&](const ProgramActivation& a) { generations.push_back(a.generation()); };
  ProgramCatalog catalog(std::move(c));
  const auto bundle = bundle_of(base.registry);
  std::vector<std::string> v;
  // The three versions differ only in their ceiling, so each gets its own id.
  for (std::uint64_t steps : {1, 2, 3}) {
    RunBudget ceiling;
    ceiling.max_core_steps = steps;
    v.push_back(catalog.admit(bundle, base.admission(ceiling)).id());
  }
  using R = ProgramActivationResult;
  // The third argument is the generation before the call. Each success raises it by one, and
  // failed calls leave it unchanged, so the observer sees exactly 1 to 5.
  EXPECT_EQ(catalog.activate("s", v[0], 0), R::Activated);
  EXPECT_EQ(catalog.activate("s", v[1], 1), R::Activated);
  EXPECT_EQ(catalog.activate("s", v[2], 2), R::Activated);
  // After three activations the most recent earlier version is v1, and rollback accepts only that
  // one.
  EXPECT_EQ(catalog.rollback("s", v[0], 3), R::Conflict);  // not the most recent earlier one
  EXPECT_EQ(catalog.rollback("s", v[1], 3), R::Activated);
  // The second rollback reaches v0 through the second history slot that depth 2 allows.
  EXPECT_EQ(catalog.rollback("s", v[0], 4), R::Activated);
  EXPECT_EQ(catalog.rollback("s", v[2], 5), R::Conflict);  // rolled-back-from versions are not targets
  EXPECT_EQ(catalog.activation("s")->active_version_id(), v[0]);
  EXPECT_EQ(generations, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  // The versions were admitted for scope "s", so scope "t" cannot activate them.
  EXPECT_EQ(catalog.activate("t", v[0], 0), R::Conflict);  // admitted for another scope
}

}  // namespace
}  // namespace tarnel::program
