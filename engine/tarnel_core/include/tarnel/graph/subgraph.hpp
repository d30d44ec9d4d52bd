// The built-in `subgraph` node: runs a child graph as a nested run.
#pragma once

#include "tarnel/graph/registry.hpp"

namespace tarnel::graph {

// Creates subgraph nodes from {"graph", "inputs"?, "outputs"?}. The child
// is compiled against `registry` (the process-wide registries when null):
// the compilation of the parent passes its own, so a child names what its
// parent may. `registry` is used only while a node is created. The child
// runs under thread "<parent thread>::<node>" in the parent's checkpoint
// store ("<parent thread>::<node>#<task index>" for a Send's task); its
// interrupts interrupt the parent at this node and a resume of the parent
// resumes the child from the child checkpoint the parent's interrupt
// checkpoint recorded (NodeInput::child_at), on any branch or fork of it. A child an edge routed to replaces the outputs it
// changed; a Send's child hands back the writes its nodes made, through the
// parent's reducers, as many tasks of one step may write the same channels.
NodeCreator subgraph_node_creator(const GraphRegistry* registry = nullptr);

}  // namespace tarnel::graph
