// Parts, messages and artifacts of the `a2a` submodule.
#include "bindings/common/prelude.hpp"
#include "bindings/protocols/a2a_area.hpp"

#include "tarnel/a2a/records.hpp"
#include "tarnel/support/utf8.hpp"

namespace tarnel::pybind {
namespace {

namespace a2a = tarnel::a2a;

// The limit counts bytes, not characters. A text of exactly 40 bytes is shown whole, with no
// ellipsis.
constexpr std::size_t kPreview = 40;

// A cut inside a multi-byte character moves back to that character's
// start, so a valid text always gives a valid text form.
std::string preview(const std::string& text) {
  if (text.size() <= kPreview) return text;
  // A 50-byte text keeps at most its first 40 bytes, then has "..." appended, so a preview is at
  // most 43 bytes long.
  return std::string(tarnel::support::utf8_prefix(text, kPreview)) + "...";
}

// Only text parts show their content, in double quotes with no escaping; every other kind shows
// just its kind, as in "<a2a.Part kind=file>".
std::string part_repr(const a2a::Part& part) {
  std::string out = "<a2a.Part kind=" + part.kind;
  if (part.kind == "text") out += " text=\"" + preview(part.text) + "\"";
  return out + ">";
}

// Shown as a string: absent reads "", and "" makes it absent.
template <class R>
void def_shown_optional(py::class_<R>& cl, const char* name, std::optional<std::string> R::*field) {
  // Because absent reads as "", Python cannot tell an absent field from one holding an empty
  // string set on the C++ side.
  cl.def_property(name, [field](const R& r) { return (r.*field).value_or(std::string()); },
                  [field](R& r, std::string value) {
                    if (value.empty())
                      (r.*field).reset();
                    else
                      r.*field = std::move(value);
                  });
}

}  // namespace

// Part and Artifact have editable fields; file, data and metadata go through JSON conversion.
void register_a2a_messages(py::module_& sub) {
  py::class_<a2a::Part> part(sub, "Part", "Text, file or data fragment; media_type is a 1.0 field.");
  part.def(py::init<>());
  part.def_static("text_part", &a2a::Part::text_part, py::arg("text"));
  def_string(part, "kind", &a2a::Part::kind);
  def_string(part, "text", &a2a::Part::text);
  def_string(part, "media_type", &a2a::Part::media_type);
  def_json(part, "file", &a2a::Part::file);
  def_json(part, "data", &a2a::Part::data);
  def_json(part, "metadata", &a2a::Part::metadata);
  part.def("__repr__", &part_repr);

  py::class_<a2a::Message> message(sub, "Message", "Owned user-or-agent turn; assign detached parts to update it.");
  message.def(py::init<>());
  def_string(message, "message_id", &a2a::Message::message_id);
  // The role uses the enum helpers in both directions, so Python reads and assigns Role members
  // rather than strings.
  message.def_property("role", enum_getter(&a2a::Message::role), enum_setter(&a2a::Message::role));
  // Reading parts returns a fresh list of copies, so appending to it leaves the message unchanged;
  // assign a whole new list instead.
  def_copied(message, "parts", &a2a::Message::parts);
  // task_id and context_id follow the empty-string convention, so assigning "" clears them.
  def_shown_optional(message, "task_id", &a2a::Message::task_id);
  def_shown_optional(message, "context_id", &a2a::Message::context_id);
  def_copied(message, "reference_task_ids", &a2a::Message::reference_task_ids);
  def_copied(message, "extensions", &a2a::Message::extensions);
  def_json(message, "metadata", &a2a::Message::metadata);

  py::class_<a2a::Artifact> artifact(sub, "Artifact");
  artifact.def(py::init<>());
  def_string(artifact, "artifact_id", &a2a::Artifact::artifact_id);
  def_copied(artifact, "name", &a2a::Artifact::name);
  def_copied(artifact, "description", &a2a::Artifact::description);
  def_copied(artifact, "parts", &a2a::Artifact::parts);
  def_json(artifact, "metadata", &a2a::Artifact::metadata);
}

}  // namespace tarnel::pybind
