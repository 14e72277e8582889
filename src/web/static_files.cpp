#include "web/static_files.hpp"

#include <filesystem>
#include <system_error>

#include "global/format.hpp"

namespace web {

namespace fs = std::filesystem;

namespace {

bool SafeRelative(std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos || rel.find('\\') != std::string_view::npos) return false;
  while (!rel.empty()) {
    auto slash = rel.find('/');
    std::string_view seg = rel.substr(0, slash);
    if (seg == "..") return false;
    rel = slash == std::string_view::npos ? std::string_view{} : rel.substr(slash + 1);
  }
  return true;
}

bool Within(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

}  // namespace

Handler Static(std::string root, StaticOptions options) {
  std::error_code ec;
  fs::path canonical_root = fs::weakly_canonical(fs::absolute(root, ec), ec);
  std::string cache_control = options.max_age.count() > 0
                                  ? global::Sprintf("public, max-age=%d", options.max_age.count())
                                  : std::string("no-cache");
  return [canonical_root, cache_control, options](Ctx& c) {
    std::string_view rel = c.Param(options.param);
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    if (!SafeRelative(rel)) return c.StopWithStatus(404);
    std::error_code ec;
    fs::path p = canonical_root / fs::path(rel);
    if (fs::is_directory(p, ec)) p /= options.index;
    fs::path real = fs::weakly_canonical(p, ec);
    if (ec || !Within(canonical_root, real) || !fs::is_regular_file(real, ec)) return c.StopWithStatus(404);
    c.Set("Cache-Control", cache_control);
    c.SendFile(real.string());
  };
}

}  // namespace web
