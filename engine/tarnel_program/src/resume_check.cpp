// What a resume value must satisfy before a run moves on.
#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "runtime_impl.hpp"

namespace tarnel::program {

namespace {

// Unknown type names never match; "number" accepts integers as well.
bool has_type(const json& v, const std::string& type) {
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "string") return v.is_string();
  if (type == "boolean") return v.is_boolean();
  if (type == "null") return v.is_null();
  if (type == "integer") return v.is_number_integer();
  if (type == "number") return v.is_number();
  return false;
}

// The subset of JSON Schema a pending input's schema may use.
bool conforms(const json& v, const json& schema) {
  // A schema that is not an object accepts every value.
  if (!schema.is_object()) return true;
  if (auto t = schema.find("type"); t != schema.end()) {
    // type may be a string or an array of strings; non-string array items are ignored, and an
    // empty array rejects every value because none_of is then true.
    if (t->is_string() && !has_type(v, t->get<std::string>())) return false;
    if (t->is_array() && std::none_of(t->begin(), t->end(), [&](const json& x) {
          return x.is_string() && has_type(v, x.get<std::string>());
        }))
      return false;
  }
  // enum compares whole JSON values for equality.
  if (auto e = schema.find("enum"); e != schema.end() && e->is_array())
    if (std::find(e->begin(), e->end(), v) == e->end()) return false;
  // required and properties apply only to objects; other values have passed once type and enum do.
  if (!v.is_object()) return true;
  if (auto r = schema.find("required"); r != schema.end() && r->is_array())
    for (const auto& key : *r)
      if (key.is_string() && !v.contains(key.get<std::string>())) return false;
  // Only properties the value actually has are checked, recursively; extra keys are allowed.
  if (auto p = schema.find("properties"); p != schema.end() && p->is_object())
    for (const auto& [key, sub] : p->items())
      if (v.contains(key) && !conforms(v.at(key), sub)) return false;
  return true;
}

std::uint64_t unix_ms() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

// Checks in order: id, state, expiry, schema. An empty pending_id skips the id comparison.
void check_resume(ProgramPendingInput& pending, const std::string& pending_id, const json& value) {
  if (!pending_id.empty() && pending_id != pending.call_id())
    throw std::invalid_argument("no awaiting input with id '" + pending_id + "'");
  if (pending.state() != ProgramPendingState::Awaiting)
    throw std::invalid_argument("pending input is " + to_text(pending.state()) + ", not awaiting");
  // A deadline equal to the current millisecond counts as expired. The state becomes Expired
  // before the throw, so a later call fails at the state check instead.
  if (pending.expires_at_unix_ms() && unix_ms() >= *pending.expires_at_unix_ms()) {
    pending.set_state(ProgramPendingState::Expired);
    throw std::invalid_argument("pending input has expired");
  }
  if (!conforms(value, pending.result_schema()))
    throw std::invalid_argument("resume value does not match the pending input's schema");
}

}  // namespace tarnel::program
