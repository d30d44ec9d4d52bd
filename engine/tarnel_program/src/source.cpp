/*
 * Builds ProgramSource values either from JavaScript text or from a JSON document, and rebuilds
 * them from their sealed record text. Both factories check the id, record a sha256 reference of
 * the content, and then call seal(). seal() turns the kind, id, hash and content into a
 * "program_source" record and keeps that record's id and canonical text. parse() reads such a
 * record and sends each field back through the same factory, so every check and the hash run
 * again. It then requires the stored source_hash to equal the recomputed one.
 */
#include "tarnel/program/source.hpp"

#include <stdexcept>

#include "tarnel/program/records.hpp"
#include "tarnel/support/json_text.hpp"

namespace tarnel::program {

namespace {

// Both factories, and so parse(), reject an empty id or one that is not valid UTF-8 before any
// other work is done.
void check_id(const std::string& source_id) {
  if (source_id.empty()) throw std::invalid_argument("program source id must not be empty");
  if (!support::valid_utf8(source_id)) throw std::invalid_argument("program source id is not valid UTF-8");
}

}  // namespace

ProgramSource ProgramSource::from_javascript(std::string source_id, std::string source_text,
                                             std::vector<ImportRef> imports, std::vector<SourceMapEntry> source_map,
                                             std::vector<SealedJavaScriptModule> sealed_modules) {
  check_id(source_id);
  if (!support::valid_utf8(source_text)) throw std::invalid_argument("program source text is not valid UTF-8");
  // Only the built-in "tarnel" module is importable; nothing else is sealed in.
  if (!imports.empty() || !source_map.empty() || !sealed_modules.empty())
    throw std::invalid_argument("program sources take no imports, source maps or sealed modules");
  ProgramSource out;
  out.kind_ = SourceKind::JavaScript;
  out.source_id_ = std::move(source_id);
  out.text_ = std::move(source_text);
  // The hash covers only the text, so two sources with the same text and different ids share a
  // source_hash; the ids still make their sealed records differ.
  out.source_hash_ = sha256_ref(out.text_);
  out.seal();
  return out;
}

ProgramSource ProgramSource::from_document(std::string source_id, json document) {
  check_id(source_id);
  ProgramSource out;
  out.kind_ = SourceKind::CanonicalJson;
  out.source_id_ = std::move(source_id);
  try {
    // Hashing the canonical dump means a change in key order or whitespace leaves the hash the
    // same. A document that cannot be dumped becomes std::invalid_argument before document_ is
    // set.
    out.source_hash_ = sha256_ref(support::dump_canonical(document));
  } catch (const support::JsonError& e) {
    throw std::invalid_argument(std::string("program document: ") + e.what());
  }
  out.document_ = std::move(document);
  out.seal();
  return out;
}

// This must run after every field is set, because the id and canonical text come from those
// fields. Only the field matching the kind goes in: text for JavaScript, document otherwise.
void ProgramSource::seal() {
  json fields = json::object();
  fields["kind"] = to_text(kind_);
  fields["source_id"] = source_id_;
  fields["source_hash"] = source_hash_;
  if (kind_ == SourceKind::JavaScript)
    fields["text"] = text_;
  else
    fields["document"] = document_;
  auto sealed = seal_record("program_source", std::move(fields));
  id_ = std::move(sealed.id);
  canonical_ = std::move(sealed.text);
}

ProgramSource ProgramSource::parse(std::string_view text) {
  const json f = open_record(text, "program_source", {"kind", "source_id", "source_hash"}, {"text", "document"});
  const auto kind = parse_source_kind(field_string(f, "kind"));
  ProgramSource out;
  if (kind == SourceKind::JavaScript) {
    if (!f.contains("text") || f.contains("document"))
      throw std::invalid_argument("tarnel.program_source: a JavaScript source carries exactly its text");
    // Rebuilding through the factory checks the UTF-8 again and recomputes the hash. It also
    // reseals, so the new id comes from the content and not from the record text.
    out = from_javascript(field_string(f, "source_id"), field_string(f, "text"));
  } else if (kind == SourceKind::CanonicalJson) {
    if (!f.contains("document") || f.contains("text"))
      throw std::invalid_argument("tarnel.program_source: a document source carries exactly its document");
    out = from_document(field_string(f, "source_id"), f.at("document"));
  } else {
    throw std::invalid_argument("tarnel.program_source: builder sources have no text form");
  }
  // A record whose stored hash disagrees with its content is refused even if every other field
  // parsed.
  if (out.source_hash_ != field_string(f, "source_hash"))
    throw std::invalid_argument("tarnel.program_source: source_hash does not match the source");
  return out;
}

}  // namespace tarnel::program
