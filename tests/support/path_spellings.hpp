#pragma once
// Every spelling of a route's path that a hostile client can put on the
// wire: dot segments, doubled and percent-encoded slashes and letters,
// absolute-form targets, NULs, case and backslashes. Each says whether it
// names the same route once normalised; the others must be refused or name
// nothing. The router, the guards and the logs read one normalised path,
// so a same-route spelling gets exactly what the plain path gets.

#include <string>
#include <vector>

namespace testsupport {

struct PathSpelling {
  std::string target;
  bool same_route = false;
};

/// "system/probe" -> "%73ystem/probe"
inline std::string PercentEncodeFirst(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto ch = static_cast<unsigned char>(s[0]);
  return std::string{'%', kHex[ch >> 4], kHex[ch & 15]} + s.substr(1);
}

/// The spellings of `path`, which starts with "/api/".
inline std::vector<PathSpelling> PathSpellings(const std::string& path) {
  const std::string rest = path.substr(4);  // "/system/probe"
  const std::string tail = rest.substr(1);  // "system/probe"
  return {
      {path, true},
      {"//api" + rest, true},
      {"///api" + rest, true},
      {"/api/" + rest, true},
      {"/./api" + rest, true},
      {"/api/." + rest, true},
      {"/api/x/.." + rest, true},
      {"/api/x/%2e%2e" + rest, true},
      {"/api/x/%2E%2E" + rest, true},
      {"/api/%2e" + rest, true},
      {"/%61pi" + rest, true},
      {"/api/" + PercentEncodeFirst(tail), true},
      {"/api/../api" + rest, true},
      {"/../api" + rest, true},
      {path + "/", true},
      {path + "/.", true},
      {"http://127.0.0.1" + path, true},
      {"/api%2f" + tail, false},
      {"/api%2F" + tail, false},
      {"/api" + rest + "%00", false},
      {"/api" + rest + "%00/x", false},
      {"/API" + rest, false},
      {"/Api" + rest, false},
      {"/api" + rest + "%", false},
      {"/api" + rest + "%zz", false},
      {"/api\\" + tail, false},
      {std::string("/api") + rest + std::string(1, '\0'), false},
  };
}

}  // namespace testsupport
