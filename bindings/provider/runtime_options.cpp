// Runtime and transport options of descriptor-driven providers, their limit
// records, and the provider defaults record.
#include "bindings/common/prelude.hpp"
#include "bindings/provider/provider_area.hpp"

#include "bindings/provider/policy_views.hpp"
#include "bindings/provider/record_fields.hpp"
#include "osk/runtime/options.hpp"
#include "osk/transport/options.hpp"
#include "tarnel/llm/schema_provider_defaults.hpp"

namespace tarnel::pybind {
namespace {

namespace tr = osk::transport;
using osk::runtime::Options;
using Resolve = std::vector<std::string>(const std::string&);

// The engine's view of a Python resolver. Called on transport threads: the
// interpreter lock is taken for the whole call, and the callable is held
// through the GIL-safe holder so copies may die anywhere.
struct PythonResolver {
  // The callable is kept in the GIL-safe holder, so copies of the std::function can be destroyed
  // on transport threads.
  py_holder callable;

  // The lock is taken before the name becomes a str and is held through the call and the cast of
  // the result to a list of strings.
  std::vector<std::string> operator()(const std::string& name) const {
    callback_gil gil;
    py::str text(name);  // strict UTF-8; a failure travels as a Python error
    py::object result = call_python(*callable, {text});
    return result.cast<std::vector<std::string>>();
  }
};

// None empties resolve, so the transport has no resolver.
void set_resolve(tr::TransportOptions& t, std::optional<py::function> fn) {
  if (!fn) {
    t.resolve = nullptr;
    return;
  }
  // A native function read back from this property that wraps a plain engine
  // function is stored as that function again, with no Python call between.
  py::detail::make_caster<std::function<Resolve>> plain;
  // The load runs without conversion. If the object wraps a native function holding a plain
  // function pointer, target gives that pointer and it is stored directly, so resolution never
  // enters Python.
  if (plain.load(*fn, false)) {
    auto f = py::detail::cast_op<std::function<Resolve>>(std::move(plain));
    if (auto* target = f.target<Resolve*>()) {
      t.resolve = *target;
      return;
    }
  }
  // Any other callable is wrapped in PythonResolver, so each resolution takes the interpreter
  // lock.
  t.resolve = PythonResolver{make_gil_safe(*fn)};
}

py::object get_resolve(const tr::TransportOptions& t) {
  if (!t.resolve) return py::none();
  // A plain function pointer is handed out as a cpp_function that set_resolve can recognise. Any
  // other resolver, PythonResolver included, is wrapped in a lambda holding a copy of it.
  if (auto* target = t.resolve.target<Resolve*>()) return py::cpp_function(*target);
  return py::cpp_function([f = t.resolve](const std::string& name) { return f(name); });
}

}  // namespace

void register_runtime_options(py::module_& m) {
  py::enum_<tr::HttpVersion>(m, "ProviderHttpVersion")
      .value("Auto", tr::HttpVersion::Auto)
      .value("Http1_1", tr::HttpVersion::Http1_1)
      .value("Http2PriorKnowledge", tr::HttpVersion::Http2PriorKnowledge)
      .value("Http3Preferred", tr::HttpVersion::Http3Preferred)
      .value("Http3Only", tr::HttpVersion::Http3Only);

  py::class_<Options> options(m, "ProviderRuntimeOptions");
  // The constructor starts from the built-in runtime policy and overwrites only these four fields;
  // all four keyword arguments have defaults.
  options.def(py::init([](std::string api_key, std::int64_t default_timeout_ms, std::string ca_file,
                          std::uint64_t workers) {
                Options o(osk::configuration::builtin_runtime_policy());
                o.api_key = tarnel::support::SecretString(api_key);
                // wipe acts on the local std::string copy once the SecretString has been built
                // from it; the Python str the key came from is not touched.
                tarnel::support::wipe(api_key);
                // The value is taken as milliseconds without a range check; the default 30000
                // gives 30 seconds.
                o.default_timeout = std::chrono::milliseconds(default_timeout_ms);
                o.ca_file = std::move(ca_file);
                o.workers = workers;
                return o;
              }),
              py::arg("api_key") = std::string(), py::arg("default_timeout_ms") = std::int64_t{30000},
              py::arg("ca_file") = std::string(), py::arg("workers") = std::uint64_t{2});
  options.def_property(
      "api_key", [](const Options& o) { return py::str(o.api_key.reveal().data(), o.api_key.size()); },
      [](Options& o, std::string key) {
        o.api_key = tarnel::support::SecretString(key);
        tarnel::support::wipe(key);
      });
  options.def_readwrite("ca_file", &Options::ca_file)
      .def_readwrite("workers", &Options::workers);
  // Assigning None to http_version raises the empty-message RuntimeError, as for
  // ProviderRequest.mode.
  def_enum_field(options, "http_version", &Options::http_version, /*none_as_reference_error=*/true);
  // limits and transport are live views: options.limits.max_operations = 5 changes this record in
  // place, and the view keeps options alive.
  def_embedded_field(options, "limits", &Options::limits);
  def_embedded_field(options, "transport", &Options::transport);
  options.def_readwrite("retry_tokens", &Options::retry_tokens)
      .def_readwrite("retry_tokens_per_second", &Options::retry_tokens_per_second);
  def_count_field(options, "default_timeout_ms", &Options::default_timeout);
  // The getter gives a view sharing the policy; the setter refuses None and shares the view's
  // policy pointer rather than copying the policy.
  options.def_property(
      "policy", [](const Options& o) { return RuntimePolicyView{o.policy}; },
      [](Options& o, const RuntimePolicyView* view) { o.policy = require_value(view).policy; });
  // Both timeout fields read and write the raw count of their duration; a negative count is stored
  // as given.
  def_count_field(options, "slow_callback_threshold_ms", &Options::slow_callback_threshold);

  py::class_<tr::TransportOptions> transport(m, "ProviderTransportOptions");
  transport.def(py::init<>())
      .def_readwrite("io_threads", &tr::TransportOptions::io_threads)
      .def_readwrite("max_host_connections", &tr::TransportOptions::max_host_connections)
      .def_readwrite("max_head_bytes", &tr::TransportOptions::max_head_bytes)
      .def_readwrite("resolver_threads", &tr::TransportOptions::resolver_threads)
      .def_property("resolve", &get_resolve, &set_resolve);
  // The TTL is likewise exposed as the raw count of its duration field.
  def_count_field(transport, "dns_ttl_seconds", &tr::TransportOptions::dns_ttl_seconds);

  py::class_<tr::SseLimits>(m, "ProviderSseLimits")
      .def(py::init<>())
      .def_readwrite("max_line_bytes", &tr::SseLimits::max_line_bytes)
      .def_readwrite("max_event_bytes", &tr::SseLimits::max_event_bytes)
      .def_readwrite("max_total_bytes", &tr::SseLimits::max_total_bytes);

  py::class_<osk::SemanticLimits>(m, "ProviderSemanticLimits")
      .def(py::init<>())
      .def_readwrite("max_parts", &osk::SemanticLimits::max_parts)
      .def_readwrite("max_content_bytes", &osk::SemanticLimits::max_content_bytes)
      .def_readwrite("max_tool_bytes", &osk::SemanticLimits::max_tool_bytes)
      .def_readwrite("max_json_depth", &osk::SemanticLimits::max_json_depth);

  using osk::runtime::Limits;
  // semantic and sse are embedded live views, so nested writes such as
  // options.limits.sse.max_line_bytes = n land in the owning options.
  py::class_<Limits> limits(m, "ProviderRuntimeLimits");
  limits.def(py::init<>())
      .def_readwrite("max_operations", &Limits::max_operations)
      .def_readwrite("queued_body_chunks", &Limits::queued_body_chunks)
      .def_readwrite("queued_body_bytes", &Limits::queued_body_bytes)
      .def_readwrite("max_response_bytes", &Limits::max_response_bytes)
      .def_readwrite("max_error_bytes", &Limits::max_error_bytes);
  def_embedded_field(limits, "semantic", &Limits::semantic);
  def_embedded_field(limits, "sse", &Limits::sse);
}

void register_schema_provider_defaults(py::module_& m) {
  using tarnel::llm::SchemaProviderDefaults;
  py::class_<SchemaProviderDefaults> defaults(m, "SchemaProviderDefaults");
  defaults.def(py::init<>());
  // provider is copied in on assignment and copied out on read, so edits to a value that was read
  // back need reassigning.
  def_optional_copy(defaults, "provider", &SchemaProviderDefaults::provider);
  defaults.def_readwrite("responses_store", &SchemaProviderDefaults::responses_store);
}

}  // namespace tarnel::pybind
