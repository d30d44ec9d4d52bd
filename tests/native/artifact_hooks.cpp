// The scripted artifact adapter, handed to Python as the module's own
// ArtifactProvider, so the tests run requests through the real binding.
#include "bindings/common/prelude.hpp"

#include <cstdint>
#include <memory>
#include <string>

#include "tests/native/scripted_artifact_provider.hpp"

namespace py = pybind11;

void register_artifact_hooks(py::module_& m) {
  m.def(
      "scripted_artifact_provider",
      [](std::string name, std::int64_t pending_polls, std::string outcome,
         std::int64_t delay_ms) -> std::shared_ptr<tarnel::ArtifactProvider> {
        return std::make_shared<tarnel::testing::ScriptedArtifactProvider>(std::move(name), pending_polls,
                                                                           std::move(outcome), delay_ms);
      },
      py::arg("name"), py::arg("pending_polls") = 0, py::arg("outcome") = "succeeded", py::arg("delay_ms") = 0);
}
