#!/usr/bin/env python3
"""Generates the built-in provider policy documents.

Reads the readable sources in tools/provider_policy/, checks their structure,
and writes them as compact JSON with sorted keys into committed .inc files
that the libraries compile in:

    families.json        the families document      engine/osk_descriptor/generated/provider_policy.inc
    codec_defaults.json  the codec defaults         engine/osk_descriptor/generated/codec_defaults.inc
    errors.json          the error document         engine/osk_runtime/generated/error_policy.inc
    controls.json        controls each family takes engine/tarnel_llm/generated/family_controls.inc

The family list is the order of families.json; every other source must name
exactly those families.

    tools/gen_provider_policy.py          regenerate the .inc files
    tools/gen_provider_policy.py --check  exit 1 unless they are up to date
"""
import argparse
import json
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCES = ROOT / "tools" / "provider_policy"
ENGINE = ROOT / "engine"

POLICY_BYTES = 8301
CODEC_DEFAULTS_BYTES = 760

FAMILY_KEYS = {
    "bindings", "defaults", "family", "header_version", "header_versions", "openrouter_origins",
    "reasoning_efforts", "reasoning_summaries", "required_output_cap", "server_tools", "service_tiers",
    "stop_reasons", "temperature_forbidden_model_prefixes", "temperature_range", "thinking_levels",
    "thinking_minimum", "thinking_top_p_minimum", "top_p_range",
}
DEFAULT_KEYS = {
    "include_thoughts", "max_output_tokens", "reasoning_effort", "reasoning_enabled", "reasoning_summary",
    "service_tier", "strict_tools", "temperature", "thinking_budget", "thinking_level", "thinking_summaries", "top_p",
}
MODEL_KEYS = {"defaults", "family", "input_limit", "model", "output_limit"}
STOP_KINDS = {"EndTurn", "ToolUse", "MaxTokens", "StopSequence", "ContentFilter", "Refusal", "PauseTurn",
              "ContextLimit", "MalformedCall"}
# Request controls that only some families carry (tarnel_llm checks them by
# these names at admission).
CONTROLS = {
    "cache_control", "chat_reasoning", "gemini_history_mode", "gemini_thinking_level", "gemini_tool_choice",
    "include_reasoning", "include_thoughts", "max_tool_calls", "messages_tool_choice", "output_effort",
    "parallel_tool_calls", "previous_response_id", "response_format", "responses_include", "safety_settings",
    "store", "temperature", "thinking_budget", "thinking_mode", "thinking_summaries", "top_p", "truncation",
    "verbosity",
}
ERROR_KINDS = {
    "InvalidConfig", "InvalidRequest", "Unsupported", "Transport", "ProtocolCorrupt", "Truncated", "RemoteFailure",
    "Cancelled", "DeadlineExceeded", "ResourceLimit", "Misuse", "ReplayIneligible", "Authentication", "Permission",
    "NotFound", "RateLimited", "QuotaExhausted", "LimitUnknown", "Overloaded",
}
RETRY_CLASSES = {"Never", "Transient", "AfterReset", "Unknown"}
CODEC_KEYS = {
    "chat_text_request_bytes", "descriptor_bytes", "descriptor_depth", "image_decoded_bytes", "json_bytes",
    "json_depth", "native_bytes", "native_depth", "native_members", "policy_bytes", "policy_depth", "request_bytes",
    "request_messages", "request_parts", "request_tools",
}


class SourceError(Exception):
    pass


def require(cond, what):
    if not cond:
        raise SourceError(what)


def family_names(doc):
    names = [f.get("family") for f in doc["families"]]
    require(all(isinstance(n, str) and n for n in names) and len(set(names)) == len(names),
            "policy: each family named once")
    return names


def check_policy(doc):
    require(set(doc) == {"families", "models", "revision", "version"}, "policy: top-level keys")
    require(doc["version"] == 1 and doc["revision"] == 4, "policy: version 1, revision 4")
    families = family_names(doc)
    for fam in doc["families"]:
        name = fam["family"]
        require(set(fam) == FAMILY_KEYS, f"{name}: family keys")
        require(set(fam["defaults"]) == DEFAULT_KEYS, f"{name}: defaults keys")
        require(set(fam["bindings"]) == {"max_output_tokens", "messages", "model", "stream", "usage"},
                f"{name}: bindings keys")
        require(len(fam["openrouter_origins"]) <= 1, f"{name}: at most one OpenRouter origin")
        require(all(k in STOP_KINDS for k in fam["stop_reasons"].values()), f"{name}: stop kinds")
        for tool in fam["server_tools"]:
            require(set(tool) == {"max_uses", "name", "type"}, f"{name}: server tool keys")
        for key in ("temperature_range", "top_p_range"):
            require(len(fam[key]) == 2 and fam[key][0] <= fam[key][1], f"{name}: {key}")
    require(len(doc["models"]) == len(families), "policy: one model per family")
    require(sorted(m.get("family") for m in doc["models"]) == sorted(families), "policy: model families")
    for model in doc["models"]:
        require(set(model) == MODEL_KEYS, f"{model.get('model')}: model keys")
        require(set(model["defaults"]) == DEFAULT_KEYS, f"{model['model']}: defaults keys")


def check_codec_defaults(doc):
    require(set(doc) == {"admission", "resources", "version"} and doc["version"] == 1, "codec defaults: top level")
    for section in ("admission", "resources"):
        require(set(doc[section]) == CODEC_KEYS, f"codec defaults: {section} keys")
        for key, value in doc[section].items():
            require(isinstance(value, int) and value > 0, f"codec defaults: {section}.{key}")
            require(value <= doc["admission"][key], f"codec defaults: {section}.{key} above its ceiling")


def check_controls(doc, families):
    require(set(doc) == {"families", "version"} and doc["version"] == 1, "controls: top level")
    require(sorted(doc["families"]) == sorted(families), "controls: one entry per family")
    for name, controls in doc["families"].items():
        require(all(c in CONTROLS for c in controls), f"controls: {name}: unknown control")
        require(len(set(controls)) == len(controls), f"controls: {name}: a control listed twice")


def check_mapping(mapping, what):
    require(isinstance(mapping, list) and len(mapping) == 2, f"{what}: a kind and a retry class")
    require(mapping[0] in ERROR_KINDS and mapping[1] in RETRY_CLASSES, f"{what}: kind or retry class")


def check_errors(doc, families):
    require(set(doc) == {"statuses", "vendor_codes", "version"} and doc["version"] == 1, "errors: top level")
    for status, mapping in doc["statuses"].items():
        check_mapping(mapping, f"errors: status {status}")
    for family, codes in doc["vendor_codes"].items():
        require(family in families, f"errors: vendor codes of unknown family {family}")
        for code, mapping in codes.items():
            check_mapping(mapping, f"errors: {family} {code}")


def compact(doc):
    return json.dumps(doc, sort_keys=True, separators=(",", ":"), ensure_ascii=True, allow_nan=False)


def render(source, text):
    delim = "osk_doc"
    require(f"){delim}\"" not in text, "document contains the literal delimiter")
    return (f"// Generated by tools/gen_provider_policy.py from tools/provider_policy/{source}; do not edit.\n"
            f"// {len(text)} bytes.\nR\"{delim}({text}){delim}\"\n")


def read(source):
    return json.loads((SOURCES / source).read_text())


def generate():
    """The files to write, by path: (source, text)."""
    policy, codec, errors, controls = (read(name) for name in
                                       ("families.json", "codec_defaults.json", "errors.json", "controls.json"))
    check_policy(policy)
    families = family_names(policy)
    check_codec_defaults(codec)
    check_errors(errors, families)
    check_controls(controls, families)
    policy_text, codec_text = compact(policy), compact(codec)
    require(len(policy_text) == POLICY_BYTES, f"policy document is {len(policy_text)} bytes, not {POLICY_BYTES}")
    require(len(codec_text) == CODEC_DEFAULTS_BYTES,
            f"codec defaults document is {len(codec_text)} bytes, not {CODEC_DEFAULTS_BYTES}")
    outputs = {
        "osk_descriptor/generated/provider_policy.inc": ("families.json", policy_text),
        "osk_descriptor/generated/codec_defaults.inc": ("codec_defaults.json", codec_text),
        "osk_runtime/generated/error_policy.inc": ("errors.json", compact(errors)),
        "tarnel_llm/generated/family_controls.inc": ("controls.json", compact(controls)),
    }
    return {ENGINE / path: render(source, text) for path, (source, text) in outputs.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="compare with the committed files instead of writing")
    args = parser.parse_args()
    try:
        files = generate()
    except (SourceError, KeyError, TypeError, ValueError) as e:
        print(f"gen_provider_policy: {e}", file=sys.stderr)
        return 2
    stale = []
    for path, text in files.items():
        if args.check:
            if not path.exists() or path.read_text() != text:
                stale.append(str(path.relative_to(ROOT)))
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
    if stale:
        print("gen_provider_policy: out of date: " + ", ".join(stale) + " (run tools/gen_provider_policy.py)",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
