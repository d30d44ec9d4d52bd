/*
 * Admits and encodes provider requests for the one family its descriptor names. The constructor
 * resolves that family's policy, its codec, its list of carried controls, and whether the base URL
 * shares an origin with one of the family's OpenRouter origins, and stores them in a shared State
 * that later calls only read. prepare first runs admit, which picks the model, merges the
 * settings, and checks controls, values, output cap, thinking, tool names, tool choices and
 * content in a fixed order. It then encodes the request through the codec and checks the encoded
 * size. A refusal from any step becomes a refused PreparedProviderRequest instead of an escaping
 * exception.
 */
#include "tarnel/llm/schema_provider.hpp"

#include <cmath>
#include <stdexcept>

#include "codec.hpp"
#include "dispatch.hpp"
#include "families.hpp"
#include "gemini_common.hpp"
#include "osk/image.hpp"
#include "tarnel/chat/chat.hpp"
#include "tarnel/support/json_text.hpp"

namespace tarnel::llm {

using detail::EncodeInput;
using detail::Refusal;
using detail::refuse;
using detail::Settings;
using osk::ErrorKind;

// Built once in the constructor and never changed afterwards. Every prepare call reads these
// fields, and admitted requests share the descriptor and the executor.
struct SchemaProvider::State {
  std::shared_ptr<const osk::descriptor::ValidatedDescriptor> descriptor;
  const osk::descriptor::FamilyPolicy* family = nullptr;  // owned by the descriptor's policy
  Defaults defaults;
  bool openrouter = false;
  const detail::FamilyCodec* codec = nullptr;
  // Points at the list that detail::family_controls returns for the descriptor's family.
  // FamilyControls uses it to answer check_family_controls.
  const std::vector<std::string>* controls = nullptr;  // the family's controls
};

namespace {

// scheme://host[:port] of a URL, lower-cased scheme and host.
std::string origin_of(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const std::size_t host_end = url.find('/', scheme_end + 3);
  std::string origin(url.substr(0, host_end));
  for (char& ch : origin)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return origin;
}

// Fills the target only while it is unset. When layers are applied in turn, the earliest layer to
// set a value wins.
template <class T>
void fill(std::optional<T>& target, const std::optional<T>& value) {
  if (!target && value) target = value;
}

// strict_tools and reasoning_enabled come only from defaults here, because settings_of copies
// neither of them from the request controls.
void apply_defaults(Settings& s, const osk::descriptor::RequestDefaults& d) {
  fill(s.max_output_tokens, d.max_output_tokens);
  fill(s.temperature, d.temperature);
  fill(s.top_p, d.top_p);
  fill(s.reasoning_effort, d.reasoning_effort);
  fill(s.reasoning_summary, d.reasoning_summary);
  fill(s.service_tier, d.service_tier);
  fill(s.thinking_level, d.thinking_level);
  fill(s.thinking_budget, d.thinking_budget);
  fill(s.include_thoughts, d.include_thoughts);
  fill(s.thinking_summaries, d.thinking_summaries);
  fill(s.reasoning_enabled, d.reasoning_enabled);
  fill(s.strict_tools, d.strict_tools);
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  for (const std::string& item : list)
    if (item == value) return true;
  return false;
}

bool has_tool(const ProviderRequest& request, std::string_view name) {
  for (const ChatTool& tool : request.tools)
    if (tool.name == name) return true;
  return false;
}

[[noreturn]] void unsupported(const char* control, std::string_view family) {
  refuse(ErrorKind::Unsupported, std::string(control) + " is not supported by " + std::string(family));
}

// The controls a family carries, by the names of the controls document.
struct FamilyControls {
  std::string_view family;
  const std::vector<std::string>& names;

  bool has(std::string_view control) const { return contains(names, control); }
};

// A text setting must come from the family's vocabulary; an empty
// vocabulary means the family has no such setting.
void in_vocabulary(const std::optional<std::string>& value, const std::vector<std::string>& vocabulary,
                   std::string_view family, const char* control) {
  // An unset value always passes. A family with no values for this setting refuses it as
  // Unsupported, and a value outside a non-empty list is refused as InvalidRequest.
  if (!value) return;
  if (vocabulary.empty()) unsupported(control, family);
  if (!contains(vocabulary, *value))
    refuse(ErrorKind::InvalidRequest, std::string(control) + " \"" + *value + "\" is not one of the family's values");
}

void in_range(const std::optional<double>& value, const std::pair<double, double>& range, const char* control) {
  if (!value) return;
  // Both bounds are inclusive, and NaN and infinities are refused. With the range {0, 2}, 2.0
  // passes and 2.1 is refused.
  if (!std::isfinite(*value) || *value < range.first || *value > range.second)
    refuse(ErrorKind::InvalidRequest, std::string(control) + " is outside the family's range");
}

// A part counts as native-only when it carries a signature or encrypted payload that only its own
// family's wire can replay: signed thinking, any redacted thinking, encrypted reasoning, or a
// signed thought. An unsigned thought counts as ordinary.
bool native_only_part(const osk::Part& part) {
  if (const auto* t = std::get_if<osk::Thinking>(&part)) return t->signature.has_value();
  if (std::holds_alternative<osk::RedactedThinking>(part)) return true;
  if (const auto* r = std::get_if<osk::Reasoning>(&part)) return r->encrypted_content.has_value();
  if (const auto* t = std::get_if<osk::Thought>(&part)) return t->signature.has_value();
  return false;
}

struct Checked {
  Settings settings;
  // Set from check_content. prepare hands it on as requires_native_custody.
  bool native_custody = false;
};

std::string model_name(const osk::descriptor::DescriptorPolicy& policy, const ProviderRequest& request,
                       std::string_view family) {
  // An explicit request model always wins. Otherwise the policy's default model for the family is
  // used, and a family without one refuses the request.
  if (!request.model.empty()) return request.model;
  const auto* fallback = policy.default_model(family);
  if (!fallback) refuse(ErrorKind::InvalidRequest, "a model is required");
  return fallback->model;
}

// The policy of `model` in `family` (the last one listed), or null.
const osk::descriptor::ModelPolicy* model_policy(const osk::descriptor::DescriptorPolicy& policy,
                                                 std::string_view family, const std::string& model) {
  // The loop does not stop at the first match, so a duplicate entry resolves to the one listed
  // last.
  const osk::descriptor::ModelPolicy* found = nullptr;
  for (const auto& m : policy.models())
    if (m.family == family && m.model == model) found = &m;
  return found;
}

// The request's settings: its controls, then the model's and the family's defaults.
Settings settings_of(const ProviderControls& c, std::string name, const osk::descriptor::ModelPolicy* model,
                     const osk::descriptor::FamilyPolicy& fp) {
  Settings s;
  s.model = std::move(name);
  s.max_output_tokens = c.max_output_tokens;
  s.temperature = c.temperature;
  s.top_p = c.top_p;
  s.reasoning_effort = c.reasoning_effort;
  s.reasoning_summary = c.reasoning_summary;
  s.service_tier = c.service_tier;
  s.thinking_level = c.thinking_level;
  s.thinking_budget = c.thinking_budget;
  s.include_thoughts = c.include_thoughts;
  s.thinking_summaries = c.thinking_summaries;
  // Defaults are applied in order: model defaults first, then family defaults. Because fill never
  // overwrites a value, precedence runs request, then model, then family.
  if (model) apply_defaults(s, model->defaults);
  apply_defaults(s, fp.defaults);
  // A thinking level and a thinking budget say one thing two ways, and the
  // Gemini API refuses a request with both: the one the caller set keeps the
  // other's default out, and of two defaults the budget stays.
  const bool level_set = c.thinking_level || c.gemini_thinking_level;
  // Traced cases. The caller sets a level but no budget: any default budget is dropped. The caller
  // sets only a budget: level_set is false, the budget is present, and a default level is dropped.
  // Neither is set and both defaults exist: the level is dropped and the budget stays. The caller
  // sets both: both stay, and check_thinking refuses the request.
  if (level_set && !c.thinking_budget) s.thinking_budget.reset();
  else if (!level_set && s.thinking_budget) s.thinking_level.reset();
  return s;
}

// A control set on the request, by its name in the controls document.
struct RequestedControl {
  bool set;
  const char* name;
  bool openrouter_only = false;  // carried by any family, but only to an OpenRouter origin
};

// Controls that only some families can carry (the controls document), and
// the OpenRouter-only ones. Checked on the request's own controls: a default
// the family does not use is simply not sent.
void check_family_controls(const ProviderControls& c, const FamilyControls& carried, bool openrouter) {
  // Each entry pairs "was this control set on the request" with its name in the controls document.
  // Defaults are never looked at here.
  const RequestedControl requested[] = {
      {c.temperature.has_value(), "temperature"},
      {c.top_p.has_value(), "top_p"},
      {c.max_tool_calls.has_value(), "max_tool_calls"},
      {c.thinking_budget.has_value(), "thinking_budget"},
      {c.include_thoughts.has_value(), "include_thoughts"},
      {c.thinking_summaries.has_value(), "thinking_summaries"},
      {c.provider.has_value(), "provider routing", true},
      {c.response_format.has_value(), "response_format"},
      {c.store.has_value(), "store"},
      {c.chat_reasoning.has_value(), "chat_reasoning"},
      {c.include_reasoning.has_value(), "include_reasoning"},
      {c.usage_include.has_value(), "usage_include", true},
      {!c.models.empty(), "models", true},
      {c.previous_response_id.has_value() || !c.previous_response_history.empty(), "previous_response_id"},
      {c.parallel_tool_calls.has_value(), "parallel_tool_calls"},
      {c.verbosity.has_value(), "verbosity"},
      {c.truncation.has_value(), "truncation"},
      {c.responses_include.has_value(), "responses_include"},
      {c.thinking_mode.has_value(), "thinking_mode"},
      {c.output_effort.has_value(), "output_effort"},
      {c.cache_control.has_value(), "cache_control"},
      {c.messages_tool_choice.has_value(), "messages_tool_choice"},
      {c.gemini_history_mode.has_value(), "gemini_history_mode"},
      {c.gemini_thinking_level.has_value(), "gemini_thinking_level"},
      {!c.safety_settings.empty(), "safety_settings"},
      {c.gemini_tool_choice.has_value(), "gemini_tool_choice"},
  };
  for (const RequestedControl& r : requested)
    if (r.set && !(r.openrouter_only ? openrouter : carried.has(r.name))) unsupported(r.name, carried.family);
}

// Vocabularies and ranges of the family.
void check_values(const ProviderControls& c, const Settings& s, const osk::descriptor::FamilyPolicy& fp) {
  const std::string_view family = fp.family;
  // Vocabularies are checked on the request's own values, so a default outside the vocabulary
  // passes. Ranges are checked on the merged settings, so a default out of range is refused too.
  in_vocabulary(c.reasoning_effort, fp.reasoning_efforts, family, "reasoning_effort");
  in_vocabulary(c.reasoning_summary, fp.reasoning_summaries, family, "reasoning_summary");
  in_vocabulary(c.service_tier, fp.service_tiers, family, "service_tier");
  in_vocabulary(c.thinking_level, fp.thinking_levels, family, "thinking_level");
  in_range(s.temperature, fp.temperature_range, "temperature");
  in_range(s.top_p, fp.top_p_range, "top_p");
  // The model-prefix ban applies only when the caller set temperature, so a default temperature
  // for such a model is not refused here.
  if (c.temperature)
    for (const std::string& prefix : fp.temperature_forbidden_model_prefixes)
      if (s.model.starts_with(prefix))
        refuse(ErrorKind::Unsupported, "temperature is not supported by model " + s.model);
}

void check_output_cap(const Settings& s, const osk::descriptor::ModelPolicy* model,
                      const osk::descriptor::FamilyPolicy& fp) {
  const std::string_view family = fp.family;
  if (s.max_output_tokens) {
    // An output_limit of zero skips the model-limit test. For example, with a limit of 8192, a cap
    // of 8193 is refused and 8192 passes.
    if (*s.max_output_tokens == 0) refuse(ErrorKind::InvalidRequest, "max_output_tokens must be at least 1");
    if (model && model->output_limit && *s.max_output_tokens > model->output_limit)
      refuse(ErrorKind::InvalidRequest, "max_output_tokens exceeds the model's output limit of " +
                                            std::to_string(model->output_limit));
  } else if (fp.required_output_cap || family == "anthropic.messages") {
    refuse(ErrorKind::InvalidRequest, "max_output_tokens is required by " + std::string(family));
  }
}

void check_thinking(const ProviderControls& c, const Settings& s, const osk::descriptor::FamilyPolicy& fp,
                    const FamilyControls& carried) {
  const std::string_view family = fp.family;
  // For anthropic.messages with no explicit thinking mode, a thinking budget alone means manual
  // thinking.
  const bool manual_thinking = c.thinking_mode == osk::messages::ThinkingMode::Manual ||
                               (!c.thinking_mode && family == "anthropic.messages" && s.thinking_budget);
  // For anthropic.messages the budget is checked only in manual thinking; other families check it
  // whenever they carry thinking_budget.
  if (s.thinking_budget && carried.has("thinking_budget") &&
      (family != "anthropic.messages" || manual_thinking)) {
    if (*s.thinking_budget < fp.thinking_minimum)
      refuse(ErrorKind::InvalidRequest, "thinking_budget is below the family's minimum of " +
                                            std::to_string(fp.thinking_minimum));
    // Dereferencing is possible because admit has already run check_output_cap, which refuses an
    // anthropic.messages request without a cap. For example, a budget of 1024 with a cap of 1024
    // is refused, and with a cap of 1025 it passes.
    if (family == "anthropic.messages" && *s.thinking_budget >= *s.max_output_tokens)
      refuse(ErrorKind::InvalidRequest, "thinking_budget must be below max_output_tokens");
  }
  if (family == "anthropic.messages" && manual_thinking) {
    if (!s.thinking_budget) refuse(ErrorKind::InvalidRequest, "manual thinking needs a thinking_budget");
  }
  if (family == "anthropic.messages" && (manual_thinking || c.thinking_mode == osk::messages::ThinkingMode::Adaptive)) {
    using Choice = osk::messages::ToolChoiceMode;
    // An explicit messages_tool_choice decides whether the tool choice is forced, even when
    // required_tool is also set. Only the Any and Tool modes count as forced.
    const bool forced = c.messages_tool_choice ? (c.messages_tool_choice->mode == Choice::Any ||
                                                  c.messages_tool_choice->mode == Choice::Tool)
                                               : c.required_tool.has_value();
    if (forced) refuse(ErrorKind::InvalidRequest, "forced tool use is not available while thinking");
  }
  // This looks at the caller's own controls. Mixed defaults were already reduced to one by
  // settings_of.
  if (c.thinking_budget && (c.thinking_level || c.gemini_thinking_level))
    refuse(ErrorKind::InvalidRequest, "thinking_budget and a thinking level cannot both be set: the API takes one");
  if (c.gemini_thinking_level && c.thinking_level) {
    // The generic level must equal the name gemini_level_name gives to the Gemini level. For
    // example, if that name is "high", then "low" is refused.
    if (*c.thinking_level != detail::gemini_level_name(*c.gemini_thinking_level))
      refuse(ErrorKind::InvalidRequest, "thinking_level and gemini_thinking_level disagree");
  }
}

// Each tool a request offers has a name of its own: the vendors refuse two
// of one name, and no call could tell them apart.
void check_tool_names(const ProviderRequest& request) {
  std::vector<std::string> names;
  names.reserve(request.tools.size());
  for (const ChatTool& tool : request.tools) names.push_back(tool.name);
  // repeated_tool_name gives two indices for a repeated name. With tools named a, b, a, the
  // message names tools[0] and tools[2], going by the index order that the format implies.
  if (const auto twice = repeated_tool_name(names))
    refuse(ErrorKind::InvalidRequest, "two tools of the request are named \"" + names[twice->first] + "\": tools[" +
                                          std::to_string(twice->first) + "] and tools[" +
                                          std::to_string(twice->second) + "]; a request offers each name once");
}

// The control that forces a tool call, or null. Gemini's Validated mode
// does not: it lets the model answer in text as well.
const char* forcing_control(const ProviderControls& c) {
  using Messages = osk::messages::ToolChoiceMode;
  using Gemini = osk::gemini::ToolChoiceMode;
  // The checks run in a fixed order, and the first match is returned, so required_tool is reported
  // ahead of any tool-choice control.
  if (c.required_tool) return "required_tool";
  if (c.messages_tool_choice && c.messages_tool_choice->mode == Messages::Any) return "messages_tool_choice Any";
  if (c.messages_tool_choice && c.messages_tool_choice->mode == Messages::Tool) return "messages_tool_choice Tool";
  if (c.gemini_tool_choice && c.gemini_tool_choice->mode == Gemini::Any) return "gemini_tool_choice Any";
  return nullptr;
}

// Tool choices must name offered tools. Without tools a choice that forces
// a call has nothing to call; the codecs leave the others out, since no
// vendor takes a tool choice without tools.
void check_tool_choices(const ProviderRequest& request, std::string_view family) {
  const ProviderControls& c = request.controls;
  // A forcing choice without tools is refused. A non-forcing choice without tools passes, and the
  // codecs leave it out of the body.
  if (const char* forcing = forcing_control(c); forcing && request.tools.empty())
    refuse(ErrorKind::InvalidRequest, std::string(forcing) + " forces a tool call, and the request offers no tools");
  if (c.required_tool && !has_tool(request, *c.required_tool))
    refuse(ErrorKind::InvalidRequest, "required_tool names no tool of the request");
  if (c.messages_tool_choice && c.messages_tool_choice->mode == osk::messages::ToolChoiceMode::Tool &&
      !has_tool(request, c.messages_tool_choice->name))
    refuse(ErrorKind::InvalidRequest, "messages_tool_choice names no tool of the request");
  if (c.gemini_tool_choice)
    for (const std::string& name : c.gemini_tool_choice->allowed_function_names)
      if (!has_tool(request, name)) refuse(ErrorKind::InvalidRequest, "gemini_tool_choice names no tool of the request");
  using GeminiMode = osk::gemini::ToolChoiceMode;
  // Only google.generate limits allowed function names to the Any and Validated modes. The
  // google.interactions codec sends such names with any mode.
  if (family == "google.generate" && c.gemini_tool_choice && !c.gemini_tool_choice->allowed_function_names.empty() &&
      c.gemini_tool_choice->mode != GeminiMode::Any && c.gemini_tool_choice->mode != GeminiMode::Validated)
    refuse(ErrorKind::InvalidRequest, "gemini_tool_choice names allowed functions only in the modes Any and Validated");
  if (c.response_format && c.response_format->kind == osk::ResponseFormat::Kind::JsonSchema &&
      !c.response_format->schema)
    refuse(ErrorKind::InvalidRequest, "a JSON schema response format needs a schema");
}

// Codec limits and content; true when the history holds parts only the
// family's own wire can carry.
bool check_content(const osk::descriptor::DescriptorPolicy& policy, const ProviderRequest& request,
                   std::string_view family) {
  const ProviderControls& c = request.controls;
  bool native_custody = false;
  const osk::descriptor::ResourceLimits& limits = policy.resources();
  const auto& messages = provider_request_messages(request);
  // The message and tool counts are checked before any message is scanned. The part total can only
  // be checked after the loop, so a refusal for a single message can come first.
  if (messages.size() > limits.request_messages) refuse(ErrorKind::ResourceLimit, "too many messages");
  if (request.tools.size() > limits.request_tools) refuse(ErrorKind::ResourceLimit, "too many tools");
  std::uint64_t parts = 0;
  const bool native_only = c.gemini_history_mode == osk::gemini::HistoryMode::NativeOnly;
  for (const osk::Message& message : messages) {
    parts += message.parts.size();
    // Only with NativeOnly history does an assistant turn that carries another family's native
    // context get refused. In other modes such turns pass this check.
    if (native_only && message.role == osk::Role::Assistant && message.native &&
        osk::NativeContext::family_name(message.native->context.family) != family)
      refuse(ErrorKind::ReplayIneligible, "the history holds another family's native turn");
    for (const osk::Part& part : message.parts) {
      if (const auto* image = std::get_if<osk::Image>(&part)) {
        // Every inline image must pass osk::valid_image under the policy's limit on decoded bytes.
        if (!osk::valid_image(*image, limits.image_decoded_bytes))
          refuse(ErrorKind::InvalidRequest, "an image is not an admitted inline image");
      }
      // One native-only part anywhere in the history marks the whole request as needing native
      // custody.
      native_custody |= native_only_part(part);
    }
  }
  if (parts > limits.request_parts) refuse(ErrorKind::ResourceLimit, "too many message parts");
  return native_custody;
}

// The order matters. Settings must be merged before the value, cap and thinking checks read them,
// and check_output_cap must run before check_thinking dereferences the cap.
Checked admit(const osk::descriptor::ValidatedDescriptor& descriptor, const osk::descriptor::FamilyPolicy& fp,
              const FamilyControls& carried, const ProviderRequest& request, bool openrouter) {
  const osk::descriptor::DescriptorPolicy& policy = *descriptor.policy;
  std::string name = model_name(policy, request, fp.family);
  const osk::descriptor::ModelPolicy* model = model_policy(policy, fp.family, name);
  Checked out;
  out.settings = settings_of(request.controls, std::move(name), model, fp);
  check_family_controls(request.controls, carried, openrouter);
  check_values(request.controls, out.settings, fp);
  check_output_cap(out.settings, model, fp);
  check_thinking(request.controls, out.settings, fp, carried);
  check_tool_names(request);
  check_tool_choices(request, fp.family);
  out.native_custody = check_content(policy, request, fp.family);
  return out;
}

}  // namespace

SchemaProvider::SchemaProvider(osk::descriptor::ValidatedDescriptor descriptor, osk::runtime::Options options,
                               Defaults defaults) {
  // A descriptor without its own policy falls back to the built-in one before any lookup uses it.
  if (!descriptor.policy) descriptor.policy = osk::descriptor::builtin_policy();
  // Invalid runtime options throw at construction, with the validator's code and message joined
  // into one text.
  if (auto invalid = osk::runtime::validate(options))
    throw std::invalid_argument(invalid->code + ": " + invalid->message);
  auto state = std::make_shared<State>();
  state->family = descriptor.policy->family(descriptor.family);
  state->codec = detail::find_family_codec(descriptor.family);
  // Both the policy family and the codec must exist, or construction throws invalid_argument.
  if (!state->family || !state->codec)
    throw std::invalid_argument("descriptor family \"" + descriptor.family + "\" is not supported by its policy");
  const std::string origin = origin_of(descriptor.base_url);
  // The flag is set when any listed origin matches the base URL's origin. Both sides go through
  // origin_of, so case and path do not matter.
  for (const std::string& allowed : state->family->openrouter_origins)
    state->openrouter |= origin_of(allowed) == origin;
  state->controls = &detail::family_controls(descriptor.family);
  // The descriptor is moved only after every lookup through it. It is then held shared, so each
  // admission can keep it as admission.descriptor.
  state->descriptor = std::make_shared<const osk::descriptor::ValidatedDescriptor>(std::move(descriptor));
  state->defaults = std::move(defaults);
  state_ = std::move(state);
  // One executor, built from the validated options, is shared by every request this provider
  // admits.
  executor_ = std::make_shared<detail::SchemaExecutor>(std::move(options));
}

SchemaProvider::~SchemaProvider() = default;

std::string SchemaProvider::get_name() const { return state_->descriptor->id; }

std::string_view SchemaProvider::family() const { return state_->descriptor->family; }

PreparedProviderRequest SchemaProvider::prepare(ProviderRequest request) {
  const State& state = *state_;
  const osk::descriptor::ValidatedDescriptor& descriptor = *state.descriptor;
  // The name starts as the caller's model, so a refusal raised before model_name resolves a
  // default still reports the name the caller gave. For example, with an empty request model it
  // reports an empty name.
  std::string model = request.model;
  try {
    const FamilyControls carried{descriptor.family, *state.controls};
    Checked checked = admit(descriptor, *state.family, carried, request, state.openrouter);
    model = checked.settings.model;
    const EncodeInput input{*state.codec, descriptor,      *state.family,   request,
                            checked.settings, state.defaults, state.openrouter};
    ProviderWireRequest wire = state.codec->encode(input);
    const auto& limits = descriptor.policy->resources();
    // The size limit applies to the encoded body, after encoding, not to the request before it.
    if (wire.body.size() > limits.request_bytes) refuse(ErrorKind::ResourceLimit, "the encoded request is too large");

    PreparedProviderRequest::Admission admission;
    admission.family = descriptor.family;
    admission.model = std::move(model);
    admission.wire = std::move(wire);
    admission.max_output_tokens = checked.settings.max_output_tokens;
    admission.requires_native_custody = checked.native_custody;
    admission.descriptor = state.descriptor;
    admission.executor = executor_;
    return PreparedProviderRequest::admitted(std::move(admission), request);
  } catch (const Refusal& refusal) {
    return PreparedProviderRequest::refused(descriptor.family, std::move(model), request,
                                            osk::make_error(refusal.kind, refusal.message), state.descriptor);
  } catch (const support::JsonError&) {
    return PreparedProviderRequest::refused(
        descriptor.family, std::move(model), request,
        osk::make_error(ErrorKind::InvalidRequest,
                        "the request holds text that is not valid UTF-8 or a non-finite number"),
        state.descriptor);
  }
}

}  // namespace tarnel::llm
