#pragma once
// What the daemon serves over HTTP and its chat socket, and so all the stand-in answers: a
// request that no row names is refused before it is routed. README.md has the same rows, and
// tests/stand_ins/routes_listed.mjs holds the two, and the native clients' paths, together.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brindlex {

struct Route {
  std::string_view method;  // "WS": the WebSocket upgrade of a GET
  std::string_view path;    // a segment "{…}" stands for any one segment
};

inline constexpr Route kRoutes[] = {
    {"GET", "/health"},
    {"POST", "/pair"},
    {"GET", "/api/status"},
    {"GET", "/api/config"},
    {"GET", "/api/tools"},
    {"GET", "/api/sessions"},
    {"GET", "/api/sessions/running"},
    {"DELETE", "/api/sessions/{id}"},
    {"GET", "/api/sessions/{id}/state"},
    {"GET", "/api/sessions/{id}/messages"},
    {"POST", "/api/sessions/{id}/abort"},
    {"GET", "/api/canvas"},
    {"GET", "/api/canvas/{id}"},
    {"POST", "/api/canvas/{id}"},
    {"PUT", "/api/canvas/{id}"},
    {"DELETE", "/api/canvas/{id}"},
    {"GET", "/api/canvas/{id}/history"},
    {"POST", "/admin/shutdown"},
    {"POST", "/admin/reload"},
    // How the stand-in's `gateway get-paircode` sub-command reaches its daemon.
    {"POST", "/admin/paircode"},
    // The stand-in's own, for its tests: no client of the program calls it.
    {"GET", "/admin/memory"},
    {"WS", "/ws/chat"},
};

enum class RouteMatch { Listed, OtherMethod, Unlisted };

// How the request's path (its segments, percent-decoded, without empty ones) and method
// stand to the table.
RouteMatch match_route(std::string_view method, std::span<const std::string> segments);

// "METHOD PATH" per row, in the table's order.
std::vector<std::string> route_lines();

}  // namespace brindlex
