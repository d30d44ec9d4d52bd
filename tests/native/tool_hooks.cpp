// Native tools for the tests of SharedToolRef: a plain tool that counts its
// calls and can cancel a run's token while it runs.
#include <pybind11/pybind11.h>

#include <atomic>
#include <memory>
#include <string>

#include "tarnel/graph/cancel.hpp"
#include "tarnel/tools/tool.hpp"

namespace py = pybind11;

namespace {

class CountingTool final : public tarnel::Tool {
 public:
  CountingTool(std::string name, std::shared_ptr<tarnel::graph::CancelToken> cancel_during)
      : name_(std::move(name)), cancel_during_(std::move(cancel_during)) {}

  tarnel::ChatTool get_definition() const override { return tarnel::ChatTool{name_, "counts its calls", nullptr}; }
  std::string execute(const tarnel::json& arguments) override {
    ++calls_;
    if (cancel_during_) cancel_during_->cancel();
    return "native:" + arguments.dump();
  }
  std::string get_name() const override { return name_; }

  int calls() const { return calls_.load(); }

 private:
  std::string name_;
  std::shared_ptr<tarnel::graph::CancelToken> cancel_during_;
  std::atomic<int> calls_{0};
};

}  // namespace

void register_tool_hooks(py::module_& m) {
  // Returns the tool (as a native Tool) and a function giving its call count.
  m.def(
      "counting_tool",
      [](std::string name, std::shared_ptr<tarnel::graph::CancelToken> cancel_during) {
        auto tool = std::make_shared<CountingTool>(std::move(name), std::move(cancel_during));
        std::shared_ptr<tarnel::Tool> base = tool;
        py::cpp_function calls([tool] { return tool->calls(); });
        return py::make_tuple(base, calls);
      },
      py::arg("name"), py::arg("cancel_during") = nullptr);
}
