// The read side of change tracking: the change list with the user message
// of each change's turn, line diffs of one change and their hunks, and the
// collection of contents no change names.

#include <git2.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "apps/agents/changes.hpp"
#include "apps/agents/memory/git.hpp"
#include "apps/agents/store.hpp"

namespace agents {

namespace {

constexpr std::size_t kDiffMax = 4 * 1024 * 1024;
constexpr std::size_t kTurnTextMax = 80;

// At most 80 bytes, backed off to the start of a UTF-8 sequence.
std::string TurnText(std::string text) {
  auto trim = [](std::string s) {
    const auto b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
  };
  text = trim(std::move(text));
  if (text.size() <= kTurnTextMax) return text;
  std::size_t cut = kTurnTextMax;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return trim(text.substr(0, cut)) + "…";
}

bool Stored(const std::string& hash) { return !hash.empty() && !IsSizeTag(hash); }

// Every line ends with "\n"; an empty text has none.
std::string SplitLines(const std::string& s) {
  if (s.empty() || s.back() == '\n') return s;
  return s + "\n";
}

std::string Range(std::size_t start, std::size_t count) {
  return count == 1 ? std::to_string(start) : std::to_string(start) + "," + std::to_string(count);
}

}  // namespace

json::Value ToJSON(const ChangeEntry& e) {
  const AgentFileChange& r = e.Row;
  json::Value out = json::Value::object();
  out["id"] = r.ID;
  out["seq"] = r.Seq;
  out["callID"] = r.CallID;
  out["tool"] = r.Tool;
  out["path"] = r.Path;
  if (!r.RootPath.empty()) out["rootPath"] = r.RootPath;
  out["op"] = r.Op;
  out["beforeHash"] = r.BeforeHash;
  out["afterHash"] = r.AfterHash;
  out["beforeSize"] = r.BeforeSize;
  out["afterSize"] = r.AfterSize;
  out["reverted"] = r.Reverted;
  out["turnSeq"] = e.TurnSeq;
  out["turnText"] = e.TurnText;
  out["beforeMissing"] = e.BeforeMissing;
  return out;
}

json::Value ToJSON(const ChangeDiffView& d) {
  json::Value out = json::Value::object();
  out["changeID"] = d.ChangeID;
  out["path"] = d.Path;
  out["op"] = d.Op;
  out["available"] = d.Available;
  if (!d.Reason.empty()) out["reason"] = d.Reason;
  out["binary"] = d.Binary;
  out["unified"] = d.Unified;
  json::Value hunks = json::Value::array();
  for (const auto& h : d.Hunks) {
    json::Value jh = json::Value::object();
    jh["header"] = h.Header;
    jh["oldStart"] = h.OldStart;
    jh["oldLines"] = h.OldLines;
    jh["newStart"] = h.NewStart;
    jh["newLines"] = h.NewLines;
    json::Value lines = json::Value::array();
    for (const auto& l : h.Lines) lines.push_back(json::Value{{"type", l.Type}, {"text", l.Text}});
    jh["lines"] = std::move(lines);
    hunks.push_back(std::move(jh));
  }
  out["hunks"] = std::move(hunks);
  return out;
}

std::string UnifiedDiff(const std::string& before, const std::string& after, const std::string& from,
                        const std::string& to) {
  internal::InitLibgit2();
  const std::string a = SplitLines(before), b = SplitLines(after);
  if (a == b) return {};
  git_diff_options opts;
  git_diff_options_init(&opts, GIT_DIFF_OPTIONS_VERSION);
  opts.context_lines = 3;
  opts.flags = GIT_DIFF_FORCE_TEXT;
  git_patch* patch = nullptr;
  if (git_patch_from_buffers(&patch, a.data(), a.size(), nullptr, b.data(), b.size(), nullptr, &opts) != 0)
    return {};
  std::string out = "--- " + from + "\n+++ " + to + "\n";
  const std::size_t hunks = git_patch_num_hunks(patch);
  for (std::size_t h = 0; h < hunks; ++h) {
    const git_diff_hunk* hunk = nullptr;
    std::size_t lines = 0;
    if (git_patch_get_hunk(&hunk, &lines, patch, h) != 0) continue;
    out += "@@ -" + Range(hunk->old_start, hunk->old_lines) + " +" + Range(hunk->new_start, hunk->new_lines) + " @@\n";
    for (std::size_t l = 0; l < lines; ++l) {
      const git_diff_line* line = nullptr;
      if (git_patch_get_line_in_hunk(&line, patch, h, l) != 0) continue;
      if (line->origin != GIT_DIFF_LINE_CONTEXT && line->origin != GIT_DIFF_LINE_ADDITION &&
          line->origin != GIT_DIFF_LINE_DELETION)
        continue;
      out += line->origin;
      out.append(line->content, line->content_len);
      if (line->content_len == 0 || line->content[line->content_len - 1] != '\n') out += '\n';
    }
  }
  git_patch_free(patch);
  return out;
}

std::vector<DiffHunk> ParseUnifiedHunks(std::string_view text) {
  static const re2::RE2 header(R"(^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@)");
  std::vector<DiffHunk> out;
  std::optional<DiffHunk> open;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("@@")) {
      if (open) out.push_back(std::move(*open));
      open.reset();
      std::string a, b, c, d;
      if (re2::RE2::PartialMatch(line, header, &a, &b, &c, &d)) {
        open = DiffHunk{.Header = std::string(line),
                        .OldStart = std::stoll(a),
                        .OldLines = b.empty() ? 1 : std::stoll(b),
                        .NewStart = std::stoll(c),
                        .NewLines = d.empty() ? 1 : std::stoll(d)};
      }
      continue;
    }
    if (!open || line.empty()) continue;
    const char m = line[0];
    const std::string rest(line.substr(1));
    if (m == '+') open->Lines.push_back({"add", rest});
    else if (m == '-') open->Lines.push_back({"del", rest});
    else if (m == ' ') open->Lines.push_back({"context", rest});
  }
  if (open) out.push_back(std::move(*open));
  return out;
}

global::Result<std::set<std::string>> Store::ExistingBlobHashes(const context::Context& c,
                                                                const std::vector<std::string>& hashes) const {
  std::set<std::string> out;
  if (hashes.empty()) return out;
  auto rows = db_.WithContext(c).Query("SELECT hash FROM agent_change_blobs WHERE hash IN (?)", {hashes});
  if (!rows.ok()) return rows.error();
  for (const auto& r : rows->rows) out.insert(r[0].Text());
  return out;
}

global::Result<std::vector<ChangeEntry>> Store::ChangesView(const context::Context& c,
                                                            const std::string& session) const {
  auto rows = db_.WithContext(c).Find<AgentFileChange>("session_id = ?", {session}, {.order = "seq ASC, id ASC"});
  if (!rows.ok()) return rows.error();
  std::vector<ChangeEntry> out;
  if (rows->empty()) return out;
  struct Mark {
    std::int64_t seq;
    std::string text;
  };
  std::vector<Mark> marks;
  auto ev = db_.WithContext(c).Query(
      "SELECT seq, data FROM agent_session_events WHERE session_id = ? AND type = ? ORDER BY seq ASC",
      {session, "user/message"});
  if (ev.ok()) {
    for (const auto& r : ev->rows) {
      auto data = json::Parse(r[1].Text());
      marks.push_back({r[0].Int(), TurnText(data.ok() && data->is_object() ? json::StringOr(*data, "text") : "")});
    }
  }
  std::vector<std::string> before;
  for (const auto& r : *rows)
    if (!r.BeforeHash.empty()) before.push_back(r.BeforeHash);
  std::sort(before.begin(), before.end());
  before.erase(std::unique(before.begin(), before.end()), before.end());
  auto stored = ExistingBlobHashes(c, before);
  if (!stored.ok()) return stored.error();
  std::size_t m = 0;
  const Mark* cur = nullptr;
  for (auto& r : *rows) {
    while (m < marks.size() && marks[m].seq <= r.Seq) cur = &marks[m++];
    ChangeEntry e{.Row = std::move(r)};
    if (cur != nullptr) {
      e.TurnSeq = cur->seq;
      e.TurnText = cur->text;
    }
    e.BeforeMissing = e.Row.Op != "created" && !stored->contains(e.Row.BeforeHash);
    out.push_back(std::move(e));
  }
  return out;
}

global::Result<ChangeDiffView> Store::ChangeDiff(const context::Context& c, const std::string& session,
                                                 std::int64_t id) const {
  auto row = GetChange(c, session, id);
  if (!row.ok()) return row.error();
  ChangeDiffView d{.ChangeID = row->ID, .Path = row->Path, .Op = row->Op};
  auto content = [&](const std::string& hash) -> std::optional<std::string> {
    if (!Stored(hash)) return std::nullopt;
    auto blob = GetBlob(c, hash);
    return blob.ok() ? *blob : std::nullopt;
  };
  std::optional<std::string> before = content(row->BeforeHash), after = content(row->AfterHash);
  if (row->Op != "created" && !before) {
    d.Available = false;
    d.Reason = "original content not captured";
    return d;
  }
  if (!before) before = std::string();
  if (row->Op == "deleted") after = std::string();
  if (!after) {
    d.Available = false;
    d.Reason = "file content too large to diff";
    return d;
  }
  if (before->find('\0') != std::string::npos || after->find('\0') != std::string::npos) {
    d.Binary = true;
    return d;
  }
  if (before->size() + after->size() > kDiffMax) {
    d.Available = false;
    d.Reason = "diff too large";
    return d;
  }
  d.Unified = UnifiedDiff(*before, *after, row->Path + " (before)", row->Path);
  d.Hunks = ParseUnifiedHunks(d.Unified);
  return d;
}

global::Result<std::int64_t> Store::GCChangeBlobs(const context::Context& c) const {
  return db_.WithContext(c).Exec(
      "DELETE FROM agent_change_blobs WHERE hash NOT IN (SELECT before_hash FROM agent_file_changes WHERE before_hash "
      "<> '') AND hash NOT IN (SELECT after_hash FROM agent_file_changes WHERE after_hash <> '')");
}

}  // namespace agents
