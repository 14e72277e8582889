// The file tools of a workspace on a user's machine.

#include "apps/agents/tools/remote_fs.hpp"

#include <re2/re2.h>

#include <algorithm>

#include "apps/agents/remote/exec_transport.hpp"
#include "apps/agents/tools/internal/shared.hpp"
#include "apps/agents/tools/internal/util.hpp"
#include "crypto/digest.hpp"
#include "fsbrowse/glob.hpp"
#include "global/format.hpp"

namespace agents::tools {
namespace {

constexpr std::int64_t kNanos = 1000000000;
/// Bytes of a candidate file that grep looks at for a NUL byte.
constexpr std::size_t kRemoteBinaryProbe = 512;
/// Matching lines one file gives a content-mode grep.
constexpr std::size_t kRemoteRowsPerFile = 100;
/// Deadline of the realpath command that confines a target.
constexpr int kResolveLimit = 15;

// `rel` under `root`; "." is the root itself.
std::string JoinRemote(const std::string& root, const std::string& rel) {
  if (rel == ".") return root;
  return remote::CleanPath(root + "/" + rel);
}

// The directory a glob or grep looks at.
std::string BaseDir(const Resolved& r) { return r.rel == "." ? r.root_path : JoinRemote(r.root_path, r.rel); }

// The snapshot's files below `base`, named relative to `root`, in byte order.
std::vector<std::string> NamesBelow(const remote::FileStates& snap, const std::string& root, const std::string& base) {
  const std::string under = base.ends_with('/') ? base : base + "/";
  const std::string strip = root.ends_with('/') ? root : root + "/";
  std::vector<std::string> out;
  for (const auto& [path, _] : snap) {
    if (!path.starts_with(under) || !path.starts_with(strip)) continue;
    out.push_back(path.substr(strip.size()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string Shown(const Resolved& r, const std::string& name) {
  if (r.absolute && !r.root_path.empty()) return r.root_path + "/" + name;
  return name;
}

std::string JoinLines(const std::vector<std::string>& rows, std::size_t from, std::size_t n) {
  std::string out;
  for (std::size_t i = from; i < from + n && i < rows.size(); ++i) {
    if (i > from) out += '\n';
    out += rows[i];
  }
  return out;
}

}  // namespace

std::string RemoteKey(const std::string& session, const std::string& machine, const std::string& full_path) {
  std::string key = session;
  key += '\0';
  key += "m:" + machine + "/" + full_path;
  return key;
}

// A path argument mapped onto the machine: its root, the full path the
// tracker knows it by, the path relative to the root, and the target the
// machine resolved it to (links followed), which lies inside the root.
struct RemoteFSTool::Target {
  std::string root;
  std::string full;
  std::string rel;
  std::string real;
};

RemoteFSTool::RemoteFSTool(std::string machine, std::shared_ptr<remote::Transport> tr,
                           std::shared_ptr<ReadStateTracker> tracker, std::shared_ptr<const SpillStore> spill,
                           agentcore::ToolPtr native, bool read_state)
    : machine_(std::move(machine)),
      tr_(std::move(tr)),
      tracker_(std::move(tracker)),
      spill_(std::move(spill)),
      native_(std::move(native)),
      read_state_(read_state) {}

agentcore::PolicyMode RemoteFSTool::DefaultPolicy() const {
  if (read_state_) return agentcore::kPolicyAsk;
  if (const auto* p = dynamic_cast<const agentcore::DefaultPolicyProvider*>(native_.get())) return p->DefaultPolicy();
  return {};
}

global::Result<ToolResult> RemoteFSTool::Execute(const context::Context&, const ToolRequest& req) const {
  const std::string name = native_->Name();
  if (name == "read") {
    return internal::ExecuteRead(req, [&](const std::string& path, std::int64_t offset, std::int64_t limit,
                                          bool numbered) { return ReadOne(req, path, offset, limit, numbered); });
  }
  if (name == "write") return ExecWrite(req);
  if (name == "edit") return ExecEdit(req);
  if (name == "glob") return ExecGlob(req);
  if (name == "grep") return ExecGrep(req);
  return Fail(global::Sprintf("remote fs: unknown tool %q", name));
}

global::Result<RemoteFSTool::Target> RemoteFSTool::RemotePath(const std::string& path, const ToolRequest& req) const {
  auto r = Resolve(ScopeOf(req), path);
  if (!r.ok()) return r.error();
  Target t{.root = r->root_path, .full = JoinRemote(r->root_path, r->rel), .rel = r->rel, .real = {}};
  // The lexical check above cannot see links on the machine: the machine
  // resolves root and target, and the target must stay inside the root.
  remote::ExecResult res = tr_->Exec("", "", {"realpath", "-m", "--", t.root, t.full}, {}, kResolveLimit);
  if (res.Err) return global::Errorf("resolve %s: %v", path, res.Err);
  std::string_view out = res.Output;
  const std::size_t nl = out.find('\n');
  if (res.ExitCode != 0 || nl == std::string_view::npos)
    return global::Errorf("resolve %s: realpath exited %d: %s", path, res.ExitCode, internal::Trim(out));
  const std::string real_root(out.substr(0, nl));
  t.real = std::string(internal::TrimNewlines(out.substr(nl + 1)));
  if (t.real.empty() || t.real.find('\n') != std::string::npos)
    return global::Errorf("resolve %s: unexpected realpath output", path);
  if (t.real != real_root && !t.real.starts_with(real_root.ends_with('/') ? real_root : real_root + "/"))
    return global::Errorf("path %q resolves to %s, outside its root %s", path, t.real, t.root);
  return t;
}

std::pair<std::string, bool> RemoteFSTool::ReadOne(const ToolRequest& req, const std::string& path,
                                                   std::int64_t offset, std::int64_t limit, bool numbered) const {
  auto t = RemotePath(path, req);
  if (!t.ok()) return {t.error().Text(), false};
  const std::string key = RemoteKey(req.SessionID, machine_, t->full);
  if (offset < 0) return {global::Sprintf("read %s: offset must be >= 0", path), false};
  if (auto err = CheckSignal(req.Signal)) return {err.Text(), false};
  auto data = tr_->ReadFile(t->real);
  if (!data.ok()) return {global::Sprintf("read %s: %v", path, data.error()), false};
  const std::string& content = *data;
  if (tracker_) {
    std::string hash = crypto::Sha256Hex(content);
    if (auto st = tr_->Stat(t->real); st.ok()) {
      tracker_->RecordRemote(req.SessionID, key, st->Size, st->MtimeUnix * kNanos, std::move(hash));
    } else {
      tracker_->RecordRemote(req.SessionID, key, static_cast<std::int64_t>(content.size()), 0, std::move(hash));
    }
  }
  const std::int64_t start = offset == 0 ? 1 : offset;
  std::size_t pos = 0;
  for (std::int64_t skip = start - 1; skip > 0 && pos < content.size(); --skip) {
    const std::size_t nl = content.find('\n', pos);
    pos = nl == std::string::npos ? content.size() : nl + 1;
  }
  return {internal::RenderReadWindow(content.substr(pos, kReadWindow + 1), start, limit, numbered), true};
}

ToolResult RemoteFSTool::ExecWrite(const ToolRequest& req) const {
  std::string path, content;
  ToolResult fail;
  if (!DecodeArgs(req, {{"path", &path}, {"content", &content}}, fail)) return fail;
  auto t = RemotePath(path, req);
  if (!t.ok()) return Fail(t.error().Text());
  const std::string key = RemoteKey(req.SessionID, machine_, t->full);
  if (auto err = CheckSignal(req.Signal)) return Fail(err.Text());
  if (tracker_) {
    if (auto st = tr_->Stat(t->real); st.ok()) {
      auto cur = tr_->ReadFile(t->real);
      if (!cur.ok()) return Fail(global::Sprintf("write %s: %v", path, cur.error()));
      if (auto err = tracker_->CheckRemote(req.SessionID, key, t->rel, st->Size, st->MtimeUnix * kNanos, *cur))
        return Fail(err.Text());
    }
  }
  if (auto err = tr_->WriteFile(t->real, content, 0644)) return Fail(global::Sprintf("write %s: %v", path, err));
  if (tracker_) {
    if (auto st = tr_->Stat(t->real); st.ok())
      tracker_->RecordRemote(req.SessionID, key, st->Size, st->MtimeUnix * kNanos, crypto::Sha256Hex(content));
  }
  return ToolResult{.Text = global::Sprintf("wrote %s (%d bytes)", path, content.size())};
}

ToolResult RemoteFSTool::ExecEdit(const ToolRequest& req) const {
  std::string path;
  std::vector<internal::EditHunk> hunks;
  ToolResult fail;
  if (!internal::DecodeEdit(req, path, hunks, fail)) return fail;
  auto t = RemotePath(path, req);
  if (!t.ok()) return Fail(t.error().Text());
  const std::string key = RemoteKey(req.SessionID, machine_, t->full);
  if (auto err = CheckSignal(req.Signal)) return Fail(err.Text());
  auto st = tr_->Stat(t->real);
  if (!st.ok()) return Fail(global::Sprintf("edit %s: %v", path, st.error()));
  auto data = tr_->ReadFile(t->real);
  if (!data.ok()) return Fail(global::Sprintf("edit %s: %v", path, data.error()));
  if (tracker_) {
    if (auto err = tracker_->CheckRemote(req.SessionID, key, t->rel, st->Size, st->MtimeUnix * kNanos, *data))
      return Fail(err.Text());
  }
  if (data->size() > kEditCap)
    return Fail(global::Sprintf("edit %s: file too large for edit (cap 8 MiB) — use shell + sed", path));
  auto applied = internal::ApplyHunks(std::move(data).value(), hunks, path);
  if (!applied.ok()) return Fail(applied.error().Text());
  if (auto err = tr_->WriteFile(t->real, applied->buffer, 0644)) return Fail(global::Sprintf("edit %s: %v", path, err));
  if (tracker_) {
    if (auto now = tr_->Stat(t->real); now.ok())
      tracker_->RecordRemote(req.SessionID, key, now->Size, now->MtimeUnix * kNanos,
                             crypto::Sha256Hex(applied->buffer));
  }
  return ToolResult{.Text = internal::EditAnswer(path, *applied, hunks.size())};
}

ToolResult RemoteFSTool::ExecGlob(const ToolRequest& req) const {
  internal::GlobArgs a;
  ToolResult fail;
  if (!internal::DecodeGlob(req, a, fail)) return fail;
  const std::string& pattern = a.pattern;
  const std::int64_t skip = a.skip;
  auto r = ResolveScope(ScopeOf(req), a.path);
  if (!r.ok()) return Fail(r.error().Text());
  auto clean = CleanRel(pattern);
  if (!clean.ok()) return Fail(clean.error().Text());
  const std::string full = r->rel == "." ? *clean : r->rel + "/" + *clean;
  const fsbrowse::Glob glob(full, fsbrowse::Glob::Syntax::kPath);
  if (!glob.Valid()) return Fail(global::Sprintf("glob %s: syntax error in pattern", pattern));
  std::vector<std::string> matches;
  if (auto snap = tr_->Snapshot({BaseDir(*r)}, a.include_ignored); snap.ok()) {
    for (const std::string& name : NamesBelow(*snap, r->root_path, BaseDir(*r))) {
      if (name.starts_with(".git/") || name.find("/.git/") != std::string::npos) continue;
      if (glob.Match(name)) matches.push_back(Shown(*r, name));
    }
  }
  std::sort(matches.begin(), matches.end());
  const std::int64_t m = static_cast<std::int64_t>(matches.size());
  if (m == 0) return ToolResult{.Text = "No files found."};
  if (skip > 0 && skip >= m) return ToolResult{.Text = global::Sprintf("All %d matches skipped (skip=%d).", m, skip)};
  std::string out = internal::GlobPage(matches, skip);
  return ToolResult{.Text = std::move(out)};
}

ToolResult RemoteFSTool::ExecGrep(const ToolRequest& req) const {
  internal::GrepArgs a;
  ToolResult fail;
  if (!internal::DecodeGrep(req, a, fail)) return fail;
  const std::string& mode = a.mode;
  const std::int64_t skip = a.skip;
  const RE2 re(a.pattern, internal::GrepOptions(a.ignore_case));
  if (!re.ok()) return Fail("invalid pattern: " + re.error());
  auto r = ResolveScope(ScopeOf(req), a.path);
  if (!r.ok()) return Fail(r.error().Text());
  if (auto err = CheckSignal(req.Signal)) return Fail(err.Text());
  // A file as the target: its directory is listed, the name kept below.
  std::string base = BaseDir(*r);
  if (r->rel != ".") {
    if (auto st = tr_->Stat(base); st.ok() && !st->IsDir) {
      const std::size_t slash = base.rfind('/');
      base = slash == 0 ? "/" : base.substr(0, slash);
    }
  }
  auto snap = tr_->Snapshot({base}, a.include_ignored);
  if (!snap.ok()) return Fail(global::Sprintf("grep %s: %v", a.path, snap.error()));
  std::vector<std::string> names = NamesBelow(*snap, r->root_path, base);
  if (r->rel != ".") {
    std::string target = r->rel;
    if (target.ends_with('/')) target.pop_back();
    std::erase_if(names, [&](const std::string& n) { return n != target && !n.starts_with(target + "/"); });
  }
  const bool content = mode == "content";
  std::vector<std::string> rows;
  std::string full;
  std::size_t matches = 0, total = 0;
  for (const std::string& name : names) {
    if (content ? matches >= kGrepContentCap : total >= kGrepFileCap) break;
    if (CheckSignal(req.Signal)) break;
    auto data = tr_->ReadFile(JoinRemote(r->root_path, name));
    if (!data.ok() || data->size() > static_cast<std::size_t>(kGrepMaxFile)) continue;
    if (std::string_view(*data).substr(0, kRemoteBinaryProbe).find('\0') != std::string_view::npos) continue;
    const std::string shown = Shown(*r, name);
    std::string_view text = *data;
    std::vector<std::string> file_rows;
    std::int64_t hits = 0, line_no = 0;
    std::size_t pos = 0;
    while (true) {
      ++line_no;
      const std::size_t nl = text.find('\n', pos);
      const std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      if (RE2::PartialMatch(line, re)) {
        ++hits;
        if (file_rows.size() < kRemoteRowsPerFile) file_rows.push_back(global::Sprintf("%s:%d:%s", shown, line_no, line));
      }
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
    if (hits == 0) continue;
    ++total;
    if (mode == "count") {
      rows.push_back(global::Sprintf("%s:%d", shown, hits));
    } else if (mode == "files") {
      rows.push_back(shown);
    } else {
      for (const std::string& row : file_rows)
        if (full.size() < kGrepResultCap) full += row + "\n";
      matches += file_rows.size();
      rows.insert(rows.end(), std::make_move_iterator(file_rows.begin()), std::make_move_iterator(file_rows.end()));
    }
  }
  if (!content) return ToolResult{.Text = JoinLines(rows, 0, rows.size())};
  const std::int64_t n = static_cast<std::int64_t>(rows.size());
  if (skip > 0 && skip >= n) return ToolResult{.Text = global::Sprintf("All %d matches skipped (skip=%d).", n, skip)};
  const std::size_t from = static_cast<std::size_t>(std::max<std::int64_t>(skip, 0));
  const std::size_t left = rows.size() - from;
  std::string out = left == 0 ? std::string("No matches.") : JoinLines(rows, from, kGrepContentCap);
  if (left >= kGrepContentCap)
    out += global::Sprintf("\n\n[showing first %d matches — raise skip or narrow the pattern]", kGrepContentCap);
  if (spill_ && full.size() >= kGrepResultCap) {
    if (const std::int64_t id = spill_->Put(req.SessionID, full); id > 0)
      out += "\n\n" + SpillNote(global::Sprintf("full grep output (%d matches)", left), id);
  }
  return ToolResult{.Text = std::move(out)};
}

std::vector<agentcore::ToolPtr> Janitor::RemoteFSTools(const std::string& machine,
                                                       std::shared_ptr<remote::Transport> tr) const {
  std::vector<agentcore::ToolPtr> out;
  const auto add = [&](agentcore::ToolPtr native, bool read_state) {
    out.push_back(std::make_shared<RemoteFSTool>(machine, tr, rs_, spill_, std::move(native), read_state));
  };
  add(NewReadTool(rs_), false);
  add(NewWriteTool(rs_), true);
  add(NewEditTool(rs_), true);
  add(NewGlobTool(), false);
  add(NewGrepTool(spill_), false);
  return out;
}

}  // namespace agents::tools
