// The program compiler: runs a JavaScript source once in a fresh sandbox (or
// takes a document source as is), checks the program document and each core
// against a registry snapshot, and seals the result into a bundle.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tarnel/program/bundle.hpp"
#include "tarnel/program/registry.hpp"
#include "tarnel/program/run_records.hpp"
#include "tarnel/program/source.hpp"

namespace tarnel::program {

struct ProgramCompilerConfig {
  std::string compiler_build_id;
  std::int64_t max_memory_bytes = 33554432;   // JavaScript heap
  std::int64_t max_stack_bytes = 524288;      // native stack of the interpreter
  std::int64_t max_operations = 1000000;      // interpreter ticks (calls, loop back-edges)
  std::int64_t deadline_ms = 60000;           // wall clock per compile
  std::int64_t max_text_bytes = 16777216;     // source text and document text
  std::string javascript_engine_version;
  std::string javascript_archive_digest;
  std::string javascript_build_options;
  std::string javascript_profile;
  std::int32_t deterministic_profile = 1;     // no clock, no randomness
  std::int32_t tarnel_imports_only = 1;       // "tarnel" is the only module
};

// A compile that produced no bundle; one diagnostic per problem found.
class ProgramCompileError : public std::runtime_error {
 public:
  explicit ProgramCompileError(std::vector<Diagnostic> diagnostics);
  const std::vector<Diagnostic>& diagnostics() const noexcept { return diagnostics_; }

 private:
  std::vector<Diagnostic> diagnostics_;
};

class ProgramCompiler {
 public:
  // Throws std::invalid_argument when a limit is not positive or the engine
  // constants are not those of the installed JavaScript engine.
  ProgramCompiler(RegistrySnapshot registry, ProgramCompilerConfig config);

  ProgramBundle compile(const ProgramSource& source) const;
  // Also refuses a program that cannot finish within `budget`'s operations.
  ProgramBundle compile(const ProgramSource& source, const RunBudget& budget) const;

  const RegistrySnapshot& registry() const noexcept { return registry_; }
  const ProgramCompilerConfig& config() const noexcept { return config_; }

 private:
  ProgramBundle compile_impl(const ProgramSource& source, const RunBudget* budget) const;

  RegistrySnapshot registry_;
  ProgramCompilerConfig config_;
};

// The compiler configuration hosts use: the fixed limits, flags and engine
// constants with `build_id`.
ProgramCompilerConfig default_compiler_config(std::string build_id);

// {"module": "tarnel", "profile", "program_schema_version", "engine", "limits",
// "constants", "functions", "graph_builder"}: generated from the table that
// installs the module, with the limits of the default configuration.
json javascript_authoring_capability_manifest();

}  // namespace tarnel::program
