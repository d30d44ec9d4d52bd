/*
 * Parses JSON text under byte and depth limits into a value, refusing invalid UTF-8, duplicate
 * keys and binary values, and writes values back either as they stand or with object keys sorted.
 * parse_json checks size and UTF-8 before the SAX pass, in which StrictBuilder assembles the value
 * on a stack of open containers. dump_strict refuses non-finite numbers and invalid UTF-8 through
 * check_strict, and dump_canonical sorts a copy first, so equal values give the same text.
 */
#include "tarnel/support/json_text.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <vector>

namespace tarnel::support {
namespace {

// SAX handler that builds an ordered value while enforcing depth and
// refusing duplicate keys.
class StrictBuilder {
 public:
  explicit StrictBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const std::string&) { return put(json(v)); }
  bool string(std::string& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(json::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() { return close(); }

  // A key arrives before its value and waits in the open object's frame until put attaches the
  // next value to it. Each frame has its own key set, so one key in two different objects is
  // allowed.
  bool key(std::string& k) {
    auto& frame = stack_.back();
    if (!frame.keys.insert(k).second) return fail("duplicate object key");
    frame.pending_key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return fail(e.what());
  }

  json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    json value;
    std::string pending_key;
    std::unordered_set<std::string> keys;
  };

  // Only the first reason is kept; returning false makes the SAX parser stop.
  bool fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }
  // A value with no open container is the document's root.
  bool put(json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    auto& frame = stack_.back();
    if (frame.value.is_array())
      frame.value.push_back(std::move(v));
    else
      frame.value.emplace(std::move(frame.pending_key), std::move(v));
    return true;
  }
  bool open(json v) {
    // Example: max_depth 2 accepts [[1]] but fails [[[1]]] at the third open.
    if (stack_.size() + 1 > max_depth_) return fail("nesting too deep");
    stack_.push_back(Frame{std::move(v), {}, {}});
    return true;
  }
  // The finished container is popped and put into its parent, or becomes the root.
  bool close() {
    json v = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(v));
  }

  std::size_t max_depth_;
  std::vector<Frame> stack_;
  json root_;
  std::string error_;
};

void check_strict(const json& v) {
  switch (v.type()) {
    case json::value_t::number_float:
      if (!std::isfinite(v.get<double>())) throw JsonError("NaN and infinity cannot be written as JSON");
      break;
    case json::value_t::string:
      if (!valid_utf8(v.get_ref<const std::string&>())) throw JsonError("string is not valid UTF-8");
      break;
    case json::value_t::array:
      for (const auto& e : v) check_strict(e);
      break;
    case json::value_t::object:
      for (const auto& [k, e] : v.items()) {
        if (!valid_utf8(k)) throw JsonError("object key is not valid UTF-8");
        check_strict(e);
      }
      break;
    default:
      break;
  }
}

// Keys are ordered by their bytes with std::string's <, so the output does not depend on the order
// the object was built in; arrays keep their order.
json sorted_copy(const json& v) {
  if (v.is_array()) {
    json out = json::array();
    for (const auto& e : v) out.push_back(sorted_copy(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<const std::string*> keys;
  keys.reserve(v.size());
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
  std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a < *b; });
  json out = json::object();
  for (auto* k : keys) out.emplace(*k, sorted_copy(v.at(*k)));
  return out;
}

}  // namespace

// Counts nesting levels with scalars at 0: [[1]] gives 2 and {} gives 1. Descent stops where
// `limit` runs out, so a value deeper than the limit reports limit+1 rather than its true depth.
std::size_t json_depth(const json& value, std::size_t limit) {
  if (!value.is_structured()) return 0;
  if (limit == 0) return 1;
  std::size_t deepest = 0;
  for (const auto& child : value) {
    deepest = std::max(deepest, json_depth(child, limit - 1));
    if (deepest >= limit) break;
  }
  return deepest + 1;
}

bool valid_utf8(std::string_view s) noexcept {
  std::size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) { ++i; continue; }
    std::size_t len;
    std::uint32_t cp;
    // The lead byte gives the length (110xxxxx two, 1110xxxx three, 11110xxx four) and its payload
    // bits; a stray continuation byte or a lead byte of 0xF8 or above fails.
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms (C0 80 would encode 0 in two bytes), code points above 0x10FFFF and
    // the surrogates D800 to DFFF.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

json parse_json(std::string_view text, JsonLimits limits) {
  // The byte limit is checked first, so oversized text is refused without a scan.
  if (text.size() > limits.max_bytes) throw JsonError("JSON text exceeds the byte limit");
  if (!valid_utf8(text)) throw JsonError("JSON text is not valid UTF-8");
  StrictBuilder builder(limits.max_depth);
  // The strict flag makes anything after the first value an error, and comments are not accepted.
  bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true, false);
  // A parse failure for which the builder recorded no reason is reported as malformed JSON.
  if (!ok) throw JsonError(builder.error().empty() ? "malformed JSON" : builder.error());
  return builder.take();
}

std::string dump_strict(const json& value) {
  check_strict(value);
  return value.dump();
}

std::string dump_canonical(const json& value) { return dump_strict(sorted_copy(value)); }

}  // namespace tarnel::support
