// A program source: JavaScript text, or a program document given as JSON.
#pragma once

#include <string>
#include <vector>

#include "tarnel/json.hpp"
#include "tarnel/program/enums.hpp"

namespace tarnel::program {

// Pre-resolved module inputs. Only the built-in "tarnel" module may be
// imported, so a source carries none of these; the types keep the
// constructor's shape for hosts that pass empty lists.
struct ImportRef {
  std::string specifier;
  std::string digest;
};
struct SourceMapEntry {
  std::string generated;
  std::string original;
};
struct SealedJavaScriptModule {
  std::string specifier;
  std::string text;
};

class ProgramSource {
 public:
  static constexpr const char* JAVASCRIPT_ENGINE_VERSION = "quickjs-ng 0.17.0";
  static constexpr const char* JAVASCRIPT_QUICKJS_ARCHIVE_DIGEST =
      "sha256:43d2e48272208721a7aaea8e3f02d4b9318f12ef20cc4f5421b59d9a470706ef";
  static constexpr const char* JAVASCRIPT_QUICKJS_BUILD_OPTIONS =
      "-O2 -DNDEBUG -D_GNU_SOURCE -fPIC -fvisibility=hidden;"
      "intrinsics=BaseObjects,Eval,RegExp,JSON,MapSet,Promise;"
      "patch=tarnel-native-ticks.patch";
  static constexpr const char* JAVASCRIPT_PROFILE = "tarnel-js-authoring/v1";

  // Throws std::invalid_argument for invalid UTF-8, an empty id or any
  // import, source map or sealed module.
  static ProgramSource from_javascript(std::string source_id, std::string source_text,
                                       std::vector<ImportRef> imports = {},
                                       std::vector<SourceMapEntry> source_map = {},
                                       std::vector<SealedJavaScriptModule> sealed_modules = {});
  // A program document supplied as JSON (checked when compiled).
  static ProgramSource from_document(std::string source_id, json document);
  // Strict reader of serialize_canonical(); throws std::invalid_argument.
  static ProgramSource parse(std::string_view text);

  SourceKind kind() const noexcept { return kind_; }
  const std::string& source_id() const noexcept { return source_id_; }
  // "sha256:<hex>" of the JavaScript text, or of the document's canonical text.
  const std::string& source_hash() const noexcept { return source_hash_; }
  // The JavaScript text (empty for a document source).
  const std::string& text() const noexcept { return text_; }
  // The document of a CanonicalJson source; null for JavaScript.
  const json& document() const noexcept { return document_; }
  const std::string& id() const noexcept { return id_; }
  const std::string& serialize_canonical() const noexcept { return canonical_; }

 private:
  ProgramSource() = default;
  void seal();

  SourceKind kind_ = SourceKind::JavaScript;
  std::string source_id_;
  std::string source_hash_;
  std::string text_;
  json document_;
  std::string id_;
  std::string canonical_;
};

}  // namespace tarnel::program
