/*
 * Implements the shared record form: refusals as std::invalid_argument, sha256 digests, field
 * checks, sealing and the strict reader. Writing goes record_body, then the caller's fields, then
 * seal_text, which hashes the canonical body without the unhashed keys and then adds the id.
 * Reading goes through StoredRecord. It parses under size and depth limits, checks keys and types
 * through Fields, demands byte-exact canonical text and recomputes the id the same way seal_text
 * made it. Fields keeps a reference to the parsed object, so that object must outlive it.
 */
#include "record_form.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "tarnel/support/digest.hpp"
#include "tarnel/support/json_text.hpp"

namespace tarnel::context_detail {

namespace {

// The record's own structure adds a few levels above its JSON fields.
constexpr std::size_t kRecordDepth = kJsonFieldDepth + 8;
// 64 << 20 bytes, i.e. 64 MiB, is the largest stored text the parser is given as its limit.
constexpr std::size_t kRecordBytes = 64u << 20;

// Only arrays and objects spend budget; scalars never exceed it. Example: budget 1 accepts [1] but
// refuses [[1]], and budget 0 refuses even an empty array.
bool too_deep(const json& value, std::size_t budget) {
  if (!value.is_structured()) return false;
  if (budget == 0) return true;
  for (const auto& element : value)
    if (too_deep(element, budget - 1)) return true;
  return false;
}

// Only floating-point numbers can be non-finite, so integers pass untouched; nested elements
// report under the top-level field name.
void check_json_values(std::string_view what, const std::string& field, const json& value) {
  switch (value.type()) {
    case json::value_t::number_float:
      if (!std::isfinite(value.get<double>())) refuse(what, field + " holds NaN or infinity");
      return;
    case json::value_t::string:
      if (!support::valid_utf8(value.get_ref<const std::string&>())) refuse(what, field + " is not valid UTF-8");
      return;
    case json::value_t::array:
      for (const auto& element : value) check_json_values(what, field, element);
      return;
    case json::value_t::object:
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!support::valid_utf8(it.key())) refuse(what, field + " has a key that is not valid UTF-8");
        check_json_values(what, field, it.value());
      }
      return;
    default:
      return;
  }
}

// Parser errors become refusals, so callers see one exception type; refuse never returns, so no
// value follows it.
json parse_stored(std::string_view what, std::string_view text) {
  try {
    return support::parse_json(text, {kRecordBytes, kRecordDepth});
  } catch (const support::JsonError& e) {
    refuse(what, std::string("stored text is not a record: ") + e.what());
  }
}

// Concatenates two key lists for Fields, which takes vectors.
std::vector<std::string_view> joined(std::initializer_list<std::string_view> a,
                                     std::initializer_list<std::string_view> b) {
  std::vector<std::string_view> out(a);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

void refuse(std::string_view what, std::string_view why) {
  std::string message(what);
  message += ": ";
  message += why;
  throw std::invalid_argument(message);
}

std::string digest_of(std::string_view bytes) { return "sha256:" + support::sha256_hex(bytes); }

// Exactly 71 characters: the 7-character prefix and 64 lower-case hex digits, so upper-case hex or
// another prefix is refused.
bool is_digest(std::string_view value) noexcept {
  constexpr std::string_view prefix = "sha256:";
  if (value.size() != prefix.size() + 64 || value.substr(0, prefix.size()) != prefix) return false;
  return std::all_of(value.begin() + prefix.size(), value.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void check_text(std::string_view what, std::string_view field, std::string_view value) {
  if (!support::valid_utf8(value)) refuse(what, std::string(field) + " is not valid UTF-8");
}

void check_texts(std::string_view what, std::string_view field, const std::vector<std::string>& values) {
  for (const auto& value : values) check_text(what, field, value);
}

void check_optional_text(std::string_view what, std::string_view field, const std::optional<std::string>& value) {
  if (value) check_text(what, field, *value);
}

// An empty value stands for no digest and is accepted.
void check_digest_field(std::string_view what, std::string_view field, std::string_view value) {
  if (!value.empty() && !is_digest(value))
    refuse(what, std::string(field) + " must be empty or sha256: and 64 lower-case hex digits");
}

void check_json(std::string_view what, std::string_view field, const json& value, std::size_t max_depth) {
  // Depth first: the value walk below recurses.
  if (too_deep(value, max_depth)) refuse(what, std::string(field) + " is nested too deeply");
  check_json_values(what, std::string(field), value);
}

// The views point at the caller's strings, which outlive the set; only the first repeated value is
// reported.
void check_unique(std::string_view what, std::string_view field, const std::vector<std::string>& values) {
  std::unordered_set<std::string_view> seen;
  for (const auto& value : values)
    if (!seen.insert(value).second) refuse(what, std::string(field) + " lists '" + value + "' twice");
}

// StoredRecord refuses any record whose type differs from the kind asked for or whose version is
// not 1.
json record_body(std::string_view kind) {
  json body = json::object();
  body["type"] = "tarnel." + std::string(kind);
  body["v"] = 1;
  return body;
}

// The body is taken by value and a copy without the unhashed keys is hashed; the id is computed
// before it is added, so it never covers itself. Serialization errors become refusals.
Sealed seal_text(std::string_view what, json body, std::initializer_list<std::string_view> unhashed) {
  try {
    json hashed = body;
    for (auto key : unhashed) hashed.erase(std::string(key));
    Sealed out;
    out.id = digest_of(support::dump_canonical(hashed));
    body["id"] = out.id;
    out.text = support::dump_canonical(body);
    return out;
  } catch (const support::JsonError& e) {
    refuse(what, e.what());
  }
}

// A missing required key is refused first, then any key named in neither list; object_ is only a
// reference, so the json must outlive this object.
Fields::Fields(std::string_view what, const json& object, const std::vector<std::string_view>& required,
               const std::vector<std::string_view>& optional)
    : what_(what), object_(object) {
  if (!object.is_object()) refuse(what_, "expected a JSON object");
  for (auto key : required)
    if (!has(key)) refuse(what_, "missing key '" + std::string(key) + "'");
  for (auto it = object.begin(); it != object.end(); ++it) {
    const auto& key = it.key();
    bool known = std::find(required.begin(), required.end(), key) != required.end() ||
                 std::find(optional.begin(), optional.end(), key) != optional.end();
    if (!known) refuse(what_, "unknown key '" + key + "'");
  }
}

bool Fields::has(std::string_view key) const { return object_.find(std::string(key)) != object_.end(); }

const json& Fields::at(std::string_view key) const {
  auto it = object_.find(std::string(key));
  if (it == object_.end()) refuse(what_, "missing key '" + std::string(key) + "'");
  return *it;
}

void Fields::wrong(std::string_view key, std::string_view expected) const {
  refuse(what_, "'" + std::string(key) + "' must be " + std::string(expected));
}

std::string Fields::text(std::string_view key) const {
  const json& value = at(key);
  if (!value.is_string()) wrong(key, "a string");
  return value.get<std::string>();
}

std::optional<std::string> Fields::optional_text(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return text(key);
}

std::uint64_t Fields::u64(std::string_view key) const {
  const json& value = at(key);
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  wrong(key, "an unsigned 64-bit integer");
}

// Example: 2147483647 passes and 2147483648 is refused; a float takes neither branch and is
// refused.
std::int32_t Fields::i32(std::string_view key) const {
  const json& value = at(key);
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max())
    return static_cast<std::int32_t>(value.get<std::uint64_t>());
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    auto v = value.get<std::int64_t>();
    if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max())
      return static_cast<std::int32_t>(v);
  }
  wrong(key, "a signed 32-bit integer");
}

bool Fields::flag(std::string_view key) const {
  const json& value = at(key);
  if (!value.is_boolean()) wrong(key, "a boolean");
  return value.get<bool>();
}

// Every element must be a string; an empty array gives an empty vector.
std::vector<std::string> Fields::texts(std::string_view key) const {
  const json& value = at(key);
  if (!value.is_array()) wrong(key, "a list of strings");
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    if (!element.is_string()) wrong(key, "a list of strings");
    out.push_back(element.get<std::string>());
  }
  return out;
}

// Required keys are type, v, id and `fields`; `optional` and `unhashed` may appear. body_ is
// declared before fields_, so it is parsed before Fields binds to it.
StoredRecord::StoredRecord(std::string_view what, std::string_view kind, std::string_view text,
                           std::initializer_list<std::string_view> fields,
                           std::initializer_list<std::string_view> optional,
                           std::initializer_list<std::string_view> unhashed)
    : body_(parse_stored(what, text)),
      fields_(what, body_, joined({"type", "v", "id"}, fields), joined(optional, unhashed)) {
  if (fields_.text("type") != "tarnel." + std::string(kind)) refuse(what, "stored text is of another record type");
  if (fields_.u64("v") != 1) refuse(what, "unsupported record version");
  id_ = fields_.text("id");
  std::string canonical;
  try {
    canonical = support::dump_canonical(body_);
  } catch (const support::JsonError& e) {
    refuse(what, e.what());
  }
  // Byte comparison: any spacing, key order or escaping other than what dump_canonical writes is
  // refused, so one record has one text.
  if (canonical != text) refuse(what, "stored text is not in canonical form");
  // Same exclusions as seal_text plus the id itself, so a record sealed with the same unhashed
  // keys verifies.
  json hashed = body_;
  hashed.erase("id");
  for (auto key : unhashed) hashed.erase(std::string(key));
  if (digest_of(support::dump_canonical(hashed)) != id_) refuse(what, "id does not match the record");
}

void require_same_text(std::string_view what, std::string_view stored, std::string_view rebuilt) {
  if (stored != rebuilt) refuse(what, "stored text does not match the record it describes");
}

}  // namespace tarnel::context_detail
