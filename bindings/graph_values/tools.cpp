// Python tools in the engine: PyToolOwner runs a Python tool object (inline,
// or on the process-wide tool pool for AsyncTool instances); SharedToolRef
// lets a ToolSet own a share of a native tool.
// g++ 12 misreports asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bindings/common/prelude.hpp"
#include "bindings/common/python_result.hpp"
#include "bindings/graph_values/tools.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdlib>
#include <optional>

#include "tarnel/cancel/cancel_token.hpp"
#include "tarnel/support/anchored_wait.hpp"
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

// The tool's name for an error text; its class name when get_name fails.
// Requires the interpreter lock.
std::string tool_label(const py::object& tool) {
  try {
    return cast_python_result<std::string>(call_python_method(tool, "get_name"), "get_name()");
  } catch (py::error_already_set&) {
  } catch (py::cast_error&) {
  }
  return Py_TYPE(tool.ptr())->tp_name;
}

// Why a result of execute is not the tool's text, for the model (which reads
// it as the failed call's message) and the tool's developer: the tool, what
// it returned and the fix. Requires the interpreter lock.
std::string not_text(const py::object& tool, const py::object& result) {
  const char* hint = PyCoro_CheckExact(result.ptr())
                         ? "execute is an async def, and no event loop awaits it; write it as a plain def "
                           "(an AsyncTool already runs it on a tool thread)"
                         : "execute must return the text the model reads (json.dumps structured results)";
  return wrong_result_text(result, result, "tool '" + tool_label(tool) + "'", "str", hint);
}

// Requires the interpreter lock. str, bytes and bytearray are the tool's
// text; anything else fails the call with the binding library's cast error,
// its text naming the tool.
std::string call_execute(const py::object& tool, const json& arguments) {
  py::object args = json_to_py(arguments);
  py::object result = call_python_method(tool, "execute", {args});
  if (PyUnicode_Check(result.ptr()) || PyBytes_Check(result.ptr()) || PyByteArray_Check(result.ptr()))
    return result.cast<std::string>();
  throw py::cast_error(not_text(tool, result));
}

// Runs execute on a pool thread; the awaiting coroutine resumes on its own
// executor. The job holds its own share of the tool, its own arguments and
// the handoff, never the coroutine or its executor, so a caller's context
// gone before the call ends is never touched. A call whose run was
// cancelled while it waited for a thread never starts; one already running
// is abandoned: the run's cancel ends the wait at once with RunCancelled,
// and the execute still running on its thread finishes there, its result
// dropped (Python code cannot be stopped from outside).
asio::awaitable<std::string> run_on_pool(tarnel::support::WorkerPool& pool, py_holder tool, json arguments,
                                         std::shared_ptr<tarnel::CancelToken> token) {
  auto handoff = std::make_shared<tarnel::support::Handoff<std::string>>();
  asio::post(pool.executor(), [tool = std::move(tool), arguments = std::move(arguments), token, handoff]() mutable {
    std::exception_ptr error;
    std::string out;
    try {
      if (token) token->throw_if_cancelled("before tool execution");
      callback_gil gil;
      out = call_execute(*tool, arguments);
    } catch (...) {
      // Errors only: a thread the exiting interpreter ends is parked
      // inside its call into Python and never unwinds to here.
      error = std::current_exception();
    }
    handoff->deliver(error, std::move(out));
  });
  tarnel::CancelToken::callback_id abandon = 0;
  if (token)
    abandon = token->on_cancel([handoff] { handoff->deliver(std::make_exception_ptr(tarnel::RunCancelled())); });
  // Built before it is awaited: g++ 12 may destroy the temporaries of a
  // full-expression holding co_await twice.
  auto wait = handoff->wait();
  std::exception_ptr failure;
  std::string out;
  try {
    out = co_await std::move(wait);
  } catch (...) {
    failure = std::current_exception();
  }
  if (abandon) token->remove_callback(abandon);
  if (failure) std::rethrow_exception(failure);
  co_return out;
}

// A Python object acting as an engine tool: get_definition(), execute(args)
// and get_name(), each called under the interpreter lock. Called with the
// run's context, a call of a cancelled run does not start.
class PyToolOwner final : public tarnel::Tool, public tarnel::ContextualAsyncTool {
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
    return cast_python_result<tarnel::ChatTool>(call_python_method(*tool_, "get_definition"), "get_definition()");
  }

  std::string execute(const json& arguments) override {
    callback_gil gil;
    return call_python_execute(arguments);
  }

  std::string get_name() const override {
    callback_gil gil;
    return cast_python_result<std::string>(call_python_method(*tool_, "get_name"), "get_name()");
  }

  std::string origin() const override {
    callback_gil gil;
    const py::handle type = py::type::handle_of(*tool_);
    return "Python tool " + py::str(type.attr("__module__")).cast<std::string>() + "." +
           py::str(type.attr("__qualname__")).cast<std::string>();
  }

  asio::awaitable<std::string> execute_async(json arguments) override {
    co_return co_await run(std::move(arguments), nullptr);
  }

  asio::awaitable<std::string> execute_contextual(json arguments, tarnel::ToolExecutionContext context) override {
    co_return co_await run(std::move(arguments), std::move(context.cancel_token));
  }

  // Requires the interpreter lock.
  std::string call_python_execute(const json& arguments) const { return call_execute(*tool_, arguments); }

 private:
  asio::awaitable<std::string> run(json arguments, std::shared_ptr<tarnel::CancelToken> token) {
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
    co_return co_await run_on_pool(pool, tool_, std::move(arguments), std::move(token));
  }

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
  std::string origin() const override { return tool_->origin(); }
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

py::list checked_tool_list(py::handle tools) {
  py::list out;
  if (tools.is_none()) return out;
  const py::handle native = py::type::of<tarnel::Tool>();
  for (py::handle item : py::iter(tools)) {
    const bool python_tool = py::hasattr(item, "get_name") && py::hasattr(item, "get_definition") &&
                             py::hasattr(item, "execute") && !PyType_Check(item.ptr());
    if (!py::isinstance(item, native) && !python_tool)
      throw py::type_error("NodeContext._pytools item " + std::to_string(py::len(out)) + " is " +
                           py::repr(item).cast<std::string>() + " of type " + type_text(item) +
                           ", not a tool; the list takes tarnel_engine.Tool (or AsyncTool) instances and native "
                           "tools such as MCP tools: subclass tarnel_engine.Tool and call the function from its "
                           "execute(arguments)");
    out.append(item);
  }
  return out;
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
