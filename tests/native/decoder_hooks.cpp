// A native provider that answers every dispatch by decoding a recorded
// response on an engine thread, so Python tests see real decoder events
// arrive from another thread (observers, tracing).
#include "bindings/common/prelude.hpp"

#include <thread>

#include "osk/accumulator.hpp"
#include "osk/transport/sse.hpp"
#include "tarnel/llm/decoder.hpp"
#include "tarnel/provider/provider.hpp"
#include "tarnel/provider/provider_errors.hpp"

namespace py = pybind11;

namespace {

class ScriptedExecutor : public tarnel::ProviderExecutor {
 public:
  ScriptedExecutor(std::string family, std::string wire, bool stream)
      : family_(std::move(family)), wire_(std::move(wire)), stream_(stream) {}

  // The decode runs on a fresh thread that is joined before returning, so the by-reference
  // captures outlive it. Each decoded event goes first to the accumulator, then to the request's
  // tap, then to on_event, each only if set.
  osk::SharedOutcome execute(const tarnel::PreparedProviderRequest& request) override {
    osk::SharedOutcome outcome;
    std::exception_ptr observer_error;
    std::thread([&] {
      osk::Accumulator accumulator;
      auto sink = [&](const osk::Event& event) {
        accumulator.consume(event);
        if (request.tap()) request.tap()(event);
        if (request.on_event()) request.on_event()(event);
      };
      tarnel::llm::DecoderOptions options;
      options.family = family_;
      auto decoder = tarnel::llm::make_response_decoder(options, sink);
      try {
        decoder->begin();
        if (stream_) {
          osk::transport::SseParser parser({}, tarnel::llm::sse_terminal_predicate(family_));
          std::vector<osk::transport::SseEvent> events;
          // The whole recording goes in one feed. finish() is never called, so the events of a cut
          // stream are still decoded.
          parser.feed(wire_, events);
          for (const auto& event : events) decoder->decode_event(event);
        } else {
          decoder->decode_body(wire_);
        }
        decoder->finish("{}");
      } catch (...) {
        // Any throw, from the decoder or from an observer, is stored here and rethrown on the
        // caller's thread after the join.
        observer_error = std::current_exception();
      }
      // The outcome is built even after a failure, so the error carries whatever was accumulated
      // before it.
      outcome = accumulator.outcome({});
    }).join();
    if (observer_error)
      throw tarnel::ProviderObserverError("stream observer failed", outcome, observer_error, osk::ErrorKind::Cancelled);
    return outcome;
  }

 private:
  std::string family_, wire_;
  bool stream_;
};

class ScriptedProvider : public tarnel::Provider {
 public:
  ScriptedProvider(std::string family, std::shared_ptr<tarnel::ProviderExecutor> executor)
      : family_(std::move(family)), executor_(std::move(executor)) {}
  std::string get_name() const override { return "scripted"; }
  std::string_view family() const override { return family_; }
  // Every request is admitted. Model and max_output_tokens are copied from it, the wire body is
  // fixed at "{}", and one shared executor replays the same recording on each dispatch.
  tarnel::PreparedProviderRequest prepare(tarnel::ProviderRequest request) override {
    tarnel::PreparedProviderRequest::Admission admission;
    admission.family = family_;
    admission.model = request.model;
    admission.wire.body = "{}";
    admission.max_output_tokens = request.controls.max_output_tokens;
    admission.executor = executor_;
    return tarnel::PreparedProviderRequest::admitted(std::move(admission), request);
  }

 private:
  std::string family_;
  std::shared_ptr<tarnel::ProviderExecutor> executor_;
};

}  // namespace

void register_decoder_hooks(py::module_& m) {
  // Every dispatch decodes `wire` (a body, or an event stream when `stream`)
  // as a `family` response on a thread of its own.
  m.def(
      "scripted_provider",
      [](std::string family, std::string wire, bool stream) -> std::shared_ptr<tarnel::Provider> {
        // The family goes to both objects: the provider reports it, and the executor decodes with
        // it.
        return std::make_shared<ScriptedProvider>(
            family, std::make_shared<ScriptedExecutor>(family, std::move(wire), stream));
      },
      py::arg("family"), py::arg("wire"), py::arg("stream") = false);
}
