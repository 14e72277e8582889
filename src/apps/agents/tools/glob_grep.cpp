// The glob and grep tools.

#include <fcntl.h>
#include <sys/stat.h>

#include <re2/re2.h>

#include "apps/agents/tools/internal/fsops.hpp"
#include "apps/agents/tools/internal/shared.hpp"
#include "apps/agents/tools/internal/util.hpp"
#include "apps/agents/tools/tools.hpp"
#include "fsbrowse/fsbrowse.hpp"
#include "global/format.hpp"

namespace agents::tools {
namespace {

// The name shown for `rel`: with an absolute argument, under the root path.
std::string Shown(const Resolved& r, const std::string& rel) {
  if (r.absolute && !r.root_path.empty()) return r.root_path + "/" + rel;
  return rel;
}

std::string PermNote(std::int64_t p) { return global::Sprintf("[%d skipped: permission denied]", p); }

// The ignore stack over the scope's root handle; without a usable handle
// (the walk then fails on its own) an empty stack over nothing.
std::unique_ptr<fsbrowse::IgnoreStack> IgnoresOf(const Resolved& r) {
  if (!r.root || !r.root->Valid()) return nullptr;
  auto root = fsbrowse::Root::Adopt(r.root_path, r.root->Get());
  if (!root.ok()) return nullptr;
  return std::make_unique<fsbrowse::IgnoreStack>(std::shared_ptr<const fsbrowse::Root>(*root));
}

class GlobTool final : public agentcore::Tool {
 public:
  std::string Name() const override { return "glob"; }
  std::string Description() const override {
    return "Find files by glob pattern under the workspace (default) or any mounted project root (absolute path). "
           "Returns matching paths, capped at 200; use skip to page. .gitignore'd paths and .git are pruned unless "
           "includeIgnored is set.";
  }
  std::string InputSchema() const override {
    return R"({"type":"object","properties":{)"
           R"("pattern":{"type":"string","description":"Glob pattern relative to the scoped directory, e.g. \"*.go\" or \"cmd/*/*.go\". * does not cross directory separators."},)"
           R"("path":{"type":"string","description":"Optional directory to match under instead of the workspace; absolute paths target a mounted project root."},)"
           R"("includeIgnored":{"type":"boolean","description":"Match .gitignore'd paths too (default: false — ignored paths and .git are pruned)."},)"
           R"("skip":{"type":"integer","minimum":0,"description":"Skip the first N matches — paging past the 200-match cap."}},)"
           R"("required":["pattern"]})";
  }
  bool IsConcurrencySafe() const override { return true; }

  global::Result<ToolResult> Execute(const context::Context&, const ToolRequest& req) const override {
    internal::GlobArgs a;
    ToolResult fail;
    if (!internal::DecodeGlob(req, a, fail)) return fail;
    const std::string& pattern = a.pattern;
    const bool include_ignored = a.include_ignored;
    const std::int64_t skip = a.skip;
    auto r = ResolveScope(ScopeOf(req), a.path);
    if (!r.ok()) return Fail(r.error().Text());
    auto clean = CleanRel(pattern);
    if (!clean.ok()) return Fail(clean.error().Text());
    const std::string full = r->rel == "." ? *clean : r->rel + "/" + *clean;
    const fsbrowse::Glob glob(full, fsbrowse::Glob::Syntax::kPath);
    if (!glob.Valid()) return Fail(global::Sprintf("glob %s: syntax error in pattern", pattern));
    auto ignores = IgnoresOf(*r);
    std::vector<std::string> matches;
    std::int64_t perm = 0;
    global::Error walk = fsops::Walk(r->root, ".", [&](const std::string& rel, const fsops::Entry& e,
                                                       const global::Error& err, global::Error& stop) {
      if (err) {
        if (!fsops::IsPermission(err) || rel == ".") {
          stop = err;
          return fsops::Step::kStop;
        }
        ++perm;
        return e.is_dir ? fsops::Step::kSkipDir : fsops::Step::kContinue;
      }
      if (auto cancelled = CheckSignal(req.Signal)) {
        stop = cancelled;
        return fsops::Step::kStop;
      }
      if (rel == ".") return fsops::Step::kContinue;
      if (ignores) ignores->Ascend(rel);
      if (e.is_dir) {
        if (e.name == ".git") return fsops::Step::kSkipDir;
        if (!include_ignored && ignores && ignores->Ignored(rel, e.name, true)) return fsops::Step::kSkipDir;
        if (ignores) ignores->Descend(rel);
      } else if (!include_ignored && ignores && ignores->Ignored(rel, e.name, false)) {
        return fsops::Step::kContinue;
      }
      if (glob.Match(rel)) matches.push_back(Shown(*r, rel));
      return fsops::Step::kContinue;
    });
    if (walk) return Fail(global::Sprintf("glob %s: %v", pattern, walk));
    const std::int64_t m = static_cast<std::int64_t>(matches.size());
    std::string perm_tail = perm > 0 ? " " + PermNote(perm) : "";
    if (m == 0) return ToolResult{.Text = "No files found." + perm_tail};
    if (skip > 0 && skip >= m)
      return ToolResult{.Text = global::Sprintf("All %d matches skipped (skip=%d).", m, skip) + perm_tail};
    std::string out = internal::GlobPage(matches, skip);
    if (perm > 0) out += "\n\n" + PermNote(perm);
    return ToolResult{.Text = std::move(out)};
  }
};

// Calls `hit` with the number and text of every line of `text` that `re`
// matches, lines split at every newline (a final newline leaves an empty
// last line). With `finder` (the expression in multi-line mode) it searches
// the whole text for the next candidate and tests only the line where that
// match starts: a line that matches on its own is also a match of `finder`
// starting on that line, so no line is missed.
template <class Hit>
void ForEachMatchingLine(std::string_view text, const RE2& re, const RE2* finder, Hit&& hit) {
  std::int64_t line_no = 1;
  std::size_t line_start = 0;
  auto line_end = [&](std::size_t from) {
    const std::size_t nl = text.find('\n', from);
    return nl == std::string_view::npos ? text.size() : nl;
  };
  while (line_start <= text.size()) {
    if (finder != nullptr) {
      re2::StringPiece m;
      if (!finder->Match(text, line_start, text.size(), RE2::UNANCHORED, &m, 1)) return;
      const std::size_t at = static_cast<std::size_t>(m.data() - text.data());
      // Move to the line holding the match's start, counting lines passed.
      for (std::size_t end = line_end(line_start); at > end; end = line_end(line_start)) {
        line_start = end + 1;
        ++line_no;
      }
    }
    const std::size_t end = line_end(line_start);
    const std::string_view line = text.substr(line_start, end - line_start);
    if (RE2::PartialMatch(line, re)) hit(line_no, line);
    if (end == text.size()) return;
    line_start = end + 1;
    ++line_no;
  }
}

class GrepTool final : public agentcore::Tool {
 public:
  explicit GrepTool(std::shared_ptr<const SpillStore> spill) : spill_(std::move(spill)) {}
  std::string Name() const override { return "grep"; }
  std::string Description() const override {
    return "Search file contents with a regular expression — the workspace by default, or any mounted project root "
           "via absolute path. Content matches are path:line:text, capped at 100 (skip pages); mode=files lists "
           "matching paths, mode=count reports path:matchCount — both capped at 200. .gitignore'd paths and .git are "
           "pruned unless includeIgnored is set. Unreadable entries, files over 1 MB, and binary files are skipped "
           "(permission skips are noted).";
  }
  std::string InputSchema() const override {
    return R"({"type":"object","properties":{)"
           R"("pattern":{"type":"string","description":"Regular expression to search for, in RE2 syntax."},)"
           R"("path":{"type":"string","description":"Optional file or directory to search instead of the whole workspace; absolute paths target a mounted project root."},)"
           R"("ignoreCase":{"type":"boolean","description":"Case-insensitive match (default: false)."},)"
           R"("mode":{"type":"string","enum":["content","files","count"],"description":"content = path:line:text per match (default); files = one path per matching file; count = path:matchCount per file."},)"
           R"("includeIgnored":{"type":"boolean","description":"Search .gitignore'd paths too (default: false — ignored paths and .git are pruned)."},)"
           R"("skip":{"type":"integer","minimum":0,"description":"Skip the first N matches — paging past the 100-match cap (content mode only)."}},)"
           R"("required":["pattern"]})";
  }
  bool IsConcurrencySafe() const override { return true; }

  global::Result<ToolResult> Execute(const context::Context&, const ToolRequest& req) const override {
    internal::GrepArgs a;
    ToolResult fail;
    if (!internal::DecodeGrep(req, a, fail)) return fail;
    const std::string &pattern = a.pattern, &path = a.path, &mode = a.mode;
    const bool ignore_case = a.ignore_case, include_ignored = a.include_ignored;
    const std::int64_t skip = a.skip;
    RE2::Options ro = internal::GrepOptions(ignore_case);
    const RE2 re(pattern, ro);
    if (!re.ok()) return Fail("grep: invalid pattern: " + re.error());
    // The same expression over the whole file with "^" and "$" at line
    // ends, to jump to the lines worth testing; not where the pattern
    // anchors at the text's own ends.
    std::unique_ptr<RE2> finder;
    if (pattern.find("\\A") == std::string::npos && pattern.find("\\z") == std::string::npos) {
      ro.set_one_line(false);
      finder = std::make_unique<RE2>("(?m)(?:" + pattern + ")", ro);
      if (!finder->ok()) finder.reset();
    }
    auto r = ResolveScope(ScopeOf(req), path);
    if (!r.ok()) return Fail(r.error().Text());
    if (auto err = CheckSignal(req.Signal)) return Fail(err.Text());
    auto target = fsops::Stat(r->root, r->rel);
    if (!target.ok()) return Fail(global::Sprintf("grep %s: %v", path, target.error()));
    std::string start = r->rel;
    if (!S_ISDIR(target->st_mode)) {
      const std::size_t slash = r->rel.rfind('/');
      start = slash == std::string::npos ? "." : r->rel.substr(0, slash);
    }
    auto ignores = IgnoresOf(*r);
    if (ignores && start != ".") {
      for (std::size_t pos = start.find('/'); pos != std::string::npos; pos = start.find('/', pos + 1))
        ignores->Descend(start.substr(0, pos));
    }
    const bool content = mode == "content";
    std::int64_t d = 0, perm = 0;
    std::size_t shown_n = 0;
    std::string complete, shown;
    std::vector<std::string> rows;
    global::Error walk = fsops::Walk(r->root, start, [&](const std::string& rel, const fsops::Entry& e,
                                                         const global::Error& err, global::Error& stop) {
      if (err) {
        if (!fsops::IsPermission(err) || rel == start) {
          stop = err;
          return fsops::Step::kStop;
        }
        ++perm;
        return e.is_dir ? fsops::Step::kSkipDir : fsops::Step::kContinue;
      }
      if (ignores && rel != ".") ignores->Ascend(rel);
      if (e.is_dir) {
        if (e.name == ".git") return fsops::Step::kSkipDir;
        if (!include_ignored && ignores && ignores->Ignored(rel, e.name, true))
          return fsops::Step::kSkipDir;
        if (ignores) ignores->Descend(rel);
        return fsops::Step::kContinue;
      }
      if (!e.is_regular) return fsops::Step::kContinue;
      if (!include_ignored && ignores && ignores->Ignored(rel, e.name, false)) return fsops::Step::kContinue;
      if (r->rel != "." && rel != r->rel && !rel.starts_with(r->rel + "/")) return fsops::Step::kContinue;
      if (auto cancelled = CheckSignal(req.Signal)) {
        stop = cancelled;
        return fsops::Step::kStop;
      }
      auto fd = fsops::Open(r->root, rel, O_RDONLY | O_NOFOLLOW);
      struct stat st{};
      if (!fd.ok() || ::fstat(fd->Get(), &st) != 0) {
        ++perm;
        return fsops::Step::kContinue;
      }
      if (st.st_size > kGrepMaxFile) return fsops::Step::kContinue;
      auto data = fsops::ReadUpTo(fd->Get(), static_cast<std::size_t>(kGrepMaxFile) + 1);
      if (!data.ok()) {
        ++perm;
        return fsops::Step::kContinue;
      }
      if (data->size() > static_cast<std::size_t>(kGrepMaxFile) || IsBinary(*data)) return fsops::Step::kContinue;
      const std::string name = Shown(*r, rel);
      std::string_view text = *data;
      std::int64_t file_hits = 0;
      ForEachMatchingLine(text, re, finder.get(), [&](std::int64_t line_no, std::string_view line) {
        ++file_hits;
        if (!content) return;
        ++d;
        const std::string row = global::Sprintf("%s:%d:%s\n", name, line_no, line);
        if (complete.size() <= kGrepResultCap - 1) complete += row;
        if (d > skip && shown_n < kGrepContentCap) {
          shown += row;
          ++shown_n;
        }
      });
      if (!content && file_hits > 0) {
        ++d;
        const std::string row = mode == "files" ? name : global::Sprintf("%s:%d", name, file_hits);
        if (complete.size() <= kGrepResultCap - 1) complete += row + "\n";
        if (rows.size() < kGrepFileCap) rows.push_back(row);
      }
      return fsops::Step::kContinue;
    });
    if (walk) return Fail(global::Sprintf("grep: %v", walk));
    const std::string perm_note = perm > 0 ? PermNote(perm) : "";
    if (d == 0) return ToolResult{.Text = "No matches found." + (perm > 0 ? " " + perm_note : "")};
    std::string spill_note;
    const std::int64_t cap = static_cast<std::int64_t>(content ? kGrepContentCap : kGrepFileCap);
    if (spill_ && d > cap) {
      if (const std::int64_t id = spill_->Put(req.SessionID, complete); id > 0)
        spill_note = SpillNote(global::Sprintf(content ? "%d matches" : "%d files", d), id);
    }
    std::string out;
    if (!content) {
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) out += '\n';
        out += rows[i];
      }
      if (d > static_cast<std::int64_t>(kGrepFileCap))
        out += global::Sprintf("\n\n[showing first %d of %d files]", kGrepFileCap, d);
    } else if (shown_n == 0) {
      out = global::Sprintf("All %d matches skipped (skip=%d).", d, skip);
    } else {
      out = std::string(internal::TrimNewlines(shown));
      if (skip > 0) {
        const std::int64_t e = std::min<std::int64_t>(d, skip + static_cast<std::int64_t>(shown_n));
        out += e < d ? global::Sprintf("\n\n[showing matches %d-%d of %d — raise skip for the next page]", skip + 1, e, d)
                     : global::Sprintf("\n\n[showing matches %d-%d of %d]", skip + 1, e, d);
      } else if (d > static_cast<std::int64_t>(kGrepContentCap)) {
        out += global::Sprintf("\n\n[showing first %d of %d matches]", kGrepContentCap, d);
      }
    }
    if (!spill_note.empty()) out += "\n\n" + spill_note;
    if (perm > 0) out += "\n\n" + perm_note;
    return ToolResult{.Text = std::move(out)};
  }

 private:
  std::shared_ptr<const SpillStore> spill_;
};

}  // namespace

bool IsBinary(std::string_view b) { return b.substr(0, 800).find('\0') != std::string_view::npos; }

namespace internal {

bool DecodeGlob(const ToolRequest& req, GlobArgs& a, ToolResult& fail) {
  return DecodeArgs(
      req, {{"pattern", &a.pattern}, {"path", &a.path}, {"includeIgnored", &a.include_ignored}, {"skip", &a.skip}},
      fail);
}

std::string GlobPage(const std::vector<std::string>& matches, std::int64_t skip) {
  const std::int64_t m = static_cast<std::int64_t>(matches.size());
  const std::int64_t from = std::max<std::int64_t>(skip, 0);
  const std::int64_t shown = std::min<std::int64_t>(m - from, kGlobCap);
  std::string out;
  for (std::int64_t i = from; i < from + shown; ++i) {
    if (i > from) out += '\n';
    out += matches[static_cast<std::size_t>(i)];
  }
  if (skip <= 0 && m > static_cast<std::int64_t>(kGlobCap)) {
    out += global::Sprintf("\n\n[showing first %d of %d matches]", kGlobCap, m);
  } else if (skip > 0 && skip + shown < m) {
    out += global::Sprintf("\n\n[showing entries %d-%d of %d — raise skip for the next page]", skip + 1, skip + shown, m);
  } else if (skip > 0) {
    out += global::Sprintf("\n\n[showing entries %d-%d of %d]", skip + 1, m, m);
  }
  return out;
}

bool DecodeGrep(const ToolRequest& req, GrepArgs& a, ToolResult& fail) {
  if (!DecodeArgs(req, {{"pattern", &a.pattern}, {"path", &a.path}, {"ignoreCase", &a.ignore_case}, {"mode", &a.mode},
                        {"includeIgnored", &a.include_ignored}, {"skip", &a.skip}},
                  fail))
    return false;
  if (a.mode.empty()) a.mode = "content";
  if (a.mode != "content" && a.mode != "files" && a.mode != "count") {
    fail = Fail(global::Sprintf("grep: unknown mode %q (use content, files, or count)", a.mode));
    return false;
  }
  if (a.skip >= 1 && a.mode != "content") {
    fail = Fail(global::Sprintf("grep: skip pages content matches — not applicable to mode %q", a.mode));
    return false;
  }
  return true;
}

RE2::Options GrepOptions(bool ignore_case) {
  RE2::Options ro;
  ro.set_log_errors(false);
  ro.set_case_sensitive(!ignore_case);
  ro.set_dot_nl(false);
  return ro;
}

}  // namespace internal

agentcore::ToolPtr NewGlobTool() { return std::make_shared<GlobTool>(); }
agentcore::ToolPtr NewGrepTool(std::shared_ptr<const SpillStore> spill) {
  return std::make_shared<GrepTool>(std::move(spill));
}

}  // namespace agents::tools
