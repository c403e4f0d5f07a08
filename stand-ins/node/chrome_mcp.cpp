/*
 * Answers JSON-RPC requests from standard input, one per line, with one line each on standard
 * output, until the input ends. A reply starts from the request's id and then gains either a
 * result or an error, chosen by the method name. A tool call is echoed back as text, so the names
 * accepted there have to stay the same as those in the tool list.
 */
#include <iostream>
#include <string>
#include <string_view>

#include "core/json.h"
#include "scripts.h"

namespace node_standin {

namespace {

using ostrel::core::Json;

// The browser-control skill's tools as the daemon lists them (prefixed "chrome__").
Json chrome_tools() {
  auto tool = [](const char* name, const char* description, Json properties) {
    return Json{{"name", name},
                {"description", description},
                {"inputSchema", {{"type", "object"}, {"properties", std::move(properties)}}}};
  };
  return Json::array({tool("navigate", "Open a URL in the controlled browser tab", {{"url", {{"type", "string"}}}}),
                      tool("click", "Click the element a CSS selector names", {{"selector", {{"type", "string"}}}})});
}

}  // namespace

// `<skill>/src/cli.js mcp`: the browser tools as a line-delimited JSON-RPC MCP server.
// No browser is driven; a call answers what it would have done.
int chrome_mcp_server() {
  std::string line;
  while (std::getline(std::cin, line)) {
    auto req = ostrel::core::parse_json(line);
    if (!req || !req->is_object() || !req->contains("id")) continue;  // notifications need no answer
    Json reply = {{"jsonrpc", "2.0"}, {"id", (*req)["id"]}};
    const std::string method = req->value("method", "");
    if (method == "initialize") {
      reply["result"] = {{"protocolVersion", "2024-11-05"},
                         {"capabilities", {{"tools", Json::object()}}},
                         {"serverInfo", {{"name", "ostrel-chrome"}, {"version", "0.1"}}}};
    } else if (method == "tools/list") {
      reply["result"] = {{"tools", chrome_tools()}};
    } else if (method == "tools/call") {
      const Json params = req->value("params", Json::object());
      // value() throws on anything but an object, so other params give an empty name, which ends
      // as isError true.
      const std::string name = params.is_object() ? params.value("name", "") : "";
      const Json arguments = params.is_object() ? params.value("arguments", Json::object()) : Json::object();
      reply["result"] = {
          {"content", Json::array({{{"type", "text"}, {"text", "stand-in " + name + " " + arguments.dump()}}})},
          {"isError", name != "navigate" && name != "click"}};
    } else {
      reply["error"] = {{"code", -32601}, {"message", "method not found"}};
    }
    // dump() without an indent keeps the reply on one line, and the flush matters because a piped
    // client waits for it before sending more.
    std::cout << reply.dump() << "\n" << std::flush;
  }
  return 0;
}

}  // namespace node_standin
