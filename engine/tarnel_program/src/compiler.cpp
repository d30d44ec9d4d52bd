/*
 * Turns a ProgramSource into a sealed ProgramBundle. A JavaScript source is first run through
 * detail::run_javascript to produce a JSON document, and other kinds hand over their document
 * directly. detail::check_program then validates that document against the registry snapshot and
 * fills the bundle content, which is sealed only if no problem was found. The constructor rejects
 * any limit that is not positive, and any engine identity, archive digest, build options or
 * profile that differs from the values built into ProgramSource. Every failure surfaces as a
 * ProgramCompileError whose message lists each diagnostic.
 */
#include "tarnel/program/compiler.hpp"

#include <quickjs.h>

#include <set>

#include "document.hpp"
#include "javascript.hpp"

namespace tarnel::program {

namespace {

// Builds the exception text: a fixed headline, then one "code location: message" line per
// diagnostic; an empty vector leaves only the headline.
std::string summary(const std::vector<Diagnostic>& diagnostics) {
  std::string out = "Program compilation failed";
  for (const auto& d : diagnostics) out += "\n" + d.code + " " + d.location + ": " + d.message;
  return out;
}

// Zero is rejected along with negative values, so no limit can be switched off through the
// configuration.
void require_positive(std::int64_t value, const char* what) {
  if (value <= 0) throw std::invalid_argument(std::string("compiler limit ") + what + " must be positive");
}

}  // namespace

// summary reads the vector before diagnostics_ takes it, because base classes are initialised
// before members.
ProgramCompileError::ProgramCompileError(std::vector<Diagnostic> diagnostics)
    : std::runtime_error(summary(diagnostics)), diagnostics_(std::move(diagnostics)) {}

ProgramCompilerConfig default_compiler_config(std::string build_id) {
  ProgramCompilerConfig c;
  c.compiler_build_id = std::move(build_id);
  c.javascript_engine_version = ProgramSource::JAVASCRIPT_ENGINE_VERSION;
  c.javascript_archive_digest = ProgramSource::JAVASCRIPT_QUICKJS_ARCHIVE_DIGEST;
  c.javascript_build_options = ProgramSource::JAVASCRIPT_QUICKJS_BUILD_OPTIONS;
  c.javascript_profile = ProgramSource::JAVASCRIPT_PROFILE;
  return c;
}

ProgramCompiler::ProgramCompiler(RegistrySnapshot registry, ProgramCompilerConfig config)
    : registry_(std::move(registry)), config_(std::move(config)) {
  require_positive(config_.max_memory_bytes, "memory");
  require_positive(config_.max_stack_bytes, "stack");
  require_positive(config_.max_operations, "operations");
  require_positive(config_.deadline_ms, "deadline");
  require_positive(config_.max_text_bytes, "text size");
  // The version is read from the linked QuickJS library at run time, so default_compiler_config
  // passes only if ProgramSource::JAVASCRIPT_ENGINE_VERSION equals "quickjs-ng " followed by that
  // version.
  if (config_.javascript_engine_version != std::string("quickjs-ng ") + JS_GetVersion() ||
      config_.javascript_archive_digest != ProgramSource::JAVASCRIPT_QUICKJS_ARCHIVE_DIGEST ||
      config_.javascript_build_options != ProgramSource::JAVASCRIPT_QUICKJS_BUILD_OPTIONS ||
      config_.javascript_profile != ProgramSource::JAVASCRIPT_PROFILE)
    throw std::invalid_argument("compiler configuration names another JavaScript engine or profile");
  // Only the deterministic, "tarnel"-only sandbox exists.
  if (config_.deterministic_profile != 1 || config_.tarnel_imports_only != 1)
    throw std::invalid_argument("compiler configuration flags must both be 1");
}

// Passing no budget hands check_program a null pointer, which skips the static operation-count
// check.
ProgramBundle ProgramCompiler::compile(const ProgramSource& source) const { return compile_impl(source, nullptr); }

ProgramBundle ProgramCompiler::compile(const ProgramSource& source, const RunBudget& budget) const {
  return compile_impl(source, &budget);
}

ProgramBundle ProgramCompiler::compile_impl(const ProgramSource& source, const RunBudget* budget) const {
  // Only a JavaScript source runs code, and it runs under config_; every other kind supplies its
  // JSON document as it is.
  json document = source.kind() == SourceKind::JavaScript ? detail::run_javascript(source, config_)
                                                          : source.document();
  BundleContent content;
  content.source_kind = source.kind();
  content.source_id = source.source_id();
  content.source_hash = source.source_hash();
  content.registry_fingerprint = registry_.fingerprint();
  content.build_id = config_.compiler_build_id;
  content.engine = {config_.javascript_engine_version, config_.javascript_archive_digest,
                    config_.javascript_build_options, config_.javascript_profile};
  // check_program throws ProgramCompileError on any problem, so seal is reached only for a
  // document that passed every check.
  detail::check_program(document, source.source_id(), registry_, budget, content);
  return ProgramBundle::seal(std::move(content));
}

}  // namespace tarnel::program
