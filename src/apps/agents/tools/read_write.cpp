// The read and write tools.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <set>

#include "apps/agents/tools/internal/fsops.hpp"
#include "apps/agents/tools/internal/shared.hpp"
#include "apps/agents/tools/internal/util.hpp"
#include "apps/agents/tools/tools.hpp"
#include "files/confined.hpp"
#include "global/format.hpp"

namespace agents::tools {
namespace {

const std::map<std::string, std::string>& ImageTypes() {
  static const std::map<std::string, std::string> kTypes = {
      {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
      {".webp", "image/webp"}};
  return kTypes;
}

std::string Extension(std::string_view rel) {
  const std::size_t dot = rel.rfind('.');
  if (dot == std::string_view::npos || rel.find('/', dot) != std::string_view::npos) return {};
  std::string ext(rel.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// Reads past `lines` lines of `fd` through a small buffer; the bytes read
// beyond the last skipped newline are returned (the start of the window).
global::Result<std::string> SkipLines(int fd, std::int64_t lines) {
  std::string buf(32 * 1024, '\0');
  while (lines > 0) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return files::MakePathError("read", "", errno);
    }
    if (n == 0) return std::string();
    std::string_view got(buf.data(), static_cast<std::size_t>(n));
    std::size_t pos = 0;
    while (lines > 0) {
      const std::size_t nl = got.find('\n', pos);
      if (nl == std::string_view::npos) {
        pos = got.size();
        break;
      }
      pos = nl + 1;
      --lines;
    }
    if (lines == 0) return std::string(got.substr(pos));
  }
  return std::string();
}

class ReadTool final : public agentcore::Tool {
 public:
  explicit ReadTool(std::shared_ptr<ReadStateTracker> rs) : rs_(std::move(rs)) {}
  std::string Name() const override { return "read"; }
  std::string Description() const override {
    return "Read a text file from the workspace or, via absolute path, any mounted project root. Returns up to 256 KB "
           "per file; use offset/limit to page through larger files. Pass paths (up to 8) to read several files in "
           "one call — each file renders under a '=== <path> ===' header, per-file errors inline.";
  }
  std::string InputSchema() const override {
    return R"({"type":"object","properties":{)"
           R"("path":{"type":"string","description":"File path — relative to the workspace, or absolute under any mounted project root."},)"
           R"("paths":{"type":"array","items":{"type":"string"},"minItems":1,"maxItems":8,"description":"Batch: read up to 8 files in one call. No offset/limit — page a single large file with path+offset/limit instead."},)"
           R"("offset":{"type":"integer","minimum":1,"description":"1-based line number to start reading from (single path only)."},)"
           R"("limit":{"type":"integer","minimum":1,"description":"Maximum number of lines to return (single path only)."},)"
           R"("numbered":{"type":"boolean","description":"Prefix each returned line with its true file line number (N:). Single-path reads only."}}})";
  }
  bool IsConcurrencySafe() const override { return true; }

  global::Result<ToolResult> Execute(const context::Context&, const ToolRequest& req) const override {
    return internal::ExecuteRead(req, [&](const std::string& path, std::int64_t offset, std::int64_t limit,
                                          bool numbered) { return ReadOne(req, path, offset, limit, numbered); });
  }

 private:
  // The text for one file and whether it succeeded.
  std::pair<std::string, bool> ReadOne(const ToolRequest& req, const std::string& path, std::int64_t offset,
                                       std::int64_t limit, bool numbered) const {
    auto r = Resolve(ScopeOf(req), path);
    if (!r.ok()) return {r.error().Text(), false};
    const auto img = ImageTypes().find(Extension(r->rel));
    if (img != ImageTypes().end()) {
      std::string size = "unknown size";
      if (auto st = fsops::Stat(r->root, r->rel); st.ok()) {
        const double sz = static_cast<double>(st->st_size);
        size = st->st_size < 1048576 ? global::Sprintf("%.1f KB", sz / 1024) : global::Sprintf("%.1f MB", sz / 1048576);
      }
      return {global::Sprintf("(binary image %q — %s, %s; not shown. Images cannot be read as text; attach the file to "
                              "a message so a vision-capable model can see it.)",
                              path, img->second, size),
              true};
    }
    if (offset < 0) return {global::Sprintf("read %s: offset must be >= 0", path), false};
    if (auto err = CheckSignal(req.Signal)) return {err.Text(), false};
    auto fd = fsops::Open(r->root, r->rel, O_RDONLY);
    if (!fd.ok()) return {global::Sprintf("read %s: %v", path, fd.error()), false};
    const std::int64_t start = offset == 0 ? 1 : offset;
    auto head = SkipLines(fd->Get(), start - 1);
    if (!head.ok()) return {global::Sprintf("read %s: %v", path, head.error()), false};
    std::string window = std::move(head).value();
    if (window.size() < kReadWindow + 1) {
      auto more = fsops::ReadUpTo(fd->Get(), kReadWindow + 1 - window.size());
      if (!more.ok()) return {global::Sprintf("read %s: %v", path, more.error()), false};
      window += *more;
    } else {
      window.resize(kReadWindow + 1);
    }
    if (rs_) {
      if (auto err = rs_->Record(req.SessionID, r->root_path, r->rel, r->root))
        return {global::Sprintf("read %s: %v", path, err), false};
    }
    return {internal::RenderReadWindow(std::move(window), start, limit, numbered), true};
  }

  std::shared_ptr<ReadStateTracker> rs_;
};

}  // namespace

namespace internal {

ToolResult ExecuteRead(const ToolRequest& req, const ReadOneFn& one) {
  std::string path;
  std::vector<std::string> paths;
  std::int64_t offset = 0, limit = 0;
  bool numbered = false;
  ToolResult fail;
  if (!DecodeArgs(req, {{"path", &path}, {"paths", &paths}, {"offset", &offset}, {"limit", &limit},
                        {"numbered", &numbered}},
                  fail))
    return fail;
  if (!paths.empty()) {
    if (!path.empty()) return Fail("read: pass either path or paths, not both");
    if (offset != 0 || limit != 0)
      return Fail("read: offset/limit page a single path — batch reads report each file in full");
    if (paths.size() > kMaxBatch)
      return Fail(global::Sprintf("read: at most %d paths per batch (got %d)", kMaxBatch, paths.size()));
    std::set<std::string> seen;
    std::string out;
    bool any_ok = false;
    for (const std::string& p : paths) {
      if (!seen.insert(p).second) continue;
      auto [text, ok] = one(p, 0, 0, false);
      any_ok = any_ok || ok;
      out += "=== " + p + " ===\n" + text + "\n";
    }
    return ToolResult{.Text = std::string(TrimNewlines(out)), .IsError = !any_ok};
  }
  if (!path.empty()) {
    auto [text, ok] = one(path, offset, limit, numbered);
    return ToolResult{.Text = std::move(text), .IsError = !ok};
  }
  return Fail("read: path is required");
}

std::string RenderReadWindow(std::string window, std::int64_t start, std::int64_t limit, bool numbered) {
    bool cut_size = false, cut_lines = false;
    if (window.size() > kReadWindow) {
      cut_size = true;
      const std::string_view kept(window.data(), kReadWindow);
      std::size_t size = kReadWindow;
      if (kept.back() != '\n') {
        const std::size_t nl = kept.rfind('\n');
        // One line wider than the window: cut it on a character boundary.
        size = nl != std::string_view::npos ? nl + 1 : CutUTF8(window, kReadWindow).size();
      }
      window.resize(size);
    }
    if (limit > 0) {
      auto [kept, cut] = LimitLines(window, limit);
      window.resize(kept.size());
      cut_lines = cut;
    }
    const std::int64_t next = start + LineCount(window);
    std::string text = window;
    if (numbered && !window.empty()) {
      std::string_view w = window;
      if (w.back() == '\n') w.remove_suffix(1);
      text.clear();
      std::int64_t line = start;
      std::size_t pos = 0;
      while (true) {
        const std::size_t nl = w.find('\n', pos);
        if (!text.empty() || line != start) text += '\n';
        text += std::to_string(line++) + ":" + std::string(w.substr(pos, nl == std::string_view::npos ? w.npos : nl - pos));
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
      }
    }
    if (cut_size || cut_lines) {
      text = std::string(TrimNewlines(text));
      if (cut_size) {
        text += global::Sprintf("\n\n[truncated at %d bytes — re-read with offset %d for the next window]", kReadWindow, next);
      } else {
        text += global::Sprintf("\n\n[more lines follow — re-read with offset %d for the next window]", next);
      }
      return text;
    }
    if (text.empty()) return "(empty file)";
    return text;
}

}  // namespace internal

namespace {

class WriteTool final : public agentcore::Tool, public agentcore::DefaultPolicyProvider {
 public:
  explicit WriteTool(std::shared_ptr<ReadStateTracker> rs) : rs_(std::move(rs)) {}
  std::string Name() const override { return "write"; }
  std::string Description() const override {
    return "Create or overwrite a file in the workspace or, via absolute path, a mounted project root. Parent "
           "directories are created as needed. Overwrites are subject to the session's write policy.";
  }
  std::string InputSchema() const override {
    return R"({"type":"object","properties":{)"
           R"("path":{"type":"string","description":"File path — relative to the workspace, or absolute under any mounted project root. Missing parent directories are created."},)"
           R"("content":{"type":"string","description":"Full file content; an existing file is overwritten."}},)"
           R"("required":["path","content"]})";
  }
  bool IsConcurrencySafe() const override { return false; }
  agentcore::PolicyMode DefaultPolicy() const override { return agentcore::kPolicyAsk; }

  global::Result<ToolResult> Execute(const context::Context&, const ToolRequest& req) const override {
    std::string path, content;
    ToolResult fail;
    if (!DecodeArgs(req, {{"path", &path}, {"content", &content}}, fail)) return fail;
    auto r = Resolve(ScopeOf(req), path);
    if (!r.ok()) return Fail(r.error().Text());
    if (auto err = CheckSignal(req.Signal)) return Fail(err.Text());
    if (rs_ && fsops::Stat(r->root, r->rel).ok()) {
      if (auto err = rs_->Check(req.SessionID, r->root_path, r->rel, r->root)) return Fail(err.Text());
    }
    const std::size_t slash = r->rel.rfind('/');
    if (slash != std::string::npos) {
      if (auto err = fsops::MkdirAll(r->root, r->rel.substr(0, slash), 0755))
        return Fail(global::Sprintf("write %s: %v", path, err));
    }
    auto fd = fsops::Open(r->root, r->rel, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!fd.ok()) return Fail(global::Sprintf("write %s: %v", path, fd.error()));
    if (auto err = fsops::WriteAll(fd->Get(), content, r->rel)) return Fail(global::Sprintf("write %s: %v", path, err));
    if (rs_) {
      if (auto err = rs_->Record(req.SessionID, r->root_path, r->rel, r->root))
        return Fail(global::Sprintf("write %s: %v", path, err));
    }
    return ToolResult{.Text = global::Sprintf("wrote %s (%d bytes)", path, content.size())};
  }

 private:
  std::shared_ptr<ReadStateTracker> rs_;
};

}  // namespace

agentcore::ToolPtr NewReadTool(std::shared_ptr<ReadStateTracker> rs) { return std::make_shared<ReadTool>(std::move(rs)); }
agentcore::ToolPtr NewWriteTool(std::shared_ptr<ReadStateTracker> rs) {
  return std::make_shared<WriteTool>(std::move(rs));
}

}  // namespace agents::tools
