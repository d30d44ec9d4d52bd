// NativeArchiveLimits and NativeArchive. The four storage operations return
// their value or a ProviderError (never raise for engine errors) and run
// without the interpreter lock.
#include "bindings/common/prelude.hpp"
#include "bindings/portable/portable_area.hpp"

#include "osk/native_archive.hpp"

namespace tarnel::pybind {

// Registered last in init_portable_model, after the chat conversions.
void register_native_archive(py::module_& m) {
  using Limits = osk::NativeArchiveLimits;
  using Archive = osk::NativeArchive;
  using Descriptor = osk::descriptor::ValidatedDescriptor;

  py::class_<Limits>(m, "NativeArchiveLimits")
      .def(py::init<>())
      .def_readwrite("max_bytes", &Limits::max_bytes)
      .def_readwrite("max_messages", &Limits::max_messages)
      .def_readwrite("max_parts", &Limits::max_parts)
      .def_readwrite("max_json_depth", &Limits::max_json_depth)
      .def_readwrite("max_records", &Limits::max_records)
      .def_readwrite("max_store_bytes", &Limits::max_store_bytes);

  using Factory = Archive::Opened (*)(std::string, std::string, std::string, Descriptor, Limits);
  // Wraps provision and open so both share one Python signature. Every argument is converted to a
  // C++ value before the interpreter lock is released, so the call itself touches no Python
  // object.
  auto factory = [](Factory make) {
    return [make](std::string directory, std::string key_file, std::string owner_scope, const Descriptor& descriptor,
                  const Limits& limits) {
      gil_release release;
      // Strings are moved into make; the descriptor and limits are copied, because Factory takes
      // them by value.
      return make(std::move(directory), std::move(key_file), std::move(owner_scope), descriptor, limits);
    };
  };

  // Instances use a std::shared_ptr holder. The default limits for both factories are a single
  // Limits() built here at registration; each call still gets its own copy.
  py::class_<Archive, std::shared_ptr<Archive>>(m, "NativeArchive")
      .def_static("provision", factory(&Archive::provision), py::arg("directory"), py::arg("independent_key_file"),
                  py::arg("owner_scope"), py::arg("descriptor"), py::arg("limits") = Limits())
      .def_static("open", factory(&Archive::open), py::arg("directory"), py::arg("independent_key_file"),
                  py::arg("owner_scope"), py::arg("descriptor"), py::arg("limits") = Limits())
      .def(
          "save",
          [](const Archive& archive, const std::vector<osk::Message>& messages, std::string_view binding) {
            // The message vector has already been converted from Python before the lock is
            // released, and binding defaults to the empty string when omitted.
            gil_release release;
            return archive.save(messages, binding);
          },
          py::arg("messages"), py::arg("binding") = "")
      .def(
          "load",
          [](const Archive& archive, std::string_view reference, std::string_view binding) {
            gil_release release;
            return archive.load(reference, binding);
          },
          py::arg("reference"), py::arg("binding") = "")
      .def_property_readonly("owner_scope", [](const Archive& archive) { return std::string(archive.owner_scope()); })
      .def("matches_descriptor", &Archive::matches_descriptor);
}

}  // namespace tarnel::pybind
