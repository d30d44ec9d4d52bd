// Checking a program document against its registry snapshot.
#pragma once

#include <string>

#include "tarnel/json.hpp"
#include "tarnel/program/bundle.hpp"
#include "tarnel/program/registry.hpp"
#include "tarnel/program/run_records.hpp"

namespace tarnel::program::detail {

// Checks `document` (operations, core references, every core through the
// graph front end and the snapshot, the static budget when given) and fills
// the bundle's cores, main, guarantee, capabilities, effects and warnings.
// Throws ProgramCompileError with every problem found.
void check_program(const json& document, const std::string& source_id, const RegistrySnapshot& registry,
                   const RunBudget* budget, BundleContent& content);

// The fewest operations any run of `main` executes.
std::uint64_t fewest_operations(const json& main);

}  // namespace tarnel::program::detail
