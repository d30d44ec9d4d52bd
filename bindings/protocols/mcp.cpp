// The `mcp` submodule: MCPError, the client configuration, the result
// records, MCPTool and MCPClient. Every call that talks to the server
// converts its arguments first, then releases the interpreter lock for the
// engine call alone.
#include "bindings/common/prelude.hpp"

#include <chrono>
#include <cmath>

#include "tarnel/mcp/client.hpp"

namespace tarnel::pybind {
namespace {

namespace mcp = tarnel::mcp;

// Docstring handed to def_submodule in init_mcp; it becomes the `mcp` submodule's help text.
constexpr const char* kSubmoduleDoc =
    "MCP (Model Context Protocol) client \xE2\x80\x94 connect to a remote tool server, discover its "
    "catalogue, and hand the tools straight to a graph node.";

// Class docstring for MCPClient. Its two usage lines match the url and argv constructors bound in
// register_client; the url-plus-config form is not shown in it.
constexpr const char* kClientDoc =
    "Client for an MCP server.\n"
    "\n"
    "Two transports:\n"
    "\n"
    "  MCPClient(\"http://localhost:8000/mcp\")  # HTTP\n"
    "  MCPClient([\"python\", \"server.py\"])      # stdio, spawns a subprocess\n"
    "\n"
    "The subprocess is terminated when the last reference to the session is dropped \xE2\x80\x94 which is "
    "the client, or any tool it produced.";

// Class docstring for MCPTool, passed to py::class_ in register_tool.
constexpr const char* kToolDoc =
    "A tool living on an MCP server. Produced by MCPClient.get_tools(); you do not construct these yourself.\n"
    "\n"
    "It is a native asynchronous tool that genuinely suspends while a call is in flight, so a graph's other "
    "work goes on meanwhile. Graph dispatch keeps repeated calls to one tool name conservative by default; "
    "after the host marks a server-safe tool Reentrant through ToolExecutionPolicyRegistry, HTTP requests "
    "and stdio JSON-RPC IDs can overlap when the server supports concurrency.";

// Attached to both the getter and the setter of `headers`, so the property shows the same help
// text whichever accessor is documented.
constexpr const char* kHeadersDoc =
    "Static HTTP headers as (name, value) pairs. Use this for bearer tokens that do not need per-request "
    "refresh.";

// Milliseconds in a day (24 × 60 × 60 × 1000). timeout_to_py uses it to split a count into
// timedelta's day field and a remainder.
constexpr std::int64_t kMsPerDay = 86400000;

// The datetime module is looked up again on every call; after the first import Python returns it
// from sys.modules.
py::object timedelta_type() { return py::module_::import("datetime").attr("timedelta"); }

// Builds timedelta(days, seconds, microseconds) from a millisecond count. Example: 90061001 ms
// gives days 1 and rest 3661001, so seconds 3661 and microseconds 1 × 1000 = 1000.
py::object timeout_to_py(std::chrono::milliseconds timeout) {
  const std::int64_t ms = timeout.count();
  // C++ % truncates toward zero, so a negative count gives negative parts. For example, -1500 ms
  // gives days 0, seconds -1 and microseconds -500000, and timedelta normalises these to -1.5 s.
  const std::int64_t rest = ms % kMsPerDay;
  return timedelta_type()(ms / kMsPerDay, rest / 1000, (rest % 1000) * 1000);
}

// Accepts only a timedelta or a Python float of seconds and truncates toward zero to whole
// milliseconds. An int or a bool fails PyFloat_Check and raises TypeError.
std::chrono::milliseconds timeout_from_py(py::handle value) {
  if (py::isinstance(value, timedelta_type())) {
    // timedelta keeps days signed, seconds in 0..86399 and microseconds in 0..999999. Adding the
    // three parts rebuilds the signed total.
    const auto days = value.attr("days").cast<std::int64_t>();
    const auto seconds = value.attr("seconds").cast<std::int64_t>();
    const auto micros = value.attr("microseconds").cast<std::int64_t>();
    // In microseconds timedelta.max overflows 64 bits; in milliseconds it fits.
    const __int128 total_micros = static_cast<__int128>(days * 86400 + seconds) * 1000000 + micros;
    // Integer division truncates toward zero. timedelta(microseconds=1500) becomes 1 ms.
    // timedelta(microseconds=-1) is stored as days -1, seconds 86399, microseconds 999999, which
    // is -1 µs in total and so 0 ms.
    return std::chrono::milliseconds(static_cast<std::int64_t>(total_micros / 1000));
  }
  // PyFloat_Check also admits float subclasses. Anything else is refused before any value is
  // stored, so the setter leaves the old timeout in place.
  if (!PyFloat_Check(value.ptr())) throw py::type_error("request_timeout must be a datetime.timedelta or a float of seconds");
  // Seconds to milliseconds as a double, e.g. 2.5 becomes 2500.0.
  const double ms = PyFloat_AsDouble(value.ptr()) * 1000.0;
  // NaN and infinities are refused. The 9.2e18 bound sits just under the int64 maximum (about
  // 9.22e18), so the cast below stays in range. Negative values inside the bound pass.
  if (!std::isfinite(ms) || std::fabs(ms) >= 9.2e18) throw py::value_error("request_timeout is out of range");
  // Truncates toward zero, e.g. 0.0015 s is 1.5 ms and becomes 1 ms.
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// str and bytes pass PySequence_Check, so headers_from_py must single them out to avoid treating
// text as a list of pairs.
bool is_text_or_bytes(py::handle value) {
  return PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr());
}

// Converts the whole value before anything is stored, so a refused value
// leaves the configuration unchanged.
std::vector<std::pair<std::string, std::string>> headers_from_py(py::handle value) {
  // One message serves every refusal below, so a caller sees the same TypeError whatever part of
  // the value is wrong.
  const char* wrong = "headers must be a sequence of (name, value) pairs of strings";
  // Refuses a bare string, and anything that is not a sequence (dict, set, generator). An empty
  // sequence passes and yields no headers.
  if (is_text_or_bytes(value) || !PySequence_Check(value.ptr())) throw py::type_error(wrong);
  std::vector<std::pair<std::string, std::string>> out;
  // A pair is any sequence of two strings, a two-character str included; a
  // bytes pair holds integers and is refused by the string check.
  for (py::handle item : py::reinterpret_borrow<py::sequence>(value)) {
    // Lists are accepted as well as tuples, so ["Authorization", "x"] counts as a pair. Any length
    // other than 2 is refused.
    if (!PySequence_Check(item.ptr()) || py::len(item) != 2) throw py::type_error(wrong);
    auto pair = py::reinterpret_borrow<py::sequence>(item);
    // A non-str name or value, such as an int, is refused here before anything is appended.
    if (!PyUnicode_Check(pair[0].ptr()) || !PyUnicode_Check(pair[1].ptr())) throw py::type_error(wrong);
    // Order is kept and duplicate names are not merged; each pair is appended as given.
    out.emplace_back(pair[0].cast<std::string>(), pair[1].cast<std::string>());
  }
  return out;
}

// Builds a new list of (name, value) tuples from the stored pairs. Changing that list does not
// touch the config; assign `headers` to change it.
py::list headers_to_py(const mcp::MCPClientConfig& config) {
  py::list out;
  for (const auto& [name, value] : config.headers) out.append(py::make_tuple(py::str(name), py::str(value)));
  return out;
}

// None (the default) sends an empty object; anything else is converted.
json tool_arguments(py::handle arguments) {
  // Python None, the default for every `arguments` parameter, becomes an empty JSON object.
  if (arguments.is_none()) return json::object();
  return py_to_json(arguments);
}

// Adds a read-only property that runs json_to_py on the stored field at each read. No setter is
// registered, so assignment from Python raises.
template <class R>
void def_json_readonly(py::class_<R>& cl, const char* name, json R::*field) {
  cl.def_property_readonly(name, [field](const R& r) { return json_to_py(r.*field); });
}

// Read-only text property: each read builds a py::str from the stored std::string.
template <class R>
void def_text_readonly(py::class_<R>& cl, const char* name, std::string R::*field) {
  cl.def_property_readonly(name, [field](const R& r) { return py::str(r.*field); });
}

// Only request_timeout and headers are exposed. Python reads and writes them through converters
// rather than as raw fields.
void register_config(py::module_& sub) {
  py::class_<mcp::MCPClientConfig>(sub, "MCPClientConfig")
      .def(py::init<>())
      .def_property(
          "request_timeout", [](const mcp::MCPClientConfig& c) { return timeout_to_py(c.request_timeout); },
          [](mcp::MCPClientConfig& c, py::handle v) { c.request_timeout = timeout_from_py(v); })
      .def_property(
          "headers", py::cpp_function([](const mcp::MCPClientConfig& c) { return headers_to_py(c); }, py::doc(kHeadersDoc)),
          py::cpp_function([](mcp::MCPClientConfig& c, py::handle v) { c.headers = headers_from_py(v); },
                           py::doc(kHeadersDoc)));
}

// No constructor is bound for any of these records, so Python only gets them back from MCPClient
// and MCPTool calls, and every field is read-only.
void register_records(py::module_& sub) {
  py::class_<mcp::InitializeResult> init(sub, "InitializeResult");
  def_text_readonly(init, "protocol_version", &mcp::InitializeResult::protocol_version);
  def_text_readonly(init, "instructions", &mcp::InitializeResult::instructions);
  def_json_readonly(init, "capabilities", &mcp::InitializeResult::capabilities);
  def_json_readonly(init, "server_info", &mcp::InitializeResult::server_info);
  def_json_readonly(init, "raw", &mcp::InitializeResult::raw);

  py::class_<mcp::ToolDefinition> def(sub, "ToolDefinition");
  def_text_readonly(def, "name", &mcp::ToolDefinition::name);
  def_text_readonly(def, "title", &mcp::ToolDefinition::title);
  def_text_readonly(def, "description", &mcp::ToolDefinition::description);
  def_json_readonly(def, "icons", &mcp::ToolDefinition::icons);
  def_json_readonly(def, "input_schema", &mcp::ToolDefinition::input_schema);
  def_json_readonly(def, "output_schema", &mcp::ToolDefinition::output_schema);
  def_json_readonly(def, "annotations", &mcp::ToolDefinition::annotations);
  def_json_readonly(def, "execution", &mcp::ToolDefinition::execution);
  def_json_readonly(def, "meta", &mcp::ToolDefinition::meta);
  def_json_readonly(def, "raw", &mcp::ToolDefinition::raw);

  py::class_<mcp::ListToolsPage> page(sub, "ListToolsPage");
  // Views into the page: each element keeps the page alive.
  page.def_property_readonly("tools", [](py::object self) {
    auto& p = self.cast<mcp::ListToolsPage&>();
    py::list out;
    // A new list is built at each read. An empty page yields an empty list.
    for (auto& tool : p.tools) out.append(py::cast(&tool, py::return_value_policy::reference_internal, self));
    return out;
  });
  // Only the optional's presence is tested: no cursor gives None, while an empty string is still
  // returned as a str.
  page.def_property_readonly("next_cursor", [](const mcp::ListToolsPage& p) -> py::object {
    if (!p.next_cursor) return py::none();
    return py::str(*p.next_cursor);
  });
  def_json_readonly(page, "meta", &mcp::ListToolsPage::meta);
  def_json_readonly(page, "raw", &mcp::ListToolsPage::raw);

  py::class_<mcp::CallToolResult> result(sub, "CallToolResult");
  // is_error stays data on the result, alongside content, rather than raising.
  result.def_property_readonly("is_error", [](const mcp::CallToolResult& r) { return r.is_error; });
  def_json_readonly(result, "content", &mcp::CallToolResult::content);
  def_json_readonly(result, "structured_content", &mcp::CallToolResult::structured_content);
  def_json_readonly(result, "meta", &mcp::CallToolResult::meta);
  def_json_readonly(result, "raw", &mcp::CallToolResult::raw);
}

void register_tool(py::module_& sub) {
  using mcp::MCPTool;
  // The tarnel::Tool base lets Python pass an MCPTool wherever a native Tool is taken. The
  // shared_ptr holder matches the pointers tools_to_py casts.
  py::class_<MCPTool, tarnel::Tool, std::shared_ptr<MCPTool>>(sub, "MCPTool", kToolDoc)
      .def("get_name", [](const MCPTool& t) { return t.get_name(); })
      .def("get_definition", [](const MCPTool& t) { return t.get_definition(); },
           "The ChatTool the model sees: name, description, parameter schema.")
      .def("get_mcp_definition", &MCPTool::get_mcp_definition, py::return_value_policy::reference_internal,
           "The complete MCP tool definition, including output schema and metadata.")
      .def(
          "execute_result",
          [](MCPTool& t, py::handle arguments) {
            // Argument conversion walks Python objects, so it must finish while the interpreter
            // lock is still held.
            json args = tool_arguments(arguments);
            gil_release nogil;
            // The lock is dropped only for the engine call. pybind11 casts the returned
            // CallToolResult after the lambda returns, by which time nogil has reacquired the
            // lock.
            return t.execute_result(std::move(args));
          },
          py::arg("arguments") = py::none(),
          "Execute directly and preserve structured, non-text, error, and metadata fields.");
}

// Only engine tools that are MCP tools reach Python.
py::list tools_to_py(std::vector<std::unique_ptr<tarnel::Tool>> tools) {
  py::list out;
  for (auto& tool : tools) {
    // The type test runs before release(), so skipped tools stay owned by the vector.
    if (!dynamic_cast<mcp::MCPTool*>(tool.get())) continue;
    // static_cast is valid because dynamic_cast just confirmed the dynamic type, and the
    // shared_ptr deletes through MCPTool*.
    std::shared_ptr<mcp::MCPTool> shared(static_cast<mcp::MCPTool*>(tool.release()));
    // Casting a shared_ptr matches the holder declared for MCPTool in register_tool.
    out.append(py::cast(std::move(shared)));
  }
  return out;
}

void register_client(py::module_& sub) {
  using mcp::MCPClient;
  py::class_<MCPClient> client(sub, "MCPClient", kClientDoc);
  // The overloads are tried in order. A str matches the url form, url with config matches the
  // second, and a list of str matches the argv form.
  client.def(py::init<std::string>(), py::arg("server_url"), "HTTP transport. Tool calls made through this server overlap.")
      .def(py::init<std::string, mcp::MCPClientConfig>(), py::arg("server_url"), py::arg("config"))
      .def(py::init<std::vector<std::string>>(), py::arg("argv"),
           "stdio transport: spawn a subprocess and speak JSON-RPC over its pipes. argv[0] is resolved via PATH.\n"
           "\n"
           "Requests are correlated by JSON-RPC id, so calls overlap when the subprocess handles requests "
           "concurrently.");
  // The call_guard covers only the bound call: pybind11 converts arguments before it and casts the
  // result after it, so both steps run with the lock held.
  client
      .def("initialize", &MCPClient::initialize, py::arg("client_name") = "tarnel",
           py::call_guard<gil_release>(),
           "Perform the MCP handshake once. Repeated calls are idempotent; protocol and transport failures raise.")
      .def("is_initialized", &MCPClient::is_initialized)
      .def("get_initialize_result", &MCPClient::get_initialize_result,
           "Return negotiated protocol, capabilities, server info, and instructions.")
      .def("list_tools", &MCPClient::list_tools, py::arg("cursor") = py::none(),
           py::call_guard<gil_release>(), "Fetch one tools/list page using an opaque cursor.")
      .def("get_tool_definitions", &MCPClient::get_tool_definitions, py::call_guard<gil_release>(),
           "Fetch every tools/list page and preserve complete MCP metadata.")
      .def(
          "get_tools",
          [](MCPClient& c) {
            // Declared outside the inner block so the tools outlive nogil. tools_to_py then
            // creates Python objects only after the lock is back.
            std::vector<std::unique_ptr<tarnel::Tool>> tools;
            {
              gil_release nogil;
              tools = c.get_tools();
            }
            // The vector is moved in, so tools_to_py takes every tool it keeps.
            return tools_to_py(std::move(tools));
          },
          "Discover the server's tools. Pass the result straight to NodeContext(tools=[...]) \xE2\x80\x94 mixing "
          "them with your own Python tools is fine. Graph dispatch serializes one named tool by default; use "
          "ToolExecutionPolicyRegistry only when the server supports concurrent calls.")
      .def(
          "call_tool",
          [](MCPClient& c, const std::string& name, py::handle arguments) {
            json args = tool_arguments(arguments);
            // Declared outside the block so json_to_py below runs once the lock is reacquired.
            json result;
            {
              gil_release nogil;
              result = c.call_tool(name, std::move(args));
            }
            return json_to_py(result);
          },
          py::arg("name"), py::arg("arguments") = py::none(),
          "Call a tool by name, outside any graph. Returns the server's raw response \xE2\x80\x94 the MCP content "
          "envelope, {\"content\": [{\"type\": \"text\", \"text\": ...}]}.")
      .def(
          "call_tool_result",
          [](MCPClient& c, const std::string& name, py::handle arguments) {
            // Same order as execute_result: convert with the lock held, release it for the server
            // call only, and let pybind11 cast the result afterwards.
            json args = tool_arguments(arguments);
            gil_release nogil;
            return c.call_tool_result(name, std::move(args));
          },
          py::arg("name"), py::arg("arguments") = py::none(),
          "Call a tool and preserve all MCP result fields. Tool-level isError remains data; JSON-RPC failures "
          "raise MCPError.");
}

}  // namespace

// Registers MCPError and the config and record classes before the tool and client. The client's
// bound signatures can then name those types.
void init_mcp(py::module_& m) {
  py::module_ sub = m.def_submodule("mcp", kSubmoduleDoc);
  // Puts the submodule into sys.modules under its full dotted __name__, so importing it by that
  // dotted path finds this object.
  py::module_::import("sys").attr("modules")[sub.attr("__name__")] = sub;
  // An engine MCPError thrown through any binding in this submodule surfaces as mcp.MCPError, a
  // subclass of RuntimeError.
  py::register_exception<mcp::MCPError>(sub, "MCPError", PyExc_RuntimeError);
  register_config(sub);
  register_records(sub);
  register_tool(sub);
  register_client(sub);
}

}  // namespace tarnel::pybind
