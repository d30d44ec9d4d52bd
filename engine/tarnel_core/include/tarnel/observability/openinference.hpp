// OpenInference tracing of provider calls: a Provider decorator that records
// one LLM span per dispatch through an abstract tracer.
//
// Tracing never changes a call: every tracer and span operation is
// contained (an exception it throws is dropped and later operations are
// still made), and the call's outcome, events and exceptions pass through.
// Spans record the model, family, parameters, input and output texts (at
// most 4 KiB each), token counts and one "llm.token" event per text delta;
// never credentials or request bodies.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tarnel/provider/provider.hpp"

namespace tarnel::observability {

class Span {
 public:
  virtual ~Span() = default;
  virtual void set_attribute_double(std::string_view key, double value) = 0;
  virtual void set_attribute_int(std::string_view key, std::int64_t value) = 0;
  virtual void set_attribute_text(std::string_view key, std::string_view value) = 0;
  virtual void set_attribute_bool(std::string_view key, bool value) = 0;
  // An event with the single attribute "chunk" = `text`.
  virtual void add_event(std::string_view name, std::string_view text) = 0;
  virtual void set_status_ok() = 0;
  virtual void set_status_error(std::string_view description) = 0;
  virtual void end() = 0;
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  // May be called from any thread.
  virtual std::unique_ptr<Span> start_span(std::string_view name) = 0;
};

// Supplies the span of one call; a null span (or none at all) falls back to
// tracer.start_span(span_name).
using SpanSource = std::function<std::unique_ptr<Span>()>;

class OpenInferenceProvider : public Provider {
 public:
  // `tracer` must live as long as `span_source` does (the decorator keeps
  // the callable, and with it whatever owns the tracer, until the last
  // request it prepared is gone). Throws std::invalid_argument for a null
  // inner provider.
  OpenInferenceProvider(std::shared_ptr<Provider> inner, Tracer& tracer, SpanSource span_source,
                        std::string span_name);

  std::string get_name() const override;
  std::string_view family() const override;
  // The inner provider's prepared request, its executor wrapped and a tap
  // added to trace the dispatch.
  PreparedProviderRequest prepare(ProviderRequest request) override;

  const std::shared_ptr<Provider>& inner() const noexcept { return inner_; }

  struct State;

 private:
  std::shared_ptr<Provider> inner_;
  std::shared_ptr<const State> state_;
};

}  // namespace tarnel::observability
