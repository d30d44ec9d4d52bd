// A native provider whose dispatch fails the way the test asks, so the
// Python tests can reach the provider exceptions through the module's own
// Provider.dispatch and its translators.
#include "bindings/common/prelude.hpp"

#include <thread>

#include "tarnel/graph/node_context.hpp"
#include "tarnel/provider/provider.hpp"
#include "tarnel/provider/provider_errors.hpp"

namespace py = pybind11;
using namespace tarnel::pybind;

namespace {

osk::SharedOutcome partial_failure() {
  osk::Failure failure;
  failure.error.kind = osk::ErrorKind::Transport;
  failure.error.safe_message = "connection reset";
  osk::Message message;
  message.parts.push_back(osk::Text{"partial"});
  failure.partial.messages.push_back(std::move(message));
  return std::make_shared<const osk::Outcome>(std::in_place_index<1>, std::move(failure));
}

class HookExecutor : public tarnel::ProviderExecutor {
 public:
  HookExecutor(std::string mode, py_holder cause) : mode_(std::move(mode)), cause_(std::move(cause)) {}

  osk::SharedOutcome execute(const tarnel::PreparedProviderRequest&) override {
    if (mode_ == "lock") {
      // Reports whether the caller released the interpreter lock.
      osk::Completion completion;
      osk::Message message;
      message.parts.push_back(osk::Text{PyGILState_Check() ? "held" : "released"});
      completion.messages.push_back(std::move(message));
      return std::make_shared<const osk::Outcome>(std::move(completion));
    }
    std::exception_ptr cause;
    if (cause_) {
      py::gil_scoped_acquire gil;
      try {
        (*cause_)();
      } catch (...) {
        cause = std::current_exception();
      }
    }
    if (mode_ == "outcome") throw tarnel::ProviderOutcomeError("dispatch failed", partial_failure(), cause);
    if (mode_ == "observer")
      throw tarnel::ProviderObserverError("observer failed", partial_failure(), cause, osk::ErrorKind::ResourceLimit);
    if (mode_ == "budget")
      throw tarnel::ProviderBudgetSettlementError(
          "settlement failed", partial_failure(), cause,
          std::make_exception_ptr(tarnel::ProviderOutcomeError("dispatch also failed", nullptr)));
    if (mode_ == "budget-alone") throw tarnel::ProviderBudgetSettlementError("settlement failed", nullptr, nullptr, nullptr);
    if (mode_ == "nested")
      throw tarnel::ProviderOutcomeError(
          "outer", nullptr,
          std::make_exception_ptr(tarnel::ProviderObserverError("inner", partial_failure(), nullptr,
                                                                osk::ErrorKind::Cancelled)));
    if (mode_ == "bad-utf8") throw tarnel::ProviderOutcomeError("bad \xff text", nullptr);
    throw tarnel::ProviderOutcomeError("bare", nullptr);
  }

 private:
  std::string mode_;
  py_holder cause_;
};

class HookProvider : public tarnel::Provider {
 public:
  explicit HookProvider(std::shared_ptr<tarnel::ProviderExecutor> executor) : executor_(std::move(executor)) {}
  std::string get_name() const override { return "hook"; }
  std::string_view family() const override { return "test.hook"; }
  tarnel::PreparedProviderRequest prepare(tarnel::ProviderRequest request) override {
    tarnel::PreparedProviderRequest::Admission admission;
    admission.family = "test.hook";
    admission.model = request.model;
    admission.wire.body = "{}";
    admission.executor = executor_;
    return tarnel::PreparedProviderRequest::admitted(std::move(admission), request);
  }

 private:
  std::shared_ptr<tarnel::ProviderExecutor> executor_;
};

}  // namespace

void register_provider_hooks(py::module_& m) {
  // mode: "lock", "outcome", "observer", "budget", "budget-alone", "nested",
  // "bad-utf8" or anything else for a bare error; `cause` is called during
  // dispatch and what it raises becomes the cause.
  m.def(
      "hook_provider",
      [](std::string mode, py::object cause) -> std::shared_ptr<tarnel::Provider> {
        py_holder held = cause.is_none() ? py_holder() : hold_py(cause);
        return std::make_shared<HookProvider>(std::make_shared<HookExecutor>(std::move(mode), std::move(held)));
      },
      py::arg("mode"), py::arg("cause") = py::none());
  // Moves the context's provider to a new thread and drops it there, without
  // the interpreter lock, as an engine thread would.
  m.def("drop_provider_on_thread", [](tarnel::graph::NodeContext& ctx) {
    std::shared_ptr<tarnel::Provider> provider = std::move(ctx.provider);
    py::gil_scoped_release release;
    std::thread([p = std::move(provider)]() mutable { p.reset(); }).join();
  });
}
