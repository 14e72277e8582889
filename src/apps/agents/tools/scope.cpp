#include "apps/agents/tools/scope.hpp"

#include <cctype>

#include "apps/agents/tools/internal/util.hpp"
#include "files/files.hpp"
#include "global/format.hpp"

namespace agents::tools {
namespace {

bool HasDotDot(std::string_view p) {
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    if (p.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// The path from `base` to `target`, both clean and absolute, when `target`
// lies at or below `base`; empty otherwise.
std::string RelBelow(const std::string& base, const std::string& target) {
  if (target == base) return ".";
  if (base == "/") return target.substr(1);
  if (target.size() > base.size() && target.compare(0, base.size(), base) == 0 && target[base.size()] == '/')
    return target.substr(base.size() + 1);
  return {};
}

}  // namespace

Scope NewScope(DirHandle workspace, std::string workspace_path, std::vector<RootRef> roots) {
  return Scope{.Workspace = std::move(workspace), .WorkspacePath = std::move(workspace_path), .Roots = std::move(roots)};
}

Scope ScopeOf(const ToolRequest& req) { return NewScope(req.Workspace, req.WorkspacePath, req.Roots); }

global::Result<Resolved> Resolve(const Scope& scope, std::string_view path) {
  std::string_view p = internal::Trim(path);
  if (p.empty()) return global::Error::New("path must not be empty");
  if (HasDotDot(p)) return global::Errorf("path %q escapes the mounted roots", p);
  if (p.front() == '/' && scope.Roots.empty()) p.remove_prefix(1);
  if (!p.empty() && p.front() == '/') {
    const std::string clean = files::CleanPath(p);
    if (clean == "/") return global::Error::New("path must name something inside the mounted roots");
    for (const RootRef& r : scope.Roots) {
      const std::string base = files::CleanPath(r.Path);
      if (base.empty() || base.front() != '/') continue;
      std::string rel = RelBelow(base, clean);
      if (rel.empty()) continue;
      return Resolved{.root = r.Root, .root_path = r.Path, .rel = std::move(rel)};
    }
    return global::Errorf(
        "path %q is outside the mounted roots — use a relative path for the workspace or an absolute path under one "
        "of the project roots",
        p);
  }
  if (scope.HasWorkspace()) {
    const std::string clean = files::CleanPath("/" + std::string(p));
    if (clean == "/") return global::Error::New("path must name something inside the workspace");
    return Resolved{.root = scope.Workspace, .root_path = scope.WorkspacePath, .rel = clean.substr(1)};
  }
  return global::Error::New("no workspace attached to this session");
}

global::Result<Resolved> ResolveScope(const Scope& scope, std::string_view path) {
  std::string_view p = internal::Trim(path);
  if (!p.empty()) {
    auto r = Resolve(scope, p);
    if (!r.ok()) return r.error();
    r->absolute = p.front() == '/';
    return r;
  }
  if (scope.HasWorkspace()) return Resolved{.root = scope.Workspace, .root_path = scope.WorkspacePath, .rel = "."};
  return global::Error::New("no workspace attached to this session");
}

std::string ScopeKey(std::string_view root_path, std::string_view rel) {
  if (root_path.empty()) return std::string(rel);
  return files::CleanPath(std::string(root_path) + "/" + std::string(rel));
}

global::Result<std::string> CleanRel(std::string_view path) {
  std::string_view p = internal::Trim(path);
  if (p.empty()) return global::Error::New("path must not be empty");
  if (HasDotDot(p)) return global::Errorf("path %q escapes the workspace root", p);
  const std::string clean = files::CleanPath("/" + std::string(p));
  if (clean == "/") return global::Error::New("path must name something inside the workspace");
  return clean.substr(1);
}

namespace {

const char* KindOf(const json::Value& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "boolean";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The error text of a field that holds the wrong kind of value, or empty.
std::string Assign(const ArgField& f, const json::Value& v) {
  if (v.is_null()) return {};
  auto mismatch = [&](std::string_view want) {
    return global::Sprintf("cannot decode %s into field %s of type %s", KindOf(v), f.name, want);
  };
  if (auto* s = std::get_if<std::string*>(&f.out)) {
    if (!v.is_string()) return mismatch("string");
    **s = v.get<std::string>();
  } else if (auto* b = std::get_if<bool*>(&f.out)) {
    if (!v.is_boolean()) return mismatch("bool");
    **b = v.get<bool>();
  } else if (auto* n = std::get_if<std::int64_t*>(&f.out)) {
    if (v.is_number_integer()) {
      if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return mismatch("int64");
      **n = v.get<std::int64_t>();
    } else if (v.is_number_float()) {
      const double d = v.get<double>();
      if (d != static_cast<double>(static_cast<std::int64_t>(d))) return mismatch("int64");
      **n = static_cast<std::int64_t>(d);
    } else {
      return mismatch("int64");
    }
  } else if (auto* l = std::get_if<std::vector<std::string>*>(&f.out)) {
    if (!v.is_array()) return mismatch("[]string");
    std::vector<std::string> out;
    for (const auto& e : v) {
      if (!e.is_string()) return mismatch("[]string");
      out.push_back(e.get<std::string>());
    }
    **l = std::move(out);
  } else if (auto* j = std::get_if<json::Value*>(&f.out)) {
    **j = v;
  }
  return {};
}

}  // namespace

bool DecodeArgs(const ToolRequest& req, const std::vector<ArgField>& fields, ToolResult& fail) {
  auto parsed = json::Parse(req.Args);
  if (!parsed.ok()) {
    fail = Fail("invalid arguments: " + parsed.error().Text());
    return false;
  }
  const json::Value& v = *parsed;
  if (v.is_null()) return true;
  if (!v.is_object()) {
    fail = Fail(global::Sprintf("invalid arguments: cannot decode %s into an arguments object", KindOf(v)));
    return false;
  }
  for (const ArgField& f : fields) {
    // An exact key wins over one that differs only in case.
    const json::Value* hit = nullptr;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == f.name) {
        hit = &it.value();
        break;
      }
      if (hit == nullptr && EqualFold(it.key(), f.name)) hit = &it.value();
    }
    if (hit == nullptr) continue;
    if (std::string err = Assign(f, *hit); !err.empty()) {
      fail = Fail("invalid arguments: " + err);
      return false;
    }
  }
  return true;
}

}  // namespace agents::tools
