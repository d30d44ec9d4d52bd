// The JavaScript side of the compiler: the "tarnel" module's vocabulary and
// the sandbox that runs a source once to obtain its program document.
#pragma once

#include <string>
#include <vector>

#include "tarnel/json.hpp"
#include "tarnel/program/compiler.hpp"
#include "tarnel/program/source.hpp"

namespace tarnel::program::detail {

// One export of the "tarnel" module (or one graph builder method): its name,
// parameter list and JavaScript body. The manifest and the module are both
// generated from these tables, so they cannot disagree.
struct VocabularyEntry {
  const char* name;
  std::vector<const char*> params;
  const char* body;
};

const std::vector<VocabularyEntry>& vocabulary_functions();
const std::vector<VocabularyEntry>& vocabulary_builder_methods();
// Names the module exports: the constants, then the functions.
std::vector<std::string> vocabulary_export_names();
// A global script evaluating to {exports: {...}, lookup(value)}: `lookup`
// returns the document text of an object program() returned, else undefined.
std::string vocabulary_script();

// Runs a JavaScript source once and returns its program document. Throws
// ProgramCompileError with one diagnostic.
json run_javascript(const ProgramSource& source, const ProgramCompilerConfig& config);

}  // namespace tarnel::program::detail
