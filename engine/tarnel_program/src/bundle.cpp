/*
 * Seals program bundles and program versions into records with an id and canonical text, and reads
 * them back strictly. The bundle constructor recomputes every core's definition hash from its
 * definition before sealing all fields, so the stored hashes and the id always follow the content.
 * parse() checks the schema version, the engine and core shapes and each core's stored hash
 * against a fresh one, then rebuilds through the constructor, so the id is derived again rather
 * than read. A version's id likewise derives from its bundle id, owner scope, policy hash and
 * guarantee.
 */
#include "tarnel/program/bundle.hpp"

#include <stdexcept>

#include "tarnel/program/records.hpp"
#include "tarnel/support/json_text.hpp"

namespace tarnel::program {

namespace {

// Hashes the canonical dump of the definition; a definition the canonical dumper rejects surfaces
// as std::invalid_argument prefixed "core definition: ".
std::string definition_hash(const json& definition) {
  try {
    return sha256_ref(support::dump_canonical(definition));
  } catch (const support::JsonError& e) {
    throw std::invalid_argument(std::string("core definition: ") + e.what());
  }
}

// Writes program_schema_version as the constant 1, the only value parse() accepts; cores and
// diagnostics keep their order.
json bundle_fields(const BundleContent& c) {
  json cores = json::array();
  for (const auto& core : c.cores)
    cores.push_back({{"name", core.name}, {"definition_hash", core.definition_hash}, {"definition", core.definition}});
  json diagnostics = json::array();
  for (const auto& d : c.diagnostics) diagnostics.push_back(to_json(d));
  json f = json::object();
  f["source_kind"] = to_text(c.source_kind);
  f["source_id"] = c.source_id;
  f["source_hash"] = c.source_hash;
  f["registry_fingerprint"] = c.registry_fingerprint;
  f["build_id"] = c.build_id;
  f["engine"] = {{"version", c.engine.version},
                 {"archive_digest", c.engine.archive_digest},
                 {"build_options", c.engine.build_options},
                 {"profile", c.engine.profile}};
  f["execution_guarantee"] = to_text(c.execution_guarantee);
  f["capabilities"] = string_array(c.capabilities);
  f["effects"] = string_array(c.effects);
  f["program_schema_version"] = 1;
  f["cores"] = std::move(cores);
  f["main"] = c.main;
  f["diagnostics"] = std::move(diagnostics);
  return f;
}

// A diagnostic must have exactly four members; its witness may be any JSON value and is kept as
// given.
Diagnostic read_diagnostic(const json& d) {
  if (!d.is_object() || d.size() != 4) throw std::invalid_argument("malformed bundle diagnostic");
  return Diagnostic{field_string(d, "code"), field_string(d, "location"), field_string(d, "message"),
                    d.at("witness")};
}

}  // namespace

json to_json(const Diagnostic& d) {
  return {{"code", d.code}, {"location", d.location}, {"message", d.message}, {"witness", d.witness}};
}

// Any definition_hash the caller supplied is overwritten here, before the fields are sealed, so
// the id covers the recomputed hashes.
ProgramBundle::ProgramBundle(BundleContent content) : content_(std::move(content)) {
  for (auto& core : content_.cores) core.definition_hash = definition_hash(core.definition);
  auto sealed = seal_record("program_bundle", bundle_fields(content_));
  id_ = std::move(sealed.id);
  canonical_ = std::move(sealed.text);
}

ProgramBundle ProgramBundle::seal(BundleContent content) { return ProgramBundle(std::move(content)); }

const SealedCoreDefinition* ProgramBundle::core(std::string_view name) const noexcept {
  for (const auto& c : content_.cores)
    if (c.name == name) return &c;
  return nullptr;
}

// open_record is given the thirteen expected field names that bundle_fields writes.
ProgramBundle ProgramBundle::parse(std::string_view text) {
  const json f = open_record(text, "program_bundle",
                             {"source_kind", "source_id", "source_hash", "registry_fingerprint", "build_id", "engine",
                              "execution_guarantee", "capabilities", "effects", "program_schema_version", "cores",
                              "main", "diagnostics"});
  if (field_u64(f, "program_schema_version") != 1)
    throw std::invalid_argument("tarnel.program_bundle: unsupported program_schema_version");
  BundleContent c;
  c.source_kind = parse_source_kind(field_string(f, "source_kind"));
  c.source_id = field_string(f, "source_id");
  c.source_hash = field_string(f, "source_hash");
  check_digest_ref(c.source_hash, "source_hash");
  c.registry_fingerprint = field_string(f, "registry_fingerprint");
  c.build_id = field_string(f, "build_id");
  const auto& engine = field_object(f, "engine");
  // The engine object must have exactly its four fields; an extra or missing one is refused.
  if (engine.size() != 4) throw std::invalid_argument("tarnel.program_bundle: malformed engine");
  c.engine = {field_string(engine, "version"), field_string(engine, "archive_digest"),
              field_string(engine, "build_options"), field_string(engine, "profile")};
  c.execution_guarantee = parse_execution_guarantee(field_string(f, "execution_guarantee"));
  c.capabilities = field_strings(f, "capabilities");
  c.effects = field_strings(f, "effects");
  for (const auto& core : field_array(f, "cores")) {
    if (!core.is_object() || core.size() != 3) throw std::invalid_argument("tarnel.program_bundle: malformed core");
    SealedCoreDefinition s{field_string(core, "name"), field_string(core, "definition_hash"),
                           field_object(core, "definition")};
    // The constructor would recompute the hash anyway, so this comparison is what makes parse()
    // refuse text whose definition and stored hash disagree.
    if (s.definition_hash != definition_hash(s.definition))
      throw std::invalid_argument("tarnel.program_bundle: definition_hash of core '" + s.name + "' does not match");
    c.cores.push_back(std::move(s));
  }
  c.main = field_array(f, "main");
  for (const auto& d : field_array(f, "diagnostics")) c.diagnostics.push_back(read_diagnostic(d));
  // Going through the constructor re-seals, so the id derives from the parsed content.
  return ProgramBundle(std::move(c));
}

ProgramVersion ProgramVersion::create(std::string bundle_id, std::string owner_scope,
                                      std::string policy_snapshot_hash, ExecutionGuarantee guarantee) {
  ProgramVersion v;
  v.bundle_id_ = std::move(bundle_id);
  v.owner_scope_ = std::move(owner_scope);
  v.policy_snapshot_hash_ = std::move(policy_snapshot_hash);
  v.guarantee_ = guarantee;
  auto sealed = seal_record("program_version", {{"bundle_id", v.bundle_id_},
                                                {"owner_scope", v.owner_scope_},
                                                {"policy_snapshot_hash", v.policy_snapshot_hash_},
                                                {"execution_guarantee", to_text(guarantee)}});
  v.id_ = std::move(sealed.id);
  v.canonical_ = std::move(sealed.text);
  return v;
}

// Built through create(), so the id is recomputed from the four fields.
ProgramVersion ProgramVersion::parse(std::string_view text) {
  const json f = open_record(text, "program_version",
                             {"bundle_id", "owner_scope", "policy_snapshot_hash", "execution_guarantee"});
  return create(field_string(f, "bundle_id"), field_string(f, "owner_scope"), field_string(f, "policy_snapshot_hash"),
                parse_execution_guarantee(field_string(f, "execution_guarantee")));
}

}  // namespace tarnel::program
