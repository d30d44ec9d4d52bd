// Compiled programs: the sealed bundle and the admitted version.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tarnel/json.hpp"
#include "tarnel/program/enums.hpp"

namespace tarnel::program {

// One problem found while compiling or checking a program; the compile error carries one of these
// per problem, and a bundle keeps only the warnings.
struct Diagnostic {
  std::string code;      // "program.syntax", "graph.E3", ...
  std::string location;  // "<source_id>:<line>:<col>" or "<source_id>:<JSONPath>"
  std::string message;
  // Free-form JSON carried beside the message; nothing in this struct constrains its shape.
  json witness;
};

// Builds the JSON form of one diagnostic, covering its four fields.
json to_json(const Diagnostic& diagnostic);

// One named core inside a bundle; the bundle's core lookup finds it by name.
struct SealedCoreDefinition {
  std::string name;
  // Left for seal to compute and for parse to re-check against the definition.
  std::string definition_hash;  // "sha256:" + hex of the canonical definition
  json definition;              // upgraded graph definition v1
};

// The JavaScript engine a bundle was compiled with.
struct EngineIdentity {
  std::string version;
  std::string archive_digest;
  std::string build_options;
  std::string profile;
};

// The unsealed input to ProgramBundle::seal. Its defaults describe a JavaScript source under the
// Strict guarantee with no operations.
struct BundleContent {
  SourceKind source_kind = SourceKind::JavaScript;
  std::string source_id;
  std::string source_hash;
  std::string registry_fingerprint;
  std::string build_id;
  EngineIdentity engine;
  // The ExecutionGuarantee comment says a bundle carries the weakest guarantee it uses, so Strict
  // is a starting point that weakest() can only lower toward Unmanaged.
  ExecutionGuarantee execution_guarantee = ExecutionGuarantee::Strict;
  std::vector<std::string> capabilities;  // sorted, unique
  std::vector<std::string> effects;       // sorted, unique
  // Callers may leave each definition_hash empty, because seal fills them in.
  std::vector<SealedCoreDefinition> cores;
  // Starts as an empty array rather than null, so a bundle with no operations still holds an array
  // here.
  json main = json::array();              // the document's operations
  std::vector<Diagnostic> diagnostics;    // warnings
};

// Only seal and parse can make one, because the constructor is private, so every instance carries
// a computed id and canonical text. The content is read through const accessors only.
class ProgramBundle {
 public:
  // Seals `content`: computes each definition hash and the bundle id.
  static ProgramBundle seal(BundleContent content);
  // Strict reader; re-checks every definition hash. Throws
  // std::invalid_argument.
  static ProgramBundle parse(std::string_view text);

  const std::string& id() const noexcept { return id_; }
  SourceKind source_kind() const noexcept { return content_.source_kind; }
  const std::string& source_id() const noexcept { return content_.source_id; }
  const std::string& source_hash() const noexcept { return content_.source_hash; }
  const std::string& registry_fingerprint() const noexcept { return content_.registry_fingerprint; }
  const std::string& build_id() const noexcept { return content_.build_id; }
  const EngineIdentity& engine() const noexcept { return content_.engine; }
  ExecutionGuarantee execution_guarantee() const noexcept { return content_.execution_guarantee; }
  const std::vector<std::string>& capabilities() const noexcept { return content_.capabilities; }
  const std::vector<std::string>& effects() const noexcept { return content_.effects; }
  const std::vector<SealedCoreDefinition>& sealed_core_definitions() const noexcept { return content_.cores; }
  // The result points into this bundle's own cores, so it must not outlive the bundle.
  const SealedCoreDefinition* core(std::string_view name) const noexcept;
  const json& main() const noexcept { return content_.main; }
  const std::vector<Diagnostic>& diagnostics() const noexcept { return content_.diagnostics; }
  // Returns text stored when the bundle was made; it does not serialize again on each call.
  const std::string& serialize_canonical() const noexcept { return canonical_; }

 private:
  explicit ProgramBundle(BundleContent content);
  BundleContent content_;
  std::string id_;
  std::string canonical_;
};

// A bundle admitted under an owner scope and policy.
class ProgramVersion {
 public:
  // Ties a bundle id to an owner scope, a policy snapshot hash and a guarantee.
  static ProgramVersion create(std::string bundle_id, std::string owner_scope, std::string policy_snapshot_hash,
                               ExecutionGuarantee guarantee);
  static ProgramVersion parse(std::string_view text);

  const std::string& id() const noexcept { return id_; }
  const std::string& bundle_id() const noexcept { return bundle_id_; }
  const std::string& ownership_scope() const noexcept { return owner_scope_; }
  const std::string& policy_snapshot_hash() const noexcept { return policy_snapshot_hash_; }
  ExecutionGuarantee execution_guarantee() const noexcept { return guarantee_; }
  const std::string& serialize_canonical() const noexcept { return canonical_; }

 private:
  // Private, so create and parse are the only ways to make a version.
  ProgramVersion() = default;
  std::string bundle_id_;
  std::string owner_scope_;
  std::string policy_snapshot_hash_;
  ExecutionGuarantee guarantee_ = ExecutionGuarantee::Strict;
  std::string id_;
  std::string canonical_;
};

}  // namespace tarnel::program
