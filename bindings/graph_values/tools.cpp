// Python tools in the engine: PyToolOwner runs a Python tool object (inline,
// or on the process-wide tool pool for AsyncTool instances); SharedToolRef
// lets a ToolSet own a share of a native tool.
// g++ 12 misreports asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bindings/common/prelude.hpp"
#include "bindings/graph_values/tools.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdlib>
#include <cxxabi.h>
#include <optional>

#include "tarnel/graph/cancel.hpp"
#include "tarnel/support/shutdown.hpp"
#include "tarnel/support/worker_pool.hpp"

namespace tarnel::pybind {

namespace {

// The threads of AsyncTool executions. Stopped at process exit by the
// shutdown registry; a thread still inside a tool then is left behind
// (detached) rather than waited for, and the pool is never destroyed.
tarnel::support::WorkerPool& tool_thread_pool() {
  static tarnel::support::WorkerPool& pool = tarnel::support::WorkerPool::for_process(tool_thread_count());
  return pool;
}

void throw_if_coroutine_cancelled(asio::cancellation_state state) {
  if (state.cancelled() != asio::cancellation_type::none) throw asio::system_error(asio::error::operation_aborted);
}

// Requires the interpreter lock.
std::string call_execute(const py::object& tool, const json& arguments) {
  return tool.attr("execute")(json_to_py(arguments)).cast<std::string>();
}

// Runs execute on a pool thread and completes on the awaiting coroutine's
// executor. The job holds its own share of the tool and its own arguments.
auto run_on_pool(tarnel::support::WorkerPool& pool, py_holder tool, json arguments) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::string)>(
      [&pool](auto handler, py_holder tool, json arguments) {
        auto ex = asio::get_associated_executor(handler);
        auto done = std::make_shared<decltype(handler)>(std::move(handler));
        asio::post(pool.executor(), [tool = std::move(tool), arguments = std::move(arguments), done, ex]() mutable {
          std::exception_ptr error;
          std::string out;
          try {
            callback_gil gil;
            out = call_execute(*tool, arguments);
          } catch (abi::__forced_unwind&) {
            throw;  // a thread ended by the dying interpreter
          } catch (...) {
            error = std::current_exception();
          }
          asio::post(ex, [done, error, out = std::move(out)]() mutable { std::move(*done)(error, std::move(out)); });
        });
      },
      asio::use_awaitable, std::move(tool), std::move(arguments));
}


// A Python object acting as an engine tool: get_definition(), execute(args)
// and get_name(), each called under the interpreter lock.
class PyToolOwner final : public tarnel::Tool {
 public:
  explicit PyToolOwner(py::object tool) : tool_(nullptr) {
    gil_acquire gil;
    tool_ = hold_py(tool);
    try {
      py::object cls = py::module_::import("tarnel_engine").attr("AsyncTool");
      is_async_ = py::isinstance(*tool_, cls);
    } catch (py::error_already_set&) {
      // Without the package the tool still works, inline.
    }
  }

  tarnel::ChatTool get_definition() const override {
    callback_gil gil;
    return (*tool_).attr("get_definition")().cast<tarnel::ChatTool>();
  }

  std::string execute(const json& arguments) override {
    callback_gil gil;
    return call_python_execute(arguments);
  }

  std::string get_name() const override {
    callback_gil gil;
    return (*tool_).attr("get_name")().cast<std::string>();
  }

  asio::awaitable<std::string> execute_async(json arguments) override {
    if (!is_async_) {
      std::string out;
      {
        callback_gil gil;
        out = call_python_execute(arguments);
      }
      co_return out;
    }
    throw_if_coroutine_cancelled(co_await asio::this_coro::cancellation_state);
    tarnel::support::WorkerPool& pool = tool_thread_pool();
    co_return co_await run_on_pool(pool, tool_, std::move(arguments));
  }

  // Requires the interpreter lock.
  std::string call_python_execute(const json& arguments) const { return call_execute(*tool_, arguments); }

 private:
  py_holder tool_;
  bool is_async_ = false;
};

// A share of a native tool, so a ToolSet can own it uniquely. Calls made
// with a context get cancellation checks around tools that take none.
class SharedToolRef final : public tarnel::Tool, public tarnel::ContextualAsyncTool {
 public:
  explicit SharedToolRef(std::shared_ptr<tarnel::Tool> tool) : tool_(std::move(tool)) {}

  tarnel::ChatTool get_definition() const override { return tool_->get_definition(); }
  std::string execute(const json& arguments) override { return tool_->execute(arguments); }
  std::string get_name() const override { return tool_->get_name(); }
  asio::awaitable<std::string> execute_async(json arguments) override {
    co_return co_await tool_->execute_async(std::move(arguments));
  }

  asio::awaitable<std::string> execute_contextual(json arguments, tarnel::ToolExecutionContext context) override {
    if (auto* inner = dynamic_cast<tarnel::ContextualAsyncTool*>(tool_.get()))
      co_return co_await inner->execute_contextual(std::move(arguments), std::move(context));
    if (context.cancel_token) context.cancel_token->throw_if_cancelled("before tool execution");
    throw_if_coroutine_cancelled(co_await asio::this_coro::cancellation_state);
    std::string out = co_await tool_->execute_async(std::move(arguments));
    if (context.cancel_token) context.cancel_token->throw_if_cancelled("after tool execution");
    co_return out;
  }

 private:
  std::shared_ptr<tarnel::Tool> tool_;
};

}  // namespace

std::size_t tool_thread_count() {
  static const std::size_t n = [] {
    const char* text = std::getenv("TARNEL_TOOL_THREADS");
    if (!text) return std::size_t{32};
    const long v = std::strtol(text, nullptr, 10);
    return v >= 1 && v <= 1024 ? static_cast<std::size_t>(v) : std::size_t{32};
  }();
  return n;
}

std::vector<std::unique_ptr<tarnel::Tool>> convert_python_tools(py::handle tools) {
  std::vector<std::unique_ptr<tarnel::Tool>> out;
  if (tools.is_none()) return out;
  const py::handle native = py::type::of<tarnel::Tool>();
  for (py::handle item : py::iter(tools)) {
    if (py::isinstance(item, native))
      out.push_back(std::make_unique<SharedToolRef>(item.cast<std::shared_ptr<tarnel::Tool>>()));
    else
      out.push_back(std::make_unique<PyToolOwner>(py::reinterpret_borrow<py::object>(item)));
  }
  return out;
}

}  // namespace tarnel::pybind
