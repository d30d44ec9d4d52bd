// Runs tests/support/mock_llm.py as a child process on loopback and talks to
// it over its stdin/stdout command channel.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "tarnel/json.hpp"

// Passed to posix_spawnp so the child inherits this process's environment.
extern char** environ;

namespace tarnel::testing {

// The interpreter is the TARNEL_TEST_PYTHON environment variable when it is set and non-empty,
// else the macro of the same name if it was defined at build time, else python3 looked up on PATH.
inline std::string test_python() {
  if (const char* p = std::getenv("TARNEL_TEST_PYTHON"); p && *p) return p;
#ifdef TARNEL_TEST_PYTHON
  return TARNEL_TEST_PYTHON;
#else
  return "python3";
#endif
}

// Constructing one blocks until the child prints a one-line JSON hello naming port, ca_file and
// host; at() throws if any of them is missing. Copying is deleted because the destructor closes
// the pipes and reaps the single pid.
class MockLlm {
 public:
  explicit MockLlm(bool tls = false, bool http2 = false) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child reads the read end of to_child as stdin and writes the write end of from_child as
    // stdout. Its copies of the parent's ends are closed, so closing in_ here delivers EOF to the
    // child.
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    posix_spawn_file_actions_addclose(&fa, to_child[1]);
    posix_spawn_file_actions_addclose(&fa, from_child[0]);
    std::string python = test_python();
    std::string script = std::string(TARNEL_SOURCE_DIR) + "/tests/support/mock_llm.py";
    std::string tls_flag = "--tls", h2_flag = "--http2";
    std::vector<char*> argv = {python.data(), script.data()};
    if (tls) argv.push_back(tls_flag.data());
    if (http2) argv.push_back(h2_flag.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, python.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops the child's ends so that a read on out_ sees EOF once the child exits,
    // instead of hanging.
    close(to_child[0]);
    close(from_child[1]);
    if (rc != 0) {
      close(to_child[1]);
      close(from_child[0]);
      throw std::runtime_error("could not start " + python);
    }
    in_ = fdopen(to_child[1], "w");
    out_ = fdopen(from_child[0], "r");
    auto hello = read_line();
    port = hello.at("port").get<int>();
    ca_file = hello.at("ca_file").get<std::string>();
    host = hello.at("host").get<std::string>();
  }

  ~MockLlm() {
    // Closing stdin comes before waitpid; reversed, waitpid would wait on a child still reading.
    if (in_) fclose(in_);  // the server exits when its stdin closes
    if (out_) fclose(out_);
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
  }

  MockLlm(const MockLlm&) = delete;
  MockLlm& operator=(const MockLlm&) = delete;

  std::string url(const std::string& path) const {
    return std::string(ca_file.empty() ? "http://" : "https://") + host + ":" + std::to_string(port) + path;
  }

  void script(const std::string& path, const json& responses) {
    command(json{{"cmd", "script"}, {"path", path}, {"responses", responses}});
  }

  json requests() { return command(json{{"cmd", "requests"}}).at("requests"); }

  int port = 0;
  std::string ca_file;
  std::string host;

 private:
  json command(const json& cmd) {
    std::string line = cmd.dump() + "\n";
    // The protocol is one JSON line per command, and the reply is the next line the child writes.
    if (fputs(line.c_str(), in_) < 0 || fflush(in_) != 0) throw std::runtime_error("mock server gone");
    return read_line();
  }

  json read_line() {
    std::string line;
    // Reads byte by byte until a newline or EOF. An immediate EOF gives an empty line, which is
    // reported as no answer.
    for (int c; (c = fgetc(out_)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
    if (line.empty()) throw std::runtime_error("mock server did not answer");
    return json::parse(line);
  }

  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

}  // namespace tarnel::testing
