// The compiler's sandbox limits that Python cannot reach with the fixed
// configuration: a short deadline, tiny heaps and stacks, and the
// configuration checks.
#include <gtest/gtest.h>

#include "tarnel/program/compiler.hpp"

namespace tarnel::program {
namespace {

// Starts from the default configuration for build "test", applies adjust and uses an empty
// registry. The constructor throws invalid_argument on a configuration it refuses.
ProgramCompiler compiler(void (*adjust)(ProgramCompilerConfig&)) {
  auto config = default_compiler_config("test");
  adjust(config);
  return ProgramCompiler(RegistrySnapshotBuilder().build(), config);
}

// Expects exactly one diagnostic and returns its code, or "compiled" when compile succeeds.
std::string failure_code(const ProgramCompiler& c, const std::string& text) {
  try {
    c.compile(ProgramSource::from_javascript("t.js", text));
  } catch (const ProgramCompileError& e) {
    EXPECT_EQ(e.diagnostics().size(), 1u);
    return e.diagnostics().front().code;
  }
  return "compiled";
}

TEST(ProgramCompiler, DeadlineStopsALoopThatTheTickLimitWouldAllow) {
  const auto c = compiler([](ProgramCompilerConfig& cfg) {
    cfg.deadline_ms = 50;
    // The operation limit is lifted, so only the 50 ms deadline can end the infinite loop.
    cfg.max_operations = INT64_MAX;
  });
  EXPECT_EQ(failure_code(c, "while (true) {}"), "program.limit.deadline");
}

TEST(ProgramCompiler, LimitsFollowTheConfiguration) {
  const auto small = compiler([](ProgramCompilerConfig& cfg) {
    cfg.max_operations = 20000;
    cfg.max_text_bytes = 64;
  });
  // 100000 iterations exceed 20000 operations, 65 spaces exceed 64 bytes, and a default export
  // that is not a program is refused with "program.export".
  EXPECT_EQ(failure_code(small, "for (let i = 0; i < 100000; i++) {}"), "program.limit.operations");
  EXPECT_EQ(failure_code(small, std::string(65, ' ')), "program.limit.size");
  EXPECT_EQ(failure_code(small, "export default 1"), "program.export");
}

TEST(ProgramCompiler, RefusesAConfigurationForAnotherEngine) {
  // Each of these settings is refused when the compiler is built, before any source is compiled.
  EXPECT_THROW(compiler([](ProgramCompilerConfig& cfg) { cfg.javascript_engine_version = "quickjs 2024"; }),
               std::invalid_argument);
  EXPECT_THROW(compiler([](ProgramCompilerConfig& cfg) { cfg.deterministic_profile = 0; }), std::invalid_argument);
  EXPECT_THROW(compiler([](ProgramCompilerConfig& cfg) { cfg.max_memory_bytes = 0; }), std::invalid_argument);
}

// Run under the leak checker, this shows that every outcome tears the
// sandbox down completely.
TEST(ProgramCompiler, EveryOutcomeReleasesTheSandbox) {
  // 4 << 20 is 4194304 bytes, so the growing array reaches the memory limit quickly.
  const auto c = compiler([](ProgramCompilerConfig& cfg) { cfg.max_memory_bytes = 4 << 20; });
  const std::string ok =
      "import { graph, program, START, END } from 'tarnel';\n"
      "export default program({ cores: [graph('g').channel('x').edge(START, END)] });";
  // The success path yields one sealed core.
  EXPECT_EQ(c.compile(ProgramSource::from_javascript("t.js", ok)).sealed_core_definitions().size(), 1u);
  // Each case ends the compile a different way: a syntax error, a refused import, heap exhaustion,
  // unbounded recursion, a nondeterministic call, a top-level await that never settles, a thrown
  // object whose message getter loops, and a rejected promise.
  const std::pair<const char*, const char*> cases[] = {
      {"export default (", "program.syntax"},
      {"import x from 'fs';", "program.import"},
      {"const a = []; while (true) a.push({ n: a.length });", "program.limit.memory"},
      {"function f() { return f() + 1; } f();", "program.limit.stack"},
      {"Math.random();", "program.nondeterministic"},
      {"await new Promise(() => {});", "program.export"},
      {"throw { get message() { while (true) {} } };", "program.runtime_error"},
      {"await Promise.reject(new Error('x'));", "program.runtime_error"},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(failure_code(c, text), code) << text;
}

TEST(ProgramCompiler, FailureTextListsEveryDiagnostic) {
  // With no diagnostics the text is just the heading. Each diagnostic adds a line of the form
  // "code location: message".
  ProgramCompileError none({});
  EXPECT_STREQ(none.what(), "Program compilation failed");
  ProgramCompileError two({{"a.b", "s:1:1", "first", nullptr}, {"c", "s:$.x", "second", nullptr}});
  EXPECT_STREQ(two.what(), "Program compilation failed\na.b s:1:1: first\nc s:$.x: second");
}

}  // namespace
}  // namespace tarnel::program
