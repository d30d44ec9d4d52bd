// The asyncio bridge: awaitable graph runs.
//
// Every awaitable run of the process is a coroutine on one worker thread (an
// asio io_context made on first use). Outcomes and streamed events travel
// back to the caller's asyncio loop only through loop.call_soon_threadsafe,
// so futures and callbacks are touched on their own loop's thread alone.
// g++ 12 misreports asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bindings/common/prelude.hpp"
#include "bindings/graph/engine_area.hpp"
#include "bindings/graph/graph_area.hpp"
#include "bindings/common/node_threads.hpp"

#include <asio/co_spawn.hpp>

#include "tarnel/cancel/cancel_token.hpp"
#include "tarnel/graph/engine.hpp"
#include "tarnel/support/shutdown.hpp"
#include "tarnel/support/worker_pool.hpp"

namespace tarnel::pybind {

namespace {

using tarnel::CancelToken;
using tarnel::graph::GraphEngine;
using tarnel::graph::GraphEvent;
using tarnel::graph::GraphEventSink;
using tarnel::graph::RunConfig;
using tarnel::graph::RunMetadata;
using tarnel::graph::RunResult;

// The worker thread. It is stopped and joined at interpreter exit and never
// destroyed: a run abandoned there keeps its frame, so no engine or Python
// destructor runs after the interpreter is gone. A handler that throws does
// not take the other runs down: the thread keeps serving.
tarnel::support::WorkerPool::executor_type binding_executor() {
  static tarnel::support::WorkerPool& worker = tarnel::support::WorkerPool::for_process(1, &mark_awaitable_driver);
  return worker.executor();
}

// The module's two setters, taken at registration: the completion never
// looks the module up by name, which fails when it was loaded under another
// one and would leave the future pending forever. Leaked with the module.
struct FutureSetters {
  py::object set_result;
  py::object set_exception;
};
FutureSetters* g_setters = nullptr;

bool loop_closed(const py_holder& loop) { return call_python_method(*loop, "is_closed").cast<bool>(); }

// Runs on the worker thread when a run's coroutine ends.
void post_future_completion(const py_holder& future, const py_holder& loop, std::exception_ptr& error,
                            RunResult& result) noexcept {
  try {
    callback_gil gil;
    try {
      if (!loop_closed(loop)) {
        py::object setter, value;
        if (error) {
          value = exception_object(error);
          setter = g_setters->set_exception;
        } else {
          value = run_result_object(std::make_shared<RunResult>(std::move(result)));
          setter = g_setters->set_result;
        }
        call_python_method(*loop, "call_soon_threadsafe", {setter, *future, value});
      }
    } catch (py::error_already_set&) {
      // Nothing to report to: the run's outcome is dropped.
    } catch (py::cast_error&) {
    }
    // The exception may own Python objects: drop it under the lock.
    error = nullptr;
  } catch (...) {
    // The interpreter is going away: leak the exception rather than free
    // Python objects without a usable lock.
    if (error) new std::exception_ptr(std::move(error));
  }
}

// The done-callback of a run's future: cancelling the future cancels the run.
py::cpp_function cancel_on_future_cancelled(std::shared_ptr<CancelToken> token) {
  return py::cpp_function([token = std::move(token)](py::object future) {
    try {
      if (future.attr("cancelled")().cast<bool>()) token->cancel();
    } catch (py::error_already_set&) {
    } catch (py::cast_error&) {
    }
  });
}

// The event sink of a streamed run: each event, copied, is posted to the
// caller's loop; anything that goes wrong drops the event, never the run.
GraphEventSink hop_event_to_loop(py_holder callback, py_holder loop) {
  return [callback = std::move(callback), loop = std::move(loop)](const GraphEvent& event) {
    try {
      callback_gil gil;
      try {
        if (loop_closed(loop)) return;
        py::object copy = py::cast(event, py::return_value_policy::copy);
        call_python_method(*loop, "call_soon_threadsafe", {*callback, copy});
      } catch (py::error_already_set&) {
      } catch (py::cast_error&) {
      }
    } catch (const tarnel::support::InterpreterShutdown&) {
    }
  };
}

// What every awaitable call starts with: the engine, a holder of the Python
// engine object (its tools, context and stores stay alive for the run), and a
// new future on the caller's running loop.
struct AwaitableCall {
  std::shared_ptr<GraphEngine> engine;
  py_holder self;
  py_holder future;
  py_holder loop;
};

AwaitableCall begin_call(const py::object& self) {
  AwaitableCall call;
  call.engine = self.cast<std::shared_ptr<GraphEngine>>();
  call.self = hold_py(self);
  py::object loop = py::module_::import("asyncio").attr("get_running_loop")();
  if (inside_awaitable_run())
    throw std::runtime_error(
        "an awaitable run cannot be started from a node of an awaitable run (it would wait for itself); use run()");
  call.future = hold_py(loop.attr("create_future")());
  call.loop = hold_py(loop);
  return call;
}

// Copies the caller's configuration with a cancel token (a new one when it
// has none) and ties the token to the future.
std::shared_ptr<RunConfig> cancellable_config(const RunConfig& config, const py_holder& future) {
  auto copy = std::make_shared<RunConfig>(config);
  if (!copy->cancel_token) copy->cancel_token = std::make_shared<CancelToken>();
  (*future).attr("add_done_callback")(cancel_on_future_cancelled(copy->cancel_token));
  return copy;
}

// Spawns the run on the worker; `keep` (the call's other shared state) lives
// until the outcome has been handed off.
template <class Keep>
py::object spawn(asio::awaitable<RunResult> run, AwaitableCall call, Keep keep) {
  py::object future = *call.future;
  asio::co_spawn(binding_executor(), std::move(run),
                 [call = std::move(call), keep = std::move(keep)](std::exception_ptr error, RunResult result) mutable {
                   post_future_completion(call.future, call.loop, error, result);
                 });
  return future;
}

constexpr const char* kRunAsyncDoc =
    "Awaitable peer of run(). Use under an asyncio loop:\n\n"
    "    async def main():\n"
    "        result = await engine.run_async(cfg)\n"
    "        print(result.output)\n"
    "    asyncio.run(main())\n\n"
    "Several concurrent run_async() calls overlap on the binding's internal asio worker; combine them with "
    "asyncio.gather to fan out across thread_ids.\n\n"
    "Cancelling the returned future (fut.cancel(), cancelling the asyncio task, or a web framework's "
    "request-disconnect handling) propagates through the engine's super-step loop into in-flight LLM HTTP requests "
    "via asio cancellation, so a cancelled run stops spending LLM tokens without waiting for the upstream call to "
    "finish.";
constexpr const char* kRunStreamAsyncDoc =
    "Awaitable peer of run_stream(). `callback(GraphEvent)` is invoked for each GraphEvent admitted by "
    "config.stream_mode. Events are hopped onto the asyncio loop, so the callback runs on the user's Python thread, "
    "not on the engine worker.\n\n"
    "Cancelling the returned future propagates into in-flight LLM HTTP requests via asio cancellation, so a "
    "cancelled stream stops billable token generation.";
constexpr const char* kResumeAsyncDoc =
    "Awaitable peer of resume(). Restart an interrupted run from the most recent checkpoint, optionally injecting a "
    "value (typically the human's response in HITL flows).";

}  // namespace

void register_future_setters(py::module_& m) {
  m.def(
      "_safe_set_future_result",
      [](py::object future, py::object value) {
        if (!future.attr("done")().cast<bool>()) future.attr("set_result")(value);
      },
      py::arg("future"), py::arg("value"),
      "Internal: cancel-safe peer of Future.set_result. No-op when the future is already done/cancelled (raised "
      "InvalidStateError pre-fix).");
  m.def(
      "_safe_set_future_exception",
      [](py::object future, py::object exception) {
        if (!future.attr("done")().cast<bool>()) future.attr("set_exception")(exception);
      },
      py::arg("future"), py::arg("exception"),
      "Internal: cancel-safe peer of Future.set_exception. No-op when the future is already done/cancelled.");
  if (!g_setters)
    g_setters = new FutureSetters{m.attr("_safe_set_future_result"), m.attr("_safe_set_future_exception")};
}

void def_engine_async_methods(GraphEngineClass& cls) {
  cls.def(
      "run_async",
      [](py::object self, const RunConfig& config) {
        AwaitableCall call = begin_call(self);
        auto shared_config = cancellable_config(config, call.future);
        auto run = call.engine->run_async(*shared_config, RunMetadata{}, nullptr);
        return spawn(std::move(run), std::move(call), shared_config);
      },
      py::arg("config"), kRunAsyncDoc);

  cls.def(
      "run_stream_async",
      [](py::object self, const RunConfig& config, py::function callback) {
        AwaitableCall call = begin_call(self);
        auto shared_config = cancellable_config(config, call.future);
        GraphEventSink sink = hop_event_to_loop(hold_py(callback), call.loop);
        auto run = call.engine->run_async(*shared_config, RunMetadata{}, std::move(sink));
        return spawn(std::move(run), std::move(call), shared_config);
      },
      py::arg("config"), py::arg("callback"), kRunStreamAsyncDoc);

  // No cancel token: cancelling a resume's future leaves the resumed run to
  // finish, and its outcome is dropped.
  cls.def(
      "resume_async",
      [](py::object self, std::string thread_id, py::object resume_value) {
        AwaitableCall call = begin_call(self);
        RunConfig config;
        config.thread_id = std::move(thread_id);
        tarnel::json value = resume_value.is_none() ? tarnel::json() : py_to_json(resume_value);
        auto run = call.engine->resume_async(std::move(config), std::string(), std::move(value), nullptr, RunMetadata{});
        return spawn(std::move(run), std::move(call), nullptr);
      },
      py::arg("thread_id"), py::arg("resume_value") = py::none(), kResumeAsyncDoc);
}

}  // namespace tarnel::pybind
