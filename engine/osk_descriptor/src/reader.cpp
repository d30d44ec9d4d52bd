/*
 * Reads a parsed JSON configuration through a cursor that remembers where it is, and turns every
 * problem into a thrown Refusal carrying a ConfigError code, a dotted and indexed path, and a
 * message. parse applies a byte limit before the parser runs and maps parser failures to fixed
 * messages. identity hashes two documents' canonical forms into one raw SHA-256 string. Reader
 * wraps one node together with its error code and path. at() descends and extends the path, while
 * the typed accessors check the node's kind before converting; the optional_ variants treat JSON
 * null as absent.
 */
#include "osk/descriptor/detail/reader.hpp"

#include <algorithm>
#include <cmath>

#include "tarnel/support/digest.hpp"
#include "tarnel/support/json_text.hpp"

namespace osk::descriptor::detail {

void refuse(std::string code, std::string path, std::string message) {
  throw Refusal{ConfigError{std::move(code), std::move(path), std::move(message)}};
}

tarnel::json parse(std::string_view text, std::uint64_t max_bytes, std::uint64_t max_depth, const std::string& code,
                   const char* what) {
  // The size is checked before parsing, so oversized text is refused without being scanned; the
  // same limit is also handed to the parser.
  if (text.size() > max_bytes)
    refuse(code, "$", std::string(what) + " exceeds " + std::to_string(max_bytes) + " bytes");
  try {
    return tarnel::support::parse_json(text, {static_cast<std::size_t>(max_bytes), static_cast<std::size_t>(max_depth)});
  } catch (const tarnel::support::JsonError& e) {
    // The parser's own text may quote the source; report only its kind.
    std::string_view why = e.what();
    // Only substrings of the parser's message pick the category. refuse always throws, so the
    // first match wins and later checks never run.
    if (why.find("too deep") != std::string_view::npos)
      refuse(code, "$", std::string(what) + " nests deeper than " + std::to_string(max_depth) + " levels");
    if (why.find("duplicate") != std::string_view::npos)
      refuse(code, "$", std::string(what) + " repeats an object key");
    if (why.find("UTF-8") != std::string_view::npos) refuse(code, "$", std::string(what) + " is not valid UTF-8");
    // Anything not recognised as depth, duplicate or UTF-8 trouble is reported as plain invalid
    // JSON.
    refuse(code, "$", std::string(what) + " is not valid JSON");
  }
}

// The NUL byte marks where the first dump ends and the second begins. The result is the raw digest
// bytes, not hex text.
std::string identity(const tarnel::json& first, const tarnel::json& second) {
  std::string joined = tarnel::support::dump_canonical(first);
  joined.push_back('\0');
  joined += tarnel::support::dump_canonical(second);
  const auto digest = tarnel::support::sha256(joined);
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

void Reader::expect_object() const {
  if (!v_.is_object()) fail("must be an object");
}

// Rejects the first member whose key is not listed; an empty list rejects every key. Keys that are
// absent are not checked here; at() reports those.
void Reader::expect_object(std::initializer_list<std::string_view> keys) const {
  expect_object();
  for (auto it = v_.begin(); it != v_.end(); ++it)
    if (std::find(keys.begin(), keys.end(), it.key()) == keys.end())
      refuse(code_, path_ + "." + it.key(), "unknown key");
}

// A non-object fails with "must be an object" at this path before any lookup; a missing key is
// reported at the child path, for example path + ".name".
Reader Reader::at(const char* key) const {
  expect_object();
  std::string sub = path_ + "." + key;
  auto it = v_.find(key);
  if (it == v_.end()) refuse(code_, sub, "is missing");
  return Reader(*it, code_, std::move(sub));
}

// Has no bounds or kind check of its own. strings() calls it only with indices below array_size().
Reader Reader::at(std::size_t index) const {
  return Reader(v_.at(index), code_, path_ + "[" + std::to_string(index) + "]");
}

std::size_t Reader::array_size() const {
  if (!v_.is_array()) fail("must be an array");
  return v_.size();
}

std::string Reader::string() const {
  if (!v_.is_string()) fail("must be a string");
  return v_.get<std::string>();
}

// JSON null means absent, but any other kind goes through the strict accessor, so a wrong type
// still refuses rather than reading as absent.
std::optional<std::string> Reader::optional_string() const {
  if (v_.is_null()) return std::nullopt;
  return string();
}

// Accepts integers stored as either signed or unsigned; -1 fails, and so does 3.0, because a float
// never counts as an integer here.
std::uint64_t Reader::unsigned_int() const {
  if (v_.is_number_unsigned()) return v_.get<std::uint64_t>();
  if (v_.is_number_integer() && v_.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v_.get<std::int64_t>());
  fail("must be a non-negative integer");
}

std::optional<std::uint64_t> Reader::optional_unsigned_int() const {
  if (v_.is_null()) return std::nullopt;
  return unsigned_int();
}

// Integers are accepted and converted to double; NaN and infinities are rejected.
double Reader::number() const {
  if (!v_.is_number()) fail("must be a number");
  double d = v_.get<double>();
  if (!std::isfinite(d)) fail("must be finite");
  return d;
}

std::optional<double> Reader::optional_number() const {
  if (v_.is_null()) return std::nullopt;
  return number();
}

bool Reader::boolean() const {
  if (!v_.is_boolean()) fail("must be true or false");
  return v_.get<bool>();
}

std::optional<bool> Reader::optional_boolean() const {
  if (v_.is_null()) return std::nullopt;
  return boolean();
}

// Each element refuses under its own path, e.g. "…[2]" for the third element.
std::vector<std::string> Reader::strings() const {
  std::size_t n = array_size();
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(at(i).string());
  return out;
}

}  // namespace osk::descriptor::detail
