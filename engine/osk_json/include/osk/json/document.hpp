// Immutable JSON documents for provider payloads.
//
// Every payload that comes from outside (tool-call arguments, wire events,
// envelopes, archive records) is parsed here, under a byte and a depth limit,
// refusing duplicate keys, invalid UTF-8, lone surrogate escapes, a byte order
// mark and non-finite numbers. A parsed document never changes, so records
// share it through `SharedDocument` instead of copying it.
//
// Numbers keep their lexical text, so an integer of any width passes through
// unchanged; `dump()` writes compact text in source order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace osk::json {

struct Limits {
  std::uint64_t max_bytes = 1048576;
  std::uint64_t max_depth = 64;  // the outermost container is depth 1
};

enum class ParseErrorCode : std::int32_t {
  TooLarge = 0,      // longer than Limits::max_bytes
  TooDeep = 1,       // nested deeper than Limits::max_depth
  DuplicateKey = 2,  // an object names one key twice
  Truncated = 3,     // the text ends before the value does (also: empty text)
  Syntax = 4,        // anything else that is not one RFC 8259 value
  InvalidUtf8 = 5,
};

struct ParseError {
  ParseErrorCode code = ParseErrorCode::Syntax;
  std::uint64_t offset = 0;  // byte offset where the problem was seen
  std::string message;
};

class Document;

// A node of a document. Values are only reachable through their document and
// live exactly as long as it.
class Value {
 public:
  enum class Type : std::uint8_t { Null, Boolean, Number, String, Array, Object };

  Type type() const noexcept { return type_; }
  bool is_null() const noexcept { return type_ == Type::Null; }
  bool is_bool() const noexcept { return type_ == Type::Boolean; }
  bool is_number() const noexcept { return type_ == Type::Number; }
  bool is_string() const noexcept { return type_ == Type::String; }
  bool is_array() const noexcept { return type_ == Type::Array; }
  bool is_object() const noexcept { return type_ == Type::Object; }

  // False for anything that is not `true`.
  bool as_bool() const noexcept { return type_ == Type::Boolean && flag_; }
  // The decoded text of a string, the lexical text of a number, else empty.
  std::string_view as_string() const noexcept;
  // Numbers that fit the requested type exactly; nullopt otherwise.
  std::optional<std::int64_t> as_int64() const noexcept;
  std::optional<std::uint64_t> as_uint64() const noexcept;
  std::optional<double> as_double() const noexcept;

  // Elements of an array or members of an object; 0 for scalars.
  std::size_t size() const noexcept { return count_; }
  // Array element i. Requires is_array() and i < size().
  const Value& operator[](std::size_t i) const noexcept;
  // Object member i (source order). Requires is_object() and i < size().
  std::string_view key(std::size_t i) const noexcept;
  const Value& value(std::size_t i) const noexcept;
  // The member named `name`, or nullptr (also for non-objects).
  const Value* find(std::string_view name) const noexcept;

  // Compact JSON text of this value.
  std::string dump() const;
  void dump_to(std::string& out) const;

 private:
  friend class Document;
  friend struct DocumentBuilder;

  Type type_ = Type::Null;
  bool flag_ = false;
  std::uint32_t count_ = 0;
  // While building: offsets into the document's text and node storage.
  // Afterwards the pointers below are fixed up from them.
  std::size_t offset_ = 0;
  std::size_t length_ = 0;
  const char* text_ = nullptr;
  const Value* children_ = nullptr;  // objects: key, value, key, value, ...
};

class Document {
 public:
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  const Value& root() const noexcept { return nodes_.back(); }
  std::string dump() const { return root().dump(); }

 private:
  friend struct DocumentBuilder;
  Document() = default;

  // Both buffers are heap storage that a move hands over intact, so the
  // pointers inside the nodes stay valid when a document moves.
  std::vector<char> text_;
  std::vector<Value> nodes_;  // the root is the last node
};

using SharedDocument = std::shared_ptr<const Document>;

using ParseResult = std::variant<Document, ParseError>;

// Parses exactly one JSON value (surrounding whitespace allowed).
ParseResult parse(std::string_view text, Limits limits);

// The shared form of a successful parse, or nullptr on a parse error.
SharedDocument parse_shared(std::string_view text, Limits limits);

}  // namespace osk::json
