// Engine-side producers of portable outcomes, stream events and causes, so the
// Python tests can reach what only providers make.
#include "bindings/common/prelude.hpp"

#include <stdexcept>
#include <thread>

#include "osk/events.hpp"

namespace py = pybind11;
using namespace tarnel::pybind;

namespace {

// Parses JSON text into a shared document with default parse options; every document payload in
// this file is built through here.
osk::json::SharedDocument doc(std::string_view text) { return osk::json::parse_shared(text, {}); }

// Every message built here has the assistant role; the parts are moved in, in the order given.
osk::Message text_message(std::vector<osk::Part> parts) {
  osk::Message m;
  m.role = osk::Role::Assistant;
  m.parts = std::move(parts);
  return m;
}

// Only "completion", "failure" and "empty_failure" build an outcome; any other kind returns an
// empty pointer, which the "outcome" binding hands straight to Python.
osk::SharedOutcome make_outcome(const std::string& kind) {
  if (kind == "completion") {
    osk::Completion c;
    // The first message puts text before a signed thinking part and carries native replay and wire
    // output; the second reverses the order and its thinking part has no signature.
    auto first = text_message({osk::Text{"ab"}, osk::Thinking{"hmm", std::string("sig")}});
    auto replay = std::make_shared<osk::NativeReplay>();
    replay->complete = true;
    first.native = replay;
    first.wire_output = doc(R"({"role":"assistant"})");
    c.messages = {first, text_message({osk::Thinking{"x", std::nullopt}, osk::Text{"cd"}})};
    c.stop = osk::StopReason{osk::StopKind::ToolUse, "tool_use", std::nullopt, doc(R"({"k":1})")};
    // UINT64_MAX sits at the top of the count range, and the output total is marked Derived rather
    // than Reported.
    c.usage.input_total = osk::Count{UINT64_MAX, osk::Evidence::Reported};
    c.usage.output_total = osk::Count{5, osk::Evidence::Derived};
    // Extra counters are listed out of key order ("ba", "a", "b").
    c.usage.extra = {{"ba", {3, osk::Evidence::Reported}}, {"a", {1, osk::Evidence::Reported}},
                     {"b", {2, osk::Evidence::Reported}}};
    c.usage.stage = osk::UsageStage::Final;
    c.usage.quality = osk::UsageQuality::Inconsistent;
    c.usage.conflicts = {{"total", "differs"}};
    c.wire_envelope = doc(R"({"id":"resp_1","n":[1,2]})");
    // A negative body size and a UINT32_MAX attempt count are boundary values.
    c.attempt.request_body_bytes = -1;
    c.attempt.attempts = UINT32_MAX;
    c.attempt.transport_internal_resends = 2;
    // The second raw event carries a null document.
    c.raw_events = {osk::RawWire{"ping", doc(R"({"x":1})")}, osk::RawWire{"pong", nullptr}};
    return std::make_shared<const osk::Outcome>(std::move(c));
  }
  if (kind == "failure" || kind == "empty_failure") {
    osk::Failure f;
    f.error.kind = osk::ErrorKind::RateLimited;
    f.error.safe_message = "slow down";
    f.error.retry_class = osk::RetryClass::Transient;
    f.error.retry_safety = osk::RetrySafety::RejectedBeforeOutput;
    f.error.http_status = 429;
    f.error.vendor_code = "rate_limit";
    // "empty_failure" shares the error fields but gets no retry delay, partial messages or stop;
    // its partial usage holds only the Partial stage.
    if (kind == "failure") {
      f.error.retry_after_ms = 1500;
      // A refusal with an empty second field sits between two text parts.
      f.partial.messages = {text_message({osk::Text{"par"}, osk::Refusal{"no", ""}, osk::Text{"tial"}})};
      f.partial.stop = osk::StopReason{osk::StopKind::MaxTokens, "length", std::string("END"), nullptr};
    }
    f.partial.usage.stage = osk::UsageStage::Partial;
    return std::make_shared<const osk::Outcome>(std::move(f));
  }
  return nullptr;
}

// One of each event kind, in stream order.
std::vector<osk::Event> scenario() {
  std::vector<osk::Event> events;
  events.push_back(osk::Begin{"gen-7"});
  events.push_back(osk::MessageBegin{{0}, std::nullopt, osk::Role::Assistant, nullptr});
  events.push_back(osk::MessageBegin{{1}, std::string("msg_9"), osk::Role::Tool,
                                     std::make_shared<const osk::NativeContext>(osk::NativeContext{
                                         osk::NativeContext::Family::GoogleGenerate, "gem", "local", 1, true})});
  osk::PartBegin pb;
  pb.message = {1};
  pb.part = {4};
  pb.kind = osk::PartKind::ToolCall;
  pb.header = osk::PartHeader{"call_1", "lookup", osk::ToolCallKind::ServerExecuted, "function_call", doc(R"({"w":true})")};
  // The high word is 1 and the low word is 5, so the order is 4294967301 and does not fit in 32
  // bits.
  pb.order = (std::uint64_t(1) << 32) + 5;
  events.push_back(pb);
  // These two deltas split one multi-byte UTF-8 sequence, so neither byte string is valid UTF-8 on
  // its own.
  events.push_back(osk::PartDelta{{4}, osk::PartKind::Text, "h\xC3", osk::DeltaChannel::Content});
  events.push_back(osk::PartDelta{{4}, osk::PartKind::Text, "\xA9llo", osk::DeltaChannel::Signature});
  // Three seals cover a missing snapshot, an empty snapshot that has a document, and a non-empty
  // snapshot.
  events.push_back(osk::PartSeal{{4}, std::nullopt, nullptr});
  events.push_back(osk::PartSeal{{5}, std::string_view(), doc("[1]")});
  events.push_back(osk::PartSeal{{6}, std::string_view("full text"), nullptr});
  events.push_back(osk::MessageSeal{{1}, doc(R"({"out":1})")});
  osk::Usage usage;
  usage.stage = osk::UsageStage::Final;
  usage.total = osk::Count{9, osk::Evidence::Reported};
  events.push_back(osk::UsageUpdate{usage});
  events.push_back(osk::Stop{osk::StopReason{osk::StopKind::EndTurn, "stop", std::nullopt, nullptr}});
  events.push_back(osk::RawWire{"vendor.event", doc(R"({"v":2})")});
  events.push_back(osk::ResponseEnvelope{doc(R"({"id":"r"})")});
  osk::Error error;
  error.kind = osk::ErrorKind::Overloaded;
  events.push_back(osk::Fail{error});
  // The commit payload is raw JSON text, not a parsed document.
  events.push_back(osk::Commit{"{\"attempts\":1}"});
  return events;
}

// Delivers the scenario through `sink` without the interpreter lock, on this
// thread or on a new one, and rethrows what the sink threw.
void deliver(const osk::EventSink& sink, bool on_thread) {
  auto events = scenario();
  std::exception_ptr failure;
  {
    // With the lock released, the sink must take the interpreter lock itself to reach Python.
    py::gil_scoped_release release;
    auto run = [&] {
      try {
        for (const auto& e : events) sink(e);
      } catch (...) {
        // The error is captured because an exception escaping a std::thread body would terminate
        // the process.
        failure = std::current_exception();
      }
    };
    if (on_thread) {
      std::thread t(run);
      // The join happens inside the release scope, so `events` and `failure` are still alive when
      // the thread ends.
      t.join();
    } else {
      run();
    }
  }
  // The sink's error is rethrown only after the lock is held again.
  if (failure) std::rethrow_exception(failure);
}

// The "unknown" cause uses this type because it does not derive from std::exception.
struct Unrelated {};

}  // namespace

void register_portable_hooks(py::module_& m) {
  m.def("outcome", &make_outcome);
  m.def("outcomes", [] {
    // The null middle entry tests an absent outcome inside a list.
    return std::vector<osk::SharedOutcome>{make_outcome("completion"), nullptr, make_outcome("failure")};
  });
  m.def("outcome_identity", [](osk::SharedOutcome outcome) -> py::object {
    if (!outcome) return py::none();
    // The address serves as an identity, so tests can check whether two handles share one Outcome.
    return py::int_(reinterpret_cast<std::uintptr_t>(outcome.get()));
  });
  m.def("emit", [](py::object callback, bool on_thread) { deliver(provider_observer(std::move(callback)), on_thread); });
  // The sink's last copy dies on an engine thread while this thread waits
  // without the interpreter lock.
  m.def("release_on_thread", [](py::object callback) {
    osk::EventSink sink = provider_observer(std::move(callback));
    py::gil_scoped_release release;
    // Assigning nullptr destroys the sink inside the worker thread.
    std::thread([owned = std::move(sink)]() mutable { owned = nullptr; }).join();
  });
  m.def("observer_roundtrip", [](py::object obj) { return provider_observer_to_python(provider_observer(std::move(obj))); });
  m.def("foreign_sink", [] {
    auto seen = std::make_shared<std::vector<std::string>>();
    osk::EventSink sink = [seen](const osk::Event& e) {
      std::string entry(osk::event_kind_name(e));
      if (auto* d = std::get_if<osk::PartDelta>(&e)) entry += ":" + std::string(d->bytes);
      if (auto* s = std::get_if<osk::PartSeal>(&e)) entry += s->snapshot ? ":" + std::string(*s->snapshot) : ":-";
      // A Fail event throws before it is recorded, so it never appears in `seen`; earlier events
      // stay recorded.
      if (std::holds_alternative<osk::Fail>(e)) throw std::out_of_range("sink refused");
      seen->push_back(entry);
    };
    py::object fn = provider_observer_to_python(sink);
    // Both wrappers come from the same sink, so their calls record into one shared `seen`.
    py::object again = provider_observer_to_python(sink);
    auto recorded = py::cpp_function([seen] {
      py::list out;
      // Entries go out as bytes because delta bytes can be invalid UTF-8.
      for (const auto& entry : *seen) out.append(py::bytes(entry));
      return out;
    });
    return py::make_tuple(fn, again, recorded);
  });
  m.def("cause", [](const std::string& kind, py::object fn) -> py::object {
    std::exception_ptr cause;
    try {
      // If fn returns normally, or the kind matches nothing, no exception is raised and `cause`
      // stays empty.
      if (kind == "python") fn();
      if (kind == "out_of_range") throw std::out_of_range("index 9");
      if (kind == "invalid_argument") throw std::invalid_argument("bad value");
      if (kind == "logic") throw std::logic_error("odd");
      if (kind == "unknown") throw Unrelated{};
    } catch (...) {
      cause = std::current_exception();
    }
    return provider_cause_to_python(cause);
  });
}
