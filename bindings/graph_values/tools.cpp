#include "bindings/common/prelude.hpp"
#include "bindings/graph_values/tools.hpp"

namespace tarnel::pybind {

namespace {

// An engine tool that shares a native tool held by Python (or by another
// engine object), so a ToolSet can own it uniquely.
class SharedToolRef : public tarnel::Tool {
 public:
  explicit SharedToolRef(std::shared_ptr<tarnel::Tool> tool) : tool_(std::move(tool)) {}

  tarnel::ChatTool get_definition() const override { return tool_->get_definition(); }
  std::string execute(const json& arguments) override { return tool_->execute(arguments); }
  std::string get_name() const override { return tool_->get_name(); }
  asio::awaitable<std::string> execute_async(json arguments) override {
    co_return co_await tool_->execute_async(std::move(arguments));
  }

 private:
  std::shared_ptr<tarnel::Tool> tool_;
};

}  // namespace

std::vector<std::unique_ptr<tarnel::Tool>> convert_python_tools(py::handle tools) {
  std::vector<std::unique_ptr<tarnel::Tool>> out;
  if (tools.is_none()) return out;
  const py::handle native = py::type::of<tarnel::Tool>();
  for (py::handle item : py::iter(tools)) {
    if (!py::isinstance(item, native)) {
      throw py::type_error("Python tools are not supported here yet: " + std::string(py::str(py::type::of(item))));
    }
    out.push_back(std::make_unique<SharedToolRef>(item.cast<std::shared_ptr<tarnel::Tool>>()));
  }
  return out;
}

}  // namespace tarnel::pybind
