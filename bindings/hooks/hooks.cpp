// The hook vocabulary: the enums, predicates, input mappers and definitions.
#include "bindings/common/prelude.hpp"
#include "bindings/common/strict_sequence.hpp"
#include "bindings/common/records.hpp"
#include "bindings/hooks/hooks_area.hpp"

#include "tarnel/hooks/definition.hpp"

namespace tarnel::pybind {

namespace {

// Exposes each hook enumeration under its C++ type name, with every Python member spelled exactly
// like its C++ enumerator. The record classes registered after this function convert their kind,
// phase and similar properties through these types.
void register_enums(py::module_& m) {
  // The hook enumerations carry no docstring, not even the member list.
  py::options options;
  // py::options restores the earlier setting when it goes out of scope at the end of this
  // function. Only the enums registered here lose their member docstrings; enums registered by
  // other areas keep theirs.
  options.disable_enum_members_docstring();
  py::enum_<tarnel::HookPhase>(m, "HookPhase")
      .value("MessageAdmitted", tarnel::HookPhase::MessageAdmitted)
      .value("BeforeProviderRequest", tarnel::HookPhase::BeforeProviderRequest)
      .value("AfterProviderResponse", tarnel::HookPhase::AfterProviderResponse)
      .value("BeforeToolExecution", tarnel::HookPhase::BeforeToolExecution)
      .value("AfterToolExecution", tarnel::HookPhase::AfterToolExecution)
      .value("CheckpointPublished", tarnel::HookPhase::CheckpointPublished)
      .value("BeforeTerminalPublication", tarnel::HookPhase::BeforeTerminalPublication)
      .value("RunFailed", tarnel::HookPhase::RunFailed)
      .value("RunCancelled", tarnel::HookPhase::RunCancelled);
  py::enum_<tarnel::HookDelivery>(m, "HookDelivery")
      .value("BlockingMandatory", tarnel::HookDelivery::BlockingMandatory)
      .value("DurableObservational", tarnel::HookDelivery::DurableObservational);
  py::enum_<tarnel::HookFailureMode>(m, "HookFailureMode")
      .value("FailClosed", tarnel::HookFailureMode::FailClosed)
      .value("Continue", tarnel::HookFailureMode::Continue);
  py::enum_<tarnel::HookIdempotency>(m, "HookIdempotency")
      .value("Idempotent", tarnel::HookIdempotency::Idempotent)
      .value("NonIdempotent", tarnel::HookIdempotency::NonIdempotent);
  py::enum_<tarnel::HookPredicateKind>(m, "HookPredicateKind")
      .value("True", tarnel::HookPredicateKind::True)
      .value("All", tarnel::HookPredicateKind::All)
      .value("Any", tarnel::HookPredicateKind::Any)
      .value("Not", tarnel::HookPredicateKind::Not)
      .value("Equals", tarnel::HookPredicateKind::Equals)
      .value("Exists", tarnel::HookPredicateKind::Exists);
  // The values HookPredicate.field accepts.
  py::enum_<tarnel::RuntimeEventField>(m, "RuntimeEventField")
      .value("Type", tarnel::RuntimeEventField::Type)
      .value("OwnerScope", tarnel::RuntimeEventField::OwnerScope)
      .value("RunId", tarnel::RuntimeEventField::RunId)
      .value("DataPointer", tarnel::RuntimeEventField::DataPointer);
  py::enum_<tarnel::HookInputMapperKind>(m, "HookInputMapperKind")
      .value("JsonPointer", tarnel::HookInputMapperKind::JsonPointer)
      .value("Template", tarnel::HookInputMapperKind::Template)
      .value("HostMapper", tarnel::HookInputMapperKind::HostMapper);
  py::enum_<tarnel::ToolEffectClass>(m, "ToolEffectClass")
      .value("Unknown", tarnel::ToolEffectClass::Unknown)
      .value("ReadOnly", tarnel::ToolEffectClass::ReadOnly)
      .value("ExternalRead", tarnel::ToolEffectClass::ExternalRead)
      .value("WorkspaceWrite", tarnel::ToolEffectClass::WorkspaceWrite)
      .value("ExternalWrite", tarnel::ToolEffectClass::ExternalWrite);
}

// A record member read as a view: changes through it reach the owner, and
// the view keeps the owner alive.
template <class R, class M>
void def_record_view(record_class<R>& cl, const char* name, M R::*field) {
  // The getter returns a reference with reference_internal, so the Python object points into r and
  // keeps r alive. The setter copy-assigns v into the field, so changing the assigned Python
  // object afterwards does not reach the owner.
  cl.def_property(
      name,
      py::cpp_function([field](R& r) -> M& { return r.*field; }, py::return_value_policy::reference_internal),
      py::cpp_function([field](R& r, const M& v) { r.*field = v; }));
}

// Predicates nest: children holds further HookPredicate values, so one record can describe a whole
// tree of conditions.
void register_predicate(py::module_& m) {
  using P = tarnel::HookPredicate;
  record_class<P> cl(m, "HookPredicate");
  cl.def(py::init<>());
  cl.def_property("kind", enum_getter(&P::kind), enum_setter(&P::kind));
  cl.def_property("field", enum_getter(&P::field), enum_setter(&P::field));
  def_string(cl, "pointer", &P::pointer);
  def_json(cl, "value", &P::value);
  // The getter returns a copy of the vector, so p.children.append(q) leaves p unchanged. Assign a
  // whole sequence instead, as in p.children = [*p.children, q]. The setter takes a Sequence<P>
  // and moves its items in.
  cl.def_property("children", [](const P& p) { return p.children; },
                  [](P& p, Sequence<P> children) { p.children = std::move(children.items); });
}

// All three payload fields are plain read/write properties; nothing in this binding ties them to
// kind.
void register_mapper(py::module_& m) {
  using M = tarnel::HookInputMapper;
  record_class<M> cl(m, "HookInputMapper");
  cl.def(py::init<>());
  cl.def_property("kind", enum_getter(&M::kind), enum_setter(&M::kind));
  def_string(cl, "json_pointer", &M::json_pointer);
  def_json(cl, "value_template", &M::value_template);
  def_string(cl, "host_mapper_id", &M::host_mapper_id);
}

// A mutable record that HookDefinition.create takes as its input.
void register_definition_data(py::module_& m) {
  using D = tarnel::HookDefinitionData;
  record_class<D> cl(m, "HookDefinitionData");
  cl.def(py::init<>());
  def_string(cl, "definition_id", &D::definition_id);
  // A plain read/write value copy.
  cl.def_readwrite("priority", &D::priority);
  cl.def_property("phase", enum_getter(&D::phase), enum_setter(&D::phase));
  cl.def_property("delivery", enum_getter(&D::delivery), enum_setter(&D::delivery));
  cl.def_property("failure_mode", enum_getter(&D::failure_mode), enum_setter(&D::failure_mode));
  cl.def_property("idempotency", enum_getter(&D::idempotency), enum_setter(&D::idempotency));
  cl.def_property("effect", enum_getter(&D::effect), enum_setter(&D::effect));
  def_string(cl, "target_id", &D::target_id);
  // Same copy semantics as HookPredicate.children: reading gives a copy and writing replaces the
  // whole set with the items of the Set<std::string>.
  cl.def_property("required_capabilities", [](const D& d) { return d.required_capabilities; },
                  [](D& d, Set<std::string> caps) { d.required_capabilities = std::move(caps.items); });
  // Unlike children and required_capabilities, these two are views. d.predicate.kind = ... edits d
  // in place, and the view keeps d alive.
  def_record_view(cl, "predicate", &D::predicate);
  def_record_view(cl, "input_mapper", &D::input_mapper);
}

// No constructor is bound here, so Python obtains a HookDefinition only from create or parse.
void register_definition(py::module_& m) {
  using H = tarnel::HookDefinition;
  record_class<H> cl(m, "HookDefinition");
  // Takes the data by const reference; the result, and how a rejected definition is reported, are
  // decided by H::create.
  cl.def_static("create", [](const tarnel::HookDefinitionData& data) { return H::create(data); });
  cl.def_static("parse", [](const std::string& text) { return H::parse(text); });
  cl.def_property_readonly("id", [](const H& h) { return h.id(); });
  // A view into h rather than a copy: changes made through the returned data alter this definition
  // in place, and h stays alive while the view exists.
  cl.def_property_readonly(
      "data", py::cpp_function([](H& h) -> tarnel::HookDefinitionData& { return h.data(); },
                               py::return_value_policy::reference_internal));
  cl.def("serialize_canonical", &H::serialize_canonical);
}

}  // namespace

// Nested types come before the types that hold them: enums first, then predicate and mapper, then
// the data that embeds both, then the definition that wraps the data.
void register_hook_definitions(py::module_& m) {
  register_enums(m);
  register_predicate(m);
  register_mapper(m);
  register_definition_data(m);
  register_definition(m);
}

// The runtime bindings register after the definitions, so they can name every type registered
// above.
void init_hooks(py::module_& m) {
  register_hook_definitions(m);
  register_hook_runtime(m);
}

}  // namespace tarnel::pybind
