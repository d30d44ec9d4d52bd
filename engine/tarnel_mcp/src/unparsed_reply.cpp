/*
 * Recovers the id of a reply line that the JSON parser refused. Scanner walks the text with one
 * cursor, skipping whitespace and taking single characters, raw strings, integers and whole values
 * without building anything. unparsed_reply_id reads top-level members until the object ends or
 * breaks off. For example, in {"id":7,"result": cut short, it reads the key id and the integer 7,
 * eats the comma, reads result and its colon, finds the text ended at depth 0, and returns 7.
 */
#include "unparsed_reply.hpp"

#include <charconv>

namespace tarnel::mcp::detail {
namespace {

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
  }
  bool eat(char c) {
    space();
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }

  // A string's raw bytes between its quotes (escapes left as they are).
  std::optional<std::string_view> string() {
    space();
    if (i_ >= s_.size() || s_[i_] != '"') return std::nullopt;
    const std::size_t begin = ++i_;
    for (; i_ < s_.size(); ++i_) {
      if (s_[i_] == '\\') {
        // Skips the escaped byte, so \" never ends the string.
        ++i_;
      } else if (s_[i_] == '"') {
        return s_.substr(begin, i_++ - begin);
      }
    }
    return std::nullopt;
  }

  std::optional<std::int64_t> integer() {
    space();
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(s_.data() + i_, s_.data() + s_.size(), value);
    // from_chars refuses a leading '+' and any value outside int64.
    if (ec != std::errc() || end == s_.data() + i_) return std::nullopt;
    i_ = static_cast<std::size_t>(end - s_.data());
    space();
    // Digits must be followed by a comma, a closing brace or the end of the text.
    if (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}') return std::nullopt;  // 1.5, 1e3, ...
    return value;
  }

  // Skips one value of any depth, counting brackets.
  bool value() {
    space();
    std::size_t depth = 0;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '"') {
        if (!string()) return false;
      } else if (c == '{' || c == '[') {
        ++depth;
        ++i_;
      } else if (c == '}' || c == ']') {
        // A closing bracket at depth 0 belongs to the enclosing object and is left for eat('}').
        if (depth == 0) return true;  // the end of the enclosing object
        --depth;
        ++i_;
      } else if (c == ',' && depth == 0) {
        return true;
      } else {
        ++i_;
      }
      // A string or a container closed back to depth 0 is a whole value; a bare scalar runs on to
      // a comma or closing bracket.
      if (depth == 0 && (c == '}' || c == ']' || c == '"')) return true;
    }
    return depth == 0;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<std::int64_t> unparsed_reply_id(std::string_view line) noexcept {
  Scanner scan(line);
  if (!scan.eat('{')) return std::nullopt;
  std::optional<std::int64_t> id;
  bool id_seen = false;
  // Reads members until the object ends or stops making sense; what was
  // read until then counts.
  while (!scan.eat('}')) {
    auto key = scan.string();
    if (!key || !scan.eat(':')) break;
    // A method member marks a request or notification, which no pending call waits for.
    if (*key == "method") return std::nullopt;
    // Only the first id counts; any later one is skipped as an ordinary value.
    if (*key == "id" && !id_seen) {
      id_seen = true;
      id = scan.integer();
      // An id that is not an integer names no call.
      if (!id) return std::nullopt;
    } else if (!scan.value()) {
      break;
    }
    if (!scan.eat(',')) break;
  }
  return id;
}

}  // namespace tarnel::mcp::detail
