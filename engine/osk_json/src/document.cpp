/*
 * Builds immutable Document trees from JSON text by driving nlohmann's SAX parser with
 * DocumentBuilder, then renders them back as compact text. parse screens the size, a byte order
 * mark and UTF-8 before parsing. The builder keeps one stack frame per open container; when a
 * container closes, its children move into one flat node vector, while string and number text goes
 * into one char buffer as offsets. finish appends the root last and turns the offsets into
 * pointers only once both buffers have reached their final size. Value accessors then read numbers
 * from their kept lexical text with from_chars.
 */
#include "osk/json/document.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "tarnel/support/digest.hpp"
#include "tarnel/support/json_text.hpp"

namespace osk::json {
namespace {

// Rendering recurses once per level; a caller-supplied depth beyond this is
// clamped so no document can exhaust the stack.
constexpr std::uint64_t kDepthCeiling = 512;

void escape_to(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += tarnel::support::to_hex(std::string_view(&ch, 1));
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

// SAX handler over the binding library's iterative parser: the parser never
// recurses, so hostile nesting cannot overflow the stack.
struct DocumentBuilder {
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  // One open container. For an object, children alternate key node and value node; keys detects a
  // repeat only within this object.
  struct Frame {
    Value::Type type;
    std::vector<Value> children;
    std::unordered_set<std::string> keys;
  };

  // The caller's depth is capped: a max_depth of 10000 becomes 512, which bounds the recursion in
  // dump_to.
  DocumentBuilder(std::uint64_t max_depth, std::size_t text_size)
      : max_depth(std::min(max_depth, kDepthCeiling)), text_size(text_size) {}

  Document doc;
  std::vector<Frame> stack;
  Value root;
  std::uint64_t max_depth;
  std::size_t text_size;
  std::optional<ParseError> error;

  // Only the first failure is kept; returning false tells the SAX parser to stop.
  bool fail(ParseErrorCode code, std::uint64_t offset, std::string message) {
    if (!error) error = ParseError{code, offset, std::move(message)};
    return false;
  }

  // Records an offset rather than a pointer because doc.text_ may reallocate as later values
  // append to it.
  Value text_value(Value::Type type, std::string_view s) {
    Value v;
    v.type_ = type;
    v.offset_ = doc.text_.size();
    v.length_ = s.size();
    doc.text_.insert(doc.text_.end(), s.begin(), s.end());
    return v;
  }

  // A value with no open container is the root; otherwise it joins the innermost frame.
  bool put(Value v) {
    if (stack.empty()) {
      root = v;
      return true;
    }
    stack.back().children.push_back(v);
    return true;
  }

  bool number_text(std::string_view s) { return put(text_value(Value::Type::Number, s)); }
  // Integers are rendered back to decimal text so that every number is stored lexically; 32 bytes
  // is enough for any 64-bit value with its sign.
  template <class Int>
  bool integer(Int v) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return number_text(std::string_view(buf, static_cast<std::size_t>(end - buf)));
  }

  bool null() { return put(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.type_ = Value::Type::Boolean;
    v.flag_ = b;
    return put(v);
  }
  bool number_integer(number_integer_t v) { return integer(v); }
  bool number_unsigned(number_unsigned_t v) { return integer(v); }
  // Floats keep the parser's lexical string, so "1.50" is stored and dumped as written rather than
  // reformatted.
  bool number_float(number_float_t v, const string_t& lexical) {
    // 1e400 is valid JSON but would reach readers as infinity.
    if (!std::isfinite(v)) return fail(ParseErrorCode::Syntax, 0, "number out of range");
    return number_text(lexical);
  }
  bool string(string_t& s) { return put(text_value(Value::Type::String, s)); }
  bool binary(binary_t&) { return fail(ParseErrorCode::Syntax, 0, "binary value"); }

  bool open(Value::Type type) {
    // Depth counts the container being opened: with max_depth 2, "[[1]]" passes and "[[[1]]]"
    // fails at the third bracket.
    if (stack.size() + 1 > max_depth) return fail(ParseErrorCode::TooDeep, 0, "nesting too deep");
    stack.push_back(Frame{type, {}, {}});
    return true;
  }
  bool start_object(std::size_t) { return open(Value::Type::Object); }
  bool start_array(std::size_t) { return open(Value::Type::Array); }
  bool key(string_t& k) {
    auto& frame = stack.back();
    if (!frame.keys.insert(k).second) return fail(ParseErrorCode::DuplicateKey, 0, "duplicate object key");
    frame.children.push_back(text_value(Value::Type::String, k));
    return true;
  }
  // Nested containers closed earlier, so their own children already sit in nodes_ before this
  // block. The container records where its children start; for objects the count is halved, so
  // {"a":1,"b":2} has 4 children and a count of 2.
  bool close() {
    Frame frame = std::move(stack.back());
    stack.pop_back();
    Value v;
    v.type_ = frame.type;
    v.offset_ = doc.nodes_.size();
    std::size_t n = frame.children.size();
    v.count_ = static_cast<std::uint32_t>(frame.type == Value::Type::Object ? n / 2 : n);
    doc.nodes_.insert(doc.nodes_.end(), frame.children.begin(), frame.children.end());
    return put(v);
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // A position past the last byte means the input ran out before the value was complete.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    // The lexer counts the end of input as one more character read.
    auto code = position > text_size ? ParseErrorCode::Truncated : ParseErrorCode::Syntax;
    return fail(code, position, e.what());
  }

  // The pointer fix-up must follow shrink_to_fit, since shrinking may reallocate both buffers and
  // invalidate earlier addresses.
  Document finish() {
    doc.nodes_.push_back(root);
    // Documents live long (a reply's wire output stays with the
    // conversation): keep what they hold, not what growing them reserved.
    doc.text_.shrink_to_fit();
    doc.nodes_.shrink_to_fit();
    for (auto& node : doc.nodes_) {
      if (node.type_ == Value::Type::String || node.type_ == Value::Type::Number)
        node.text_ = doc.text_.data() + node.offset_;
      else if (node.type_ == Value::Type::Array || node.type_ == Value::Type::Object)
        node.children_ = doc.nodes_.data() + node.offset_;
    }
    // doc is a member, so it needs an explicit move rather than a copy.
    return std::move(doc);
  }
};

std::string_view Value::as_string() const noexcept {
  if (type_ != Type::String && type_ != Type::Number) return {};
  return {text_, length_};
}

// The whole text must convert: "1.0", "1e3" and values beyond the int64 range yield nullopt.
std::optional<std::int64_t> Value::as_int64() const noexcept {
  if (type_ != Type::Number) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text_, text_ + length_, v);
  if (ec != std::errc() || end != text_ + length_) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> Value::as_uint64() const noexcept {
  // Text starting with '-' is refused up front, so "-0" is also nullopt.
  if (type_ != Type::Number || (length_ > 0 && text_[0] == '-')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text_, text_ + length_, v);
  if (ec != std::errc() || end != text_ + length_) return std::nullopt;
  return v;
}

// "1e-2" gives 0.01; values that overflow a double or are not finite yield nullopt.
std::optional<double> Value::as_double() const noexcept {
  if (type_ != Type::Number) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text_, text_ + length_, v);
  if (ec != std::errc() || end != text_ + length_ || !std::isfinite(v)) return std::nullopt;
  return v;
}

const Value& Value::operator[](std::size_t i) const noexcept { return children_[i]; }

std::string_view Value::key(std::size_t i) const noexcept { return children_[2 * i].as_string(); }

const Value& Value::value(std::size_t i) const noexcept { return children_[2 * i + 1]; }

// A linear scan in source order. Keys are unique per object, so the first match is the only one.
const Value* Value::find(std::string_view name) const noexcept {
  if (type_ != Type::Object) return nullptr;
  for (std::size_t i = 0; i < count_; ++i)
    if (key(i) == name) return &value(i);
  return nullptr;
}

// Recursion depth follows nesting depth, which parsing capped at 512. Keys are re-escaped from
// their decoded text.
void Value::dump_to(std::string& out) const {
  switch (type_) {
    case Type::Null: out += "null"; break;
    case Type::Boolean: out += flag_ ? "true" : "false"; break;
    case Type::Number: out.append(text_, length_); break;
    case Type::String: escape_to(out, as_string()); break;
    case Type::Array:
      out.push_back('[');
      for (std::size_t i = 0; i < count_; ++i) {
        if (i) out.push_back(',');
        children_[i].dump_to(out);
      }
      out.push_back(']');
      break;
    case Type::Object:
      out.push_back('{');
      for (std::size_t i = 0; i < count_; ++i) {
        if (i) out.push_back(',');
        escape_to(out, key(i));
        out.push_back(':');
        value(i).dump_to(out);
      }
      out.push_back('}');
      break;
  }
}

std::string Value::dump() const {
  std::string out;
  dump_to(out);
  return out;
}

// The checks run in order: size, byte order mark, UTF-8, then the parser. Strict mode allows
// nothing but whitespace after the single value.
ParseResult parse(std::string_view text, Limits limits) {
  if (text.size() > limits.max_bytes)
    return ParseError{ParseErrorCode::TooLarge, limits.max_bytes, "JSON text exceeds the byte limit"};
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF")
    return ParseError{ParseErrorCode::Syntax, 0, "byte order mark"};
  if (!tarnel::support::valid_utf8(text)) return ParseError{ParseErrorCode::InvalidUtf8, 0, "invalid UTF-8"};
  DocumentBuilder builder(limits.max_depth, text.size());
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
  // The builder's error is preferred because it carries a specific code and offset; a bare false
  // from the parser gets the generic one.
  if (!ok || builder.error) {
    if (builder.error) return std::move(*builder.error);
    return ParseError{ParseErrorCode::Syntax, 0, "malformed JSON"};
  }
  return builder.finish();
}

// The error detail is dropped; callers that need the reason use parse.
SharedDocument parse_shared(std::string_view text, Limits limits) {
  auto result = parse(text, limits);
  if (auto* doc = std::get_if<Document>(&result)) return std::make_shared<const Document>(std::move(*doc));
  return nullptr;
}

}  // namespace osk::json
