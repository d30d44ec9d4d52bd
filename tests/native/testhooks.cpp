// Test-only extension: triggers engine paths that have no natural trigger
// from Python. Built beside the package, never shipped in it.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "osk/transport/options.hpp"
#include "tarnel/context/errors.hpp"

namespace py = pybind11;

namespace {

// An error category whose name is whatever the test asks for, bytes included.
class named_category : public std::error_category {
 public:
  explicit named_category(std::string name) : name_(std::move(name)) {}
  const char* name() const noexcept override { return name_.c_str(); }
  std::string message(int) const override { return {}; }

 private:
  std::string name_;
};

// std::system_error appends the category's message to its text; the tests
// need the text to be exactly what they pass.
class exact_system_error : public std::system_error {
 public:
  exact_system_error(std::error_code code, std::string text) : std::system_error(code), text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

}  // namespace

void register_portable_hooks(py::module_& m);
void register_provider_hooks(py::module_& m);
void register_decoder_hooks(py::module_& m);
void register_tool_hooks(py::module_& m);
void register_artifact_hooks(py::module_& m);
void register_receipt_store_hooks(py::module_& m);
void register_hook_hooks(py::module_& m);
void register_context_store_hooks(py::module_& m);
void register_program_hooks(py::module_& m);

PYBIND11_MODULE(_tarnel_testhooks, m) {
  m.def("raise_system_error", [](py::bytes category, int code, py::bytes message) {
    // Categories must outlive the exception; tests make only a handful.
    auto* cat = new named_category(std::string(category));
    throw exact_system_error(std::error_code(code, *cat), std::string(message));
  });
  m.def("raise_generic_system_error", [](int code, py::bytes message) {
    throw std::system_error(std::error_code(code, std::generic_category()), std::string(message));
  });
  m.def("raise_runtime_error", [](std::string message) { throw std::runtime_error(message); });
  // None raises the block without any message text.
  m.def("raise_context_budget_blocked", [](std::optional<std::string> message) {
    if (message) throw tarnel::ContextBudgetBlocked(*message);
    throw tarnel::ContextBudgetBlocked();
  });
  // Calls a transport's resolver the way the transport does: on a thread of
  // its own, with the interpreter lock released, and drops its copy there.
  m.def("resolve_on_engine_thread", [](const osk::transport::TransportOptions& options, std::string name) {
    auto resolve = options.resolve;
    std::vector<std::string> result;
    std::exception_ptr error;
    {
      py::gil_scoped_release unlocked;
      std::thread worker([&, resolve = std::move(resolve)]() mutable {
        try {
          result = resolve(name);
        } catch (...) {
          error = std::current_exception();
        }
        resolve = nullptr;
      });
      worker.join();
    }
    if (error) std::rethrow_exception(error);
    return result;
  });
  register_portable_hooks(m);
  register_provider_hooks(m);
  register_decoder_hooks(m);
  register_tool_hooks(m);
  register_artifact_hooks(m);
  register_receipt_store_hooks(m);
  register_hook_hooks(m);
  register_context_store_hooks(m);
  register_program_hooks(m);
}
