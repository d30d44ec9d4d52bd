// Sub-registrations of the graph engine area, called by init_graph at their
// places in the area's registration order.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

namespace tarnel::graph {
class GraphEngine;
}

namespace tarnel::pybind {

namespace py = pybind11;

// export_schema: right after the node execution error translator.
void register_export_schema(py::module_& m);

// _safe_set_future_result and _safe_set_future_exception: right after
// export_schema.
void register_future_setters(py::module_& m);

// CheckpointPhase, Checkpoint, PendingWrite, CheckpointStore,
// InMemoryCheckpointStore, PostgresCheckpointStore, SqliteCheckpointStore:
// after RunResult, before ToolConcurrency.
void register_checkpoints(py::module_& m);

// The Python class of the compiled engine (shared holder, instance dict).
using GraphEngineClass = py::class_<tarnel::graph::GraphEngine, std::shared_ptr<tarnel::graph::GraphEngine>>;

// GraphEngine members, each added at its place in the class's member order:
// set_store and get_store (after run)...
void def_engine_store_methods(GraphEngineClass& cls);
// ...get_state, get_state_history, update_state and fork (after run_stream)...
void def_engine_state_methods(GraphEngineClass& cls);
// ...set_node_cache_enabled, clear_node_cache, set_node_cache_max_entries and
// node_cache_stats (after set_node_retry_policy)...
void def_engine_cache_methods(GraphEngineClass& cls);
// ...set_checkpoint_store (after node_cache_stats)...
void def_engine_set_checkpoint_store(GraphEngineClass& cls);
// ...and run_async, run_stream_async and resume_async (last, before name).
void def_engine_async_methods(GraphEngineClass& cls);

// GraphRegistry, _python_reducers, _python_conditions,
// _register_python_reducer_internal, _register_python_condition_internal,
// ReducerRegistry, ConditionRegistry: after GraphEngine, at the end.
void register_registries(py::module_& m);

}  // namespace tarnel::pybind
