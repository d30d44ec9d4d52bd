// The document check: top-level shape, operations, then each core through
// the graph front end (upgrade, shape, validator) and the registry snapshot.
#include "document.hpp"

#include <set>

#include "operations.hpp"
#include "tarnel/graph/validation.hpp"
#include "tarnel/program/compiler.hpp"

namespace tarnel::program::detail {

namespace {

// What the bundle's guarantee, capabilities and effects are made of.
struct Usage {
  // Starts at Strict and can only be weakened by add, so a program that uses no registered
  // executable stays Strict.
  ExecutionGuarantee guarantee = ExecutionGuarantee::Strict;
  // Sets sort and de-duplicate, so the bundle's capability and effect lists come out sorted, with
  // each entry once.
  std::set<std::string> capabilities;
  std::set<std::string> effects;

  void add(const Executable& e) {
    guarantee = weakest(guarantee, e.manifest.execution_guarantee);
    capabilities.insert(e.manifest.required_capabilities.begin(), e.manifest.required_capabilities.end());
    effects.insert(e.manifest.declared_effects.begin(), e.manifest.declared_effects.end());
  }
};

// Holds only references; check_program keeps the registry, graph registry, problems and usage
// alive on its stack for as long as the checker is in use.
struct CoreChecker {
  const RegistrySnapshot& registry;
  const graph::GraphRegistry& graph_registry;
  Problems& problems;
  Usage& usage;

  // Built-in reducers and conditions need no registration; node types do.
  bool allowed(ExecutableKind kind, const std::string& name, bool builtin, const std::string& path) {
    // 'subgraph' is refused before the registry lookup, so registering it does not make it usable.
    if (kind == ExecutableKind::Node && name == "subgraph") {
      problems.add("program.unknown_executable", path, "node type 'subgraph' cannot be used in a program core", name);
      return false;
    }
    // A registered executable counts toward usage even when it is also builtin; an unregistered
    // builtin passes without adding any guarantee, capability or effect.
    if (const auto* e = registry.find(kind, name)) {
      usage.add(*e);
      return true;
    }
    if (builtin) return true;
    problems.add("program.unknown_executable", path,
                 to_text(kind) + " '" + name + "' is not in the program's registry snapshot", name);
    return false;
  }

  bool executables(const graph::GraphDefinition& def, const std::string& at) {
    bool ok = true;
    // Results are combined with &= rather than a short-circuit, so every unknown executable in the
    // core is reported, not just the first. substr(1) drops the first character of the graph path
    // so it can follow `at`.
    for (const auto& n : def.nodes) ok &= allowed(ExecutableKind::Node, n.type, false, at + n.path.substr(1) + ".type");
    for (const auto& c : def.channels)
      ok &= allowed(ExecutableKind::Reducer, c.reducer, graph::builtin_reducers().count(c.reducer) > 0,
                    at + c.path.substr(1) + ".reducer");
    for (const auto& e : def.conditional_edges)
      ok &= allowed(ExecutableKind::Condition, e.condition, graph::builtin_conditions().count(e.condition) > 0,
                    at + e.path.substr(1) + ".condition");
    return ok;
  }

  std::optional<SealedCoreDefinition> core(const std::string& name, const json& definition, const std::string& at,
                                           std::vector<Diagnostic>& warnings) {
    graph::GraphDefinition def;
    try {
      // A parse failure is reported under "graph." plus the parser's own code, and the core is
      // skipped.
      def = graph::GraphCompiler::parse(definition);
    } catch (const graph::GraphDefinitionError& e) {
      problems.add("graph." + e.code(), at, e.what());
      return std::nullopt;
    }
    // The validator runs only once every executable in the core is known.
    if (!executables(def, at)) return std::nullopt;
    const auto report = graph::GraphValidator::validate(def, &graph_registry);
    // Validator errors join problems and fail the compile; diagnostics of any other severity
    // become bundle warnings. Both are located as source_id:path.
    for (const auto& d : report.diagnostics) {
      Diagnostic diagnostic{"graph." + d.code, problems.source_id + ":" + at + d.path.substr(1), d.message, d.witness};
      if (d.severity == "error")
        problems.found.push_back(std::move(diagnostic));
      else
        warnings.push_back(std::move(diagnostic));
    }
    if (report.has_errors()) return std::nullopt;
    return SealedCoreDefinition{name, "", def.source};
  }
};

// Collects the names that main may refer to. A malformed entry is reported and skipped, and each
// repeat of a name after its first use is reported.
std::set<std::string> core_names(const json& cores, Problems& problems) {
  std::set<std::string> names;
  for (std::size_t i = 0; i < cores.size(); ++i) {
    const auto path = "$.cores[" + std::to_string(i) + "]";
    const auto& c = cores[i];
    // A core must have exactly two keys, so any extra key makes the whole entry malformed.
    if (!c.is_object() || c.size() != 2 || !c.contains("name") || !c.contains("definition")) {
      problems.add("program.document", path, "a core is {\"name\", \"definition\"}", c);
      continue;
    }
    const auto& name = c.at("name");
    if (!name.is_string() || name.get<std::string>().empty())
      problems.add("program.document", path + ".name", "a core name is a non-empty string", name);
    else if (!names.insert(name.get<std::string>()).second)
      problems.add("program.document", path + ".name", "core '" + name.get<std::string>() + "' is defined twice", name);
  }
  return names;
}

bool top_level(const json& document, Problems& problems) {
  if (!document.is_object()) {
    problems.add("program.document", "$", "a program document is a JSON object", nullptr);
    return false;
  }
  // Unknown keys do not stop the check, but because they are added to problems, top_level still
  // returns false at its end.
  for (const auto& [k, v] : document.items())
    if (k != "program_schema_version" && k != "cores" && k != "main")
      problems.add("program.document", "$." + k, "unknown key '" + k + "'", v);
  const auto version = document.value("program_schema_version", json());
  // Only the integer 1 passes; 1.0 fails is_number_integer. On failure it returns at once, since
  // cores and main are not examined under an unknown schema.
  if (!(version.is_number_integer() && version.get<std::int64_t>() == 1)) {
    problems.add("program.schema_version", "$.program_schema_version", "program_schema_version must be 1", version);
    return false;
  }
  const auto& cores = document.value("cores", json());
  if (!cores.is_array() || cores.empty())
    problems.add("program.document", "$.cores", "cores must be a non-empty array", cores);
  if (!document.value("main", json()).is_array())
    problems.add("program.document", "$.main", "main must be an array of operations", document.value("main", json()));
  return problems.found.empty();
}

}  // namespace

void check_program(const json& document, const std::string& source_id, const RegistrySnapshot& registry,
                   const RunBudget* budget, BundleContent& content) {
  Problems problems{source_id, {}};
  // The checks run in three stages, each throwing with everything found so far: top-level shape,
  // then core names and operations, then the cores themselves and the budget.
  if (!top_level(document, problems)) throw ProgramCompileError(std::move(problems.found));
  const auto& cores = document.at("cores");
  const auto names = core_names(cores, problems);
  check_operations(document.at("main"), names, problems);
  if (!problems.found.empty()) throw ProgramCompileError(std::move(problems.found));

  const auto graph_registry = registry.make_graph_registry();
  Usage usage;
  CoreChecker checker{registry, *graph_registry, problems, usage};
  for (std::size_t i = 0; i < cores.size(); ++i) {
    const auto at = "$.cores[" + std::to_string(i) + "].definition";
    // Every core's shape and name were proven well-formed before the throw at the second stage, so
    // these at() and get() calls do not fail here.
    auto sealed = checker.core(cores[i].at("name").get<std::string>(), cores[i].at("definition"), at, content.diagnostics);
    if (sealed) content.cores.push_back(std::move(*sealed));
  }
  const auto fewest = fewest_operations(document.at("main"));
  // A budget of 0 means unlimited. Example: if fewest_operations gives 5 and
  // max_program_operations is 3, the program is rejected, since no run could fit.
  if (budget && budget->max_program_operations > 0 && fewest > budget->max_program_operations)
    problems.add("program.budget.static", "$.main",
                 "every run executes at least " + std::to_string(fewest) + " operations, the budget allows " +
                     std::to_string(budget->max_program_operations),
                 json{{"fewest_operations", fewest}, {"max_program_operations", budget->max_program_operations}});
  if (!problems.found.empty()) throw ProgramCompileError(std::move(problems.found));
  // main is copied into the bundle unchanged, and only after every problem check has passed.
  content.main = document.at("main");
  content.execution_guarantee = usage.guarantee;
  content.capabilities.assign(usage.capabilities.begin(), usage.capabilities.end());
  content.effects.assign(usage.effects.begin(), usage.effects.end());
}

}  // namespace tarnel::program::detail
