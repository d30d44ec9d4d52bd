// Turn assembly: the requirements record and the assembler, which hands back
// a single-use prepared request and the receipt describing it.
#include "bindings/common/prelude.hpp"
#include "bindings/common/strict_sequence.hpp"
#include "bindings/context_runtime/context_area.hpp"
#include "bindings/provider/provider_holders.hpp"

#include "tarnel/context/turn_assembler.hpp"

namespace tarnel::pybind {

// Each id list reads as a new list and is replaced whole from any sequence other than str or
// bytes. Appending to a list that was read therefore leaves the record unchanged.
void register_context_requirements(py::module_& m) {
  using Requirements = tarnel::RuntimeContextRequirements;
  py::class_<Requirements>(m, "RuntimeContextRequirements")
      .def(py::init<>())
      .def_property("required_artifact_ids", sequence_getter(&Requirements::required_artifact_ids), sequence_setter(&Requirements::required_artifact_ids))
      .def_property("required_skill_artifact_ids", sequence_getter(&Requirements::required_skill_artifact_ids), sequence_setter(&Requirements::required_skill_artifact_ids));
}

// There are two constructors. One takes optional static skill ids (default empty) and a token
// limit (default 0). The other takes a token limit and a requirements record, with no defaults.
void register_turn_assembler(py::module_& m) {
  using Assembler = tarnel::RuntimeTurnAssembler;
  using tarnel::ContextStore;
  // The engine assembler only refers to its store: the Python assembler
  // keeps the Python store object alive instead.
  py::class_<Assembler>(m, "RuntimeTurnAssembler")
      .def(py::init([](const ContextStore& store, Sequence<std::string> skills, std::uint64_t max_input_tokens) {
             // The skill ids are moved out of the checked sequence into the engine assembler. The
             // factory returns a unique pointer, matching the class's default holder.
             return std::make_unique<Assembler>(store, std::move(skills.items), max_input_tokens);
           }),
           py::arg("store"), py::arg("static_required_skill_artifact_ids") = Sequence<std::string>{},
           py::arg("max_input_tokens") = 0, py::keep_alive<1, 2>())
      .def(py::init<const ContextStore&, std::uint64_t, tarnel::RuntimeContextRequirements>(), py::arg("store"),
           py::arg("max_input_tokens"), py::arg("requirements"), py::keep_alive<1, 2>())
      .def(
          "assemble",
          [](const Assembler& self, tarnel::Provider& provider, std::string owner_id,
             const tarnel::ContextEpoch& epoch, const tarnel::ProviderRequest& request) {
            // Nothing here releases the interpreter lock, so the engine's assembly runs with it
            // held. owner_id is moved in.
            tarnel::RuntimeTurn turn = self.assemble(provider, std::move(owner_id), epoch, request);
            // Python gets a (handle, receipt) tuple. The static helpers below read the handle
            // through get() and take it only as a single positional-only argument, while
            // dispatch_prepared consumes it.
            return py::make_tuple(PreparedHandle::create(std::move(turn.prepared)), turn.receipt);
          },
          py::arg("provider"), py::arg("owner_id"), py::arg("epoch"), py::arg("request"))
      .def_static(
          "estimate_input_tokens",
          [](const PreparedHandle& prepared) { return Assembler::estimate_input_tokens(prepared.get()); }, py::arg(),
          py::pos_only())
      .def_static(
          "normalized_request_digest",
          [](const PreparedHandle& prepared) { return Assembler::normalized_request_digest(prepared.get()); },
          py::arg(), py::pos_only());
}

}  // namespace tarnel::pybind
