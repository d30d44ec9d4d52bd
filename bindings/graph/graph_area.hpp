// Sub-registrations of the graph engine area, called by init_graph at their
// places in the area's registration order.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel::pybind {

namespace py = pybind11;

// CheckpointPhase, Checkpoint, PendingWrite, CheckpointStore,
// InMemoryCheckpointStore, PostgresCheckpointStore, SqliteCheckpointStore:
// after RunResult, before ToolConcurrency.
void register_checkpoints(py::module_& m);

}  // namespace tarnel::pybind
