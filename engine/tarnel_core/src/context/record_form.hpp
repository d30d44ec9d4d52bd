// The canonical record form shared by every durable context record:
// {"type":"tarnel.<kind>","v":1,<fields>,"id":"sha256:<hex>"}, the id hashing
// the canonical text without it. One writer, one strict reader and the field
// checks, so every record refuses the same things with the same words.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tarnel/json.hpp"

namespace tarnel::context_detail {

// JSON fields (content, payloads, message documents) nest at most this deep.
inline constexpr std::size_t kJsonFieldDepth = 64;

// Throws std::invalid_argument("<what>: <why>").
[[noreturn]] void refuse(std::string_view what, std::string_view why);

// "sha256:" + lower-case hex SHA-256 of `bytes`.
std::string digest_of(std::string_view bytes);
bool is_digest(std::string_view value) noexcept;

// Field checks; each throws through refuse() naming the field.
void check_text(std::string_view what, std::string_view field, std::string_view value);
void check_texts(std::string_view what, std::string_view field, const std::vector<std::string>& values);
void check_optional_text(std::string_view what, std::string_view field, const std::optional<std::string>& value);
// "" or "sha256:<64 lower-case hex>".
void check_digest_field(std::string_view what, std::string_view field, std::string_view value);
// Strings and keys UTF-8, numbers finite, nesting at most `max_depth`.
void check_json(std::string_view what, std::string_view field, const json& value,
                std::size_t max_depth = kJsonFieldDepth);
void check_unique(std::string_view what, std::string_view field, const std::vector<std::string>& values);

// Member names of closed vocabularies; a number without a name is refused.
template <class E, std::size_t N>
std::string_view name_of(std::string_view what, std::string_view field, E value,
                         const std::array<std::string_view, N>& names) {
  auto index = static_cast<std::size_t>(value);
  if (index >= N) refuse(what, std::string(field) + " names no member");
  return names[index];
}

template <class E, std::size_t N>
E member_named(std::string_view what, std::string_view field, std::string_view name,
               const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return static_cast<E>(i);
  refuse(what, std::string(field) + " names no member");
}

inline constexpr std::array<std::string_view, 5> kTrustNames{"UntrustedInput", "ModelOutput", "ToolOutput",
                                                              "Developer", "HostPolicy"};
inline constexpr std::array<std::string_view, 5> kArtifactKindNames{"RawHistory", "DerivedContext", "RequiredSkill",
                                                                     "HookOutput", "HardConstraint"};
inline constexpr std::array<std::string_view, 2> kPlacementNames{"BeforeLatestUser", "AfterLatestUser"};
inline constexpr std::array<std::string_view, 3> kGuaranteeNames{"Legacy", "Recorded", "Strict"};
inline constexpr std::array<std::string_view, 6> kDispatchStateNames{
    "Unavailable", "Missing", "AdmittedPending", "Succeeded", "Failed", "ReconciliationRequired"};

// The record being written: type and version first, fields by the caller.
json record_body(std::string_view kind);

struct Sealed {
  std::string id;
  std::string text;
};
// Computes the id over the body minus `unhashed` keys, adds it and writes the
// canonical text.
Sealed seal_text(std::string_view what, json body, std::initializer_list<std::string_view> unhashed = {});

// The members of one JSON object, read strictly: unknown and missing keys and
// wrong types are refused.
class Fields {
 public:
  Fields(std::string_view what, const json& object, const std::vector<std::string_view>& required,
         const std::vector<std::string_view>& optional = {});

  bool has(std::string_view key) const;
  const json& at(std::string_view key) const;
  std::string text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  std::uint64_t u64(std::string_view key) const;
  std::int32_t i32(std::string_view key) const;
  bool flag(std::string_view key) const;
  std::vector<std::string> texts(std::string_view key) const;

  template <class E, std::size_t N>
  E member(std::string_view key, const std::array<std::string_view, N>& names) const {
    return member_named<E>(what_, key, text(key), names);
  }

 private:
  [[noreturn]] void wrong(std::string_view key, std::string_view expected) const;

  std::string what_;
  const json& object_;
};

// A stored record: parsed strictly, its bytes canonical, its type, version
// and id checked. `unhashed` keys are optional and excluded from the id.
class StoredRecord {
 public:
  StoredRecord(std::string_view what, std::string_view kind, std::string_view text,
               std::initializer_list<std::string_view> fields, std::initializer_list<std::string_view> optional = {},
               std::initializer_list<std::string_view> unhashed = {});
  // The fields refer into the body this object owns.
  StoredRecord(const StoredRecord&) = delete;
  StoredRecord& operator=(const StoredRecord&) = delete;

  const Fields& fields() const noexcept { return fields_; }
  const std::string& id() const noexcept { return id_; }

 private:
  json body_;
  Fields fields_;
  std::string id_;
};

// After a parse has rebuilt a record from its fields: the rebuilt text must be
// the stored text, so anything the checks bind or normalise cannot drift.
void require_same_text(std::string_view what, std::string_view stored, std::string_view rebuilt);

}  // namespace tarnel::context_detail
