/*
 * Wraps an inner provider so that each prepared request is traced as an OpenInference LLM span.
 * prepare lets the inner provider admit the request, takes a CallInfo snapshot of model, family,
 * parameters and input text, and builds one TraceCall. That TraceCall is shared by an event tap
 * and by a TracingExecutor that wraps the prepared executor. The executor opens the span before
 * the inner call and finishes or fails it afterwards; in between, the tap adds a token event for
 * each text content delta. Every tracer call runs inside contained, so a throwing tracer cannot
 * change the result or exceptions of the call.
 */
#include "tarnel/observability/openinference.hpp"

#include <stdexcept>

#include "tarnel/json.hpp"
#include "tarnel/support/json_text.hpp"
#include "tarnel/support/utf8.hpp"

namespace tarnel::observability {

// The tracer is held by reference, not owned, so it must outlive the provider and every TraceCall
// that still shares this state.
struct OpenInferenceProvider::State {
  Tracer& tracer;
  SpanSource span_source;
  std::string span_name;
};

namespace {

// Byte limit passed to utf8_prefix for the input and output text recorded on a span.
constexpr std::size_t kMaxTextBytes = 4096;

using support::utf8_prefix;

const char* role_name(osk::Role role) {
  switch (role) {
    case osk::Role::System: return "system";
    case osk::Role::Developer: return "developer";
    case osk::Role::User: return "user";
    case osk::Role::Assistant: return "assistant";
    case osk::Role::Tool: return "tool";
  }
  // Reached only for a role value outside the five enumerators, which the switch leaves without a
  // return.
  return "unknown";
}

// The request's messages as "role: text" lines (text parts only).
std::string input_text(const ProviderRequest& request) {
  std::string text;
  for (const osk::Message& message : provider_request_messages(request)) {
    // The cap is checked before each message, so the last message appended can overshoot it; the
    // final prefix cut trims the excess. For example, with 4000 bytes gathered, a 1000-byte
    // message is still appended, and nothing after it.
    if (text.size() > kMaxTextBytes) break;
    if (!text.empty()) text += '\n';
    text += role_name(message.role);
    text += ": ";
    // Images, tool calls and other non-text parts add nothing, so a message with no text still
    // contributes "role: ".
    for (const osk::Part& part : message.parts)
      if (const auto* t = std::get_if<osk::Text>(&part)) text += t->value;
  }
  return std::string(utf8_prefix(text, kMaxTextBytes));
}

// What a span records of one request, taken when it is prepared.
struct CallInfo {
  std::string model;
  std::string family;
  bool stream = false;
  std::optional<double> temperature;
  std::string parameters;  // JSON text
  std::string input;
};

// Model, family and the token cap come from the prepared request as the inner provider admitted
// it; stream mode, temperature and top_p come from the caller's request.
CallInfo call_info(const ProviderRequest& request, const PreparedProviderRequest& prepared) {
  CallInfo info;
  info.model = std::string(prepared.model());
  info.family = std::string(prepared.family());
  info.stream = request.mode == ProviderMode::Stream;
  info.temperature = request.controls.temperature;
  json parameters = json::object();
  // Only settings that are present appear. For example, temperature 0.7, no top_p, a 512-token cap
  // and non-stream mode give an object with temperature, max_tokens and stream keys.
  if (request.controls.temperature) parameters["temperature"] = *request.controls.temperature;
  if (request.controls.top_p) parameters["top_p"] = *request.controls.top_p;
  if (prepared.max_output_tokens()) parameters["max_tokens"] = *prepared.max_output_tokens();
  parameters["stream"] = info.stream;
  try {
    // dump_strict throws JsonError on values it will not encode; the fallback keeps only the
    // stream flag, so the attribute still holds JSON text.
    info.parameters = support::dump_strict(parameters);
  } catch (const support::JsonError&) {
    info.parameters = info.stream ? R"({"stream":true})" : R"({"stream":false})";  // a non-finite setting
  }
  info.input = input_text(request);
  return info;
}

// Runs one tracer operation, dropping whatever it throws: tracing must not
// change the call.
template <class F>
void contained(F&& f) noexcept {
  try {
    f();
  } catch (...) {
  }
}

// One traced dispatch: the span while the call runs, and the tap that adds
// its token events.
class TraceCall {
 public:
  // Holding the state by shared pointer keeps the span source and span name alive for as long as
  // any call is in flight, even if the provider is gone.
  TraceCall(std::shared_ptr<const OpenInferenceProvider::State> state, CallInfo info)
      : state_(std::move(state)), info_(std::move(info)) {}

  // The span comes from span_source first. If there is no source, or it throws or yields nothing,
  // the span comes from the tracer under the configured name. If both fail, no span is open, and
  // on_event, finish and fail all do nothing. Each attribute is set in its own guard, so one
  // failing attribute does not stop the rest.
  void start() {
    contained([&] {
      if (state_->span_source) span_ = state_->span_source();
    });
    if (!span_) contained([&] { span_ = state_->tracer.start_span(state_->span_name); });
    if (!span_) return;
    text("openinference.span.kind", "LLM");
    text("llm.model_name", info_.model);
    text("llm.provider", info_.family);
    text("llm.invocation_parameters", info_.parameters);
    if (info_.temperature) contained([&] { span_->set_attribute_double("llm.temperature", *info_.temperature); });
    contained([&] { span_->set_attribute_bool("llm.stream", info_.stream); });
    text("input.value", info_.input);
    text("input.mime_type", "text/plain");
  }

  // Only text deltas on the content channel become llm.token events. Their bytes are recorded in
  // full, without the kMaxTextBytes cap.
  void on_event(const osk::Event& event) noexcept {
    if (!span_) return;
    if (const auto* delta = std::get_if<osk::PartDelta>(&event);
        delta && delta->kind == osk::PartKind::Text && delta->channel == osk::DeltaChannel::Content)
      contained([&] { span_->add_event("llm.token", delta->bytes); });
  }

  // With a null outcome the span is ended with no status or output. Otherwise output is capped,
  // each token count is set only when present, and the status is an error carrying "kind:
  // safe_message" for a Failure, or ok for any other outcome.
  void finish(const osk::SharedOutcome& outcome) {
    if (!span_) return;
    if (outcome) {
      const std::string output = osk::outcome_text(*outcome);
      text("output.value", utf8_prefix(output, kMaxTextBytes));
      text("output.mime_type", "text/plain");
      const osk::Usage& usage = osk::outcome_usage(*outcome);
      count("llm.token_count.prompt", usage.input_total);
      count("llm.token_count.completion", usage.output_total);
      count("llm.token_count.total", usage.total);
      if (const auto* failure = std::get_if<osk::Failure>(outcome.get())) {
        const std::string description =
            std::string(osk::to_string(failure->error.kind)) + ": " + failure->error.safe_message;
        contained([&] { span_->set_status_error(description); });
      } else {
        contained([&] { span_->set_status_ok(); });
      }
    }
    end();
  }

  // Used when the inner executor throws; no output or token counts are recorded, only the error
  // status.
  void fail(std::string_view description) {
    if (!span_) return;
    contained([&] { span_->set_status_error(description); });
    end();
  }

 private:
  void text(std::string_view key, std::string_view value) {
    contained([&] { span_->set_attribute_text(key, value); });
  }

  // Counts absent from the usage leave the attribute unset rather than writing zero.
  void count(std::string_view key, const std::optional<osk::Count>& value) {
    if (value) contained([&] { span_->set_attribute_int(key, static_cast<std::int64_t>(value->value)); });
  }

  // After the reset span_ is null, so a later finish, fail or token event does nothing and the
  // span is ended at most once.
  void end() {
    contained([&] { span_->end(); });
    // The span is released (its destructor may enter the tracer) inside the
    // same guard; a throwing destructor cannot escape a unique_ptr reset.
    span_.reset();
  }

  std::shared_ptr<const OpenInferenceProvider::State> state_;
  CallInfo info_;
  std::unique_ptr<Span> span_;
};

// Executor that brackets the inner executor's call with the span's start and end.
class TracingExecutor : public ProviderExecutor {
 public:
  TracingExecutor(std::shared_ptr<TraceCall> call, std::shared_ptr<ProviderExecutor> inner)
      : call_(std::move(call)), inner_(std::move(inner)) {}

  // start runs before the inner call, so the span covers the whole execution. On an exception the
  // span is failed with what() for standard exceptions, or with a fixed text otherwise, and the
  // exception is rethrown unchanged.
  osk::SharedOutcome execute(const PreparedProviderRequest& request) override {
    call_->start();
    osk::SharedOutcome outcome;
    try {
      outcome = inner_->execute(request);
    } catch (const std::exception& e) {
      call_->fail(e.what());
      throw;
    } catch (...) {
      call_->fail("provider call failed");
      throw;
    }
    call_->finish(outcome);
    return outcome;
  }

 private:
  std::shared_ptr<TraceCall> call_;
  std::shared_ptr<ProviderExecutor> inner_;
};

}  // namespace

// A null inner provider is rejected at once, since every method delegates to it. The shared State
// is built once and then shared by all calls.
OpenInferenceProvider::OpenInferenceProvider(std::shared_ptr<Provider> inner, Tracer& tracer, SpanSource span_source,
                                             std::string span_name)
    : inner_(std::move(inner)) {
  if (!inner_) throw std::invalid_argument("OpenInferenceProvider needs an inner provider");
  state_ = std::make_shared<const State>(State{tracer, std::move(span_source), std::move(span_name)});
}

// Name and family are the inner provider's, so the wrapper reports itself as the provider it
// wraps.
std::string OpenInferenceProvider::get_name() const { return inner_->get_name(); }

std::string_view OpenInferenceProvider::family() const { return inner_->family(); }

// request is passed to the inner provider as an lvalue copy, so it is still intact for call_info.
// A preparation that is not valid is returned untouched and gets no span.
PreparedProviderRequest OpenInferenceProvider::prepare(ProviderRequest request) {
  PreparedProviderRequest prepared = inner_->prepare(request);
  if (!prepared.valid()) return prepared;
  auto call = std::make_shared<TraceCall>(state_, call_info(request, prepared));
  // A tap, not an observer: the request's observer limits stay the caller's.
  prepared.add_tap([call](const osk::Event& event) { call->on_event(event); });
  // The TracingExecutor captures the executor prepared so far; wrap_executor then puts the wrapper
  // in its place.
  prepared.wrap_executor(std::make_shared<TracingExecutor>(call, prepared.executor()));
  return prepared;
}

}  // namespace tarnel::observability
