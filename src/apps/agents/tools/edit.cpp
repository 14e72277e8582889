// The edit tool and its hunk routines.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "apps/agents/tools/internal/fsops.hpp"
#include "apps/agents/tools/internal/shared.hpp"
#include "apps/agents/tools/internal/util.hpp"
#include "apps/agents/tools/tools.hpp"
#include "global/format.hpp"

namespace agents::tools {
namespace {

std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t nl = s.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(pos));
      return out;
    }
    out.push_back(s.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

std::size_t LeadWidth(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return n;
}

// Decodes one UTF-8 character at `i`; invalid bytes count as one
// non-alphanumeric byte.
char32_t NextChar(std::string_view s, std::size_t& i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += len;
  return cp;
}

// Letters and digits: ASCII by class, every character beyond ASCII except
// the common punctuation blocks counts as a letter.
bool IsWordChar(char32_t cp) {
  if (cp < 0x80) return std::isalnum(static_cast<int>(cp)) != 0;
  if (cp == 0xFFFD) return false;
  if (cp >= 0x2000 && cp <= 0x2BFF) return false;  // punctuation, symbols, arrows
  if (cp >= 0x3000 && cp <= 0x303F) return false;  // CJK punctuation
  if (cp == 0x00A0 || (cp >= 0x00A1 && cp <= 0x00BF) || cp == 0x00D7 || cp == 0x00F7) return false;
  return true;
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::set<std::string> Words(std::string_view norm) {
  const std::string low = LowerASCII(norm);
  std::set<std::string> out;
  std::string cur;
  std::size_t i = 0;
  while (i < low.size()) {
    const std::size_t at = i;
    const char32_t cp = NextChar(low, i);
    if (IsWordChar(cp)) {
      cur.append(low, at, i - at);
    } else if (!cur.empty()) {
      out.insert(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) out.insert(std::move(cur));
  return out;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::string_view NormEditLine(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

std::string ShiftLeadingWS(std::string_view line, std::int64_t delta) {
  if (delta > 0) return std::string(static_cast<std::size_t>(delta), ' ') + std::string(line);
  if (delta == 0) return std::string(line);
  const std::size_t lead = LeadWidth(line);
  const std::size_t drop = static_cast<std::size_t>(-delta);
  if (drop >= lead) return std::string(line.substr(lead));
  return std::string(line.substr(drop));
}

std::string NearestEditHint(const std::vector<std::string_view>& lines, std::string_view old_text) {
  std::vector<std::set<std::string>> olds;
  for (std::string_view l : SplitLines(old_text)) {
    std::string_view n = NormEditLine(l);
    if (n.size() > 5) olds.push_back(Words(n));
  }
  if (olds.empty()) return {};
  struct Hit {
    std::size_t line;
    std::string_view text;
    int score;
  };
  std::vector<Hit> hits;
  const std::size_t upto = std::min<std::size_t>(lines.size(), 20000);
  for (std::size_t i = 0; i < upto; ++i) {
    std::string_view n = NormEditLine(lines[i]);
    if (n.size() <= 5) continue;
    const std::set<std::string> w = Words(n);
    int best = -1;
    for (const auto& o : olds) {
      std::size_t shared = 0;
      for (const auto& x : w) shared += o.contains(x);
      const std::size_t uni = w.size() + o.size() - shared;
      if (uni == 0) continue;
      best = std::max(best, static_cast<int>(shared * 100 / uni));
    }
    if (best >= 40) hits.push_back({i + 1, n, best});
  }
  if (hits.empty()) return {};
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.score > b.score; });
  if (hits.size() > 3) hits.resize(3);
  std::string out = "Closest lines: ";
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (i > 0) out += " · ";
    std::string text(hits[i].text);
    if (text.size() > 80) text = text.substr(0, 80) + "…";
    out += global::Sprintf("L%d (%d%%): %s", hits[i].line, hits[i].score, text);
  }
  return out;
}

global::Result<HunkResult> ApplyEditHunk(std::string_view buf, std::string_view old_text, std::string_view new_text,
                                         bool replace_all) {
  std::int64_t count = 0;
  for (std::size_t pos = buf.find(old_text); pos != std::string_view::npos; pos = buf.find(old_text, pos + old_text.size()))
    ++count;
  if (count == 0) return ApplyEditHunkNormalized(buf, old_text, new_text, replace_all);
  if (count > 1 && !replace_all)
    return global::Errorf("old text matches %d times; include more surrounding context or set replaceAll", count);
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = buf.find(old_text, pos);
    if (hit == std::string_view::npos) break;
    out.append(buf.substr(pos, hit - pos));
    out.append(new_text);
    pos = hit + old_text.size();
  }
  out.append(buf.substr(pos));
  return HunkResult{.buffer = std::move(out), .count = count};
}

global::Result<HunkResult> ApplyEditHunkNormalized(std::string_view buf, std::string_view old_text,
                                                   std::string_view new_text, bool replace_all) {
  const std::vector<std::string_view> olds = SplitLines(old_text), news = SplitLines(new_text);
  const std::vector<std::string_view> blines = SplitLines(buf);
  std::vector<std::string_view> norm_old;
  for (auto l : olds) norm_old.push_back(NormEditLine(l));
  std::vector<std::size_t> matches;
  for (std::size_t d = 0; d + olds.size() <= blines.size();) {
    bool all = true;
    for (std::size_t k = 0; k < olds.size() && all; ++k) all = NormEditLine(blines[d + k]) == norm_old[k];
    if (all) {
      matches.push_back(d);
      d += olds.size();
    } else {
      ++d;
    }
  }
  if (matches.empty()) return global::Error::New("old text not found. " + NearestEditHint(blines, old_text));
  if (matches.size() > 1 && !replace_all)
    return global::Errorf(
        "old text matches %d times after ignoring indentation; include more surrounding context or set replaceAll",
        matches.size());
  const std::int64_t delta =
      static_cast<std::int64_t>(LeadWidth(blines[matches.front()])) - static_cast<std::int64_t>(LeadWidth(news.front()));
  std::vector<std::string> repl;
  for (auto l : news) repl.push_back(LeadWidth(l) == l.size() ? std::string() : ShiftLeadingWS(l, delta));
  std::vector<std::string> out;
  std::size_t next = 0;
  for (std::size_t m : matches) {
    for (; next < m; ++next) out.emplace_back(blines[next]);
    out.insert(out.end(), repl.begin(), repl.end());
    next = m + olds.size();
  }
  for (; next < blines.size(); ++next) out.emplace_back(blines[next]);
  HunkResult r{.buffer = Join(out), .count = static_cast<std::int64_t>(matches.size())};
  r.note = matches.size() == 1
               ? global::Sprintf("[matched with indentation normalization at line %d]", matches.front() + 1)
               : global::Sprintf("[%d replacements matched with indentation normalization, first at line %d]",
                                 matches.size(), matches.front() + 1);
  return r;
}

namespace internal {

bool DecodeEdit(const ToolRequest& req, std::string& path, std::vector<EditHunk>& hunks, ToolResult& fail) {
  std::string old_text, new_text;
  bool replace_all = false;
  json::Value edits;
  if (!DecodeArgs(req, {{"path", &path}, {"old", &old_text}, {"new", &new_text}, {"replaceAll", &replace_all},
                        {"edits", &edits}},
                  fail))
    return false;
  hunks.clear();
  if (!edits.is_null()) {
    if (!edits.is_array()) {
      fail = Fail("invalid arguments: cannot decode edits into a list of hunks");
      return false;
    }
    for (const auto& e : edits) {
      if (!e.is_object()) {
        fail = Fail("invalid arguments: cannot decode an edits element into a hunk");
        return false;
      }
      ToolRequest sub;
      sub.Args = e.dump();
      EditHunk h;
      if (!DecodeArgs(sub, {{"old", &h.old_text}, {"new", &h.new_text}, {"replaceAll", &h.replace_all}}, fail))
        return false;
      hunks.push_back(std::move(h));
    }
  }
  if (!hunks.empty() && (!old_text.empty() || !new_text.empty() || replace_all)) {
    fail = Fail("edit: use either old/new or edits, not both");
    return false;
  }
  if (hunks.empty()) hunks.push_back({old_text, new_text, replace_all});
  for (std::size_t i = 0; i < hunks.size(); ++i) {
    if (hunks[i].old_text.empty()) {
      fail = Fail(global::Sprintf("edit: hunk %d: old must not be empty", i + 1));
      return false;
    }
    if (hunks[i].old_text == hunks[i].new_text) {
      fail = Fail(global::Sprintf("edit: hunk %d: old and new are identical", i + 1));
      return false;
    }
  }
  return true;
}

global::Result<EditOutcome> ApplyHunks(std::string buf, const std::vector<EditHunk>& hunks, const std::string& path) {
  EditOutcome out;
  for (std::size_t i = 0; i < hunks.size(); ++i) {
    auto h = ApplyEditHunk(buf, hunks[i].old_text, hunks[i].new_text, hunks[i].replace_all);
    if (!h.ok()) return global::Error::New(global::Sprintf("edit %s: hunk %d: %v", path, i + 1, h.error()));
    buf = std::move(h->buffer);
    out.total += h->count;
    if (!h->note.empty()) out.notes.push_back(std::move(h->note));
  }
  out.buffer = std::move(buf);
  return out;
}

std::string EditAnswer(const std::string& path, const EditOutcome& out, std::size_t hunks) {
  std::string text = hunks == 1 ? global::Sprintf("edited %s (%d replacement(s))", path, out.total)
                                : global::Sprintf("edited %s (%d replacement(s) across %d hunks)", path, out.total, hunks);
  for (const auto& n : out.notes) text += "\n" + n;
  return text;
}

}  // namespace internal

namespace {

class EditTool final : public agentcore::Tool, public agentcore::DefaultPolicyProvider {
 public:
  explicit EditTool(std::shared_ptr<ReadStateTracker> rs) : rs_(std::move(rs)) {}
  std::string Name() const override { return "edit"; }
  std::string Description() const override {
    return "Replace exact strings in a workspace or mounted-project-root file (absolute path for the latter). Each old "
           "must match exactly once (or replaceAll is set); on a miss, matching retries with per-line indentation "
           "ignored, and the error names the closest lines. Pass edits to apply several hunks atomically in one call.";
  }
  std::string InputSchema() const override {
    return R"({"type":"object","properties":{)"
           R"("path":{"type":"string","description":"File path — relative to the workspace, or absolute under any mounted project root."},)"
           R"("old":{"type":"string","description":"Exact text to replace; must match the file content verbatim. On a miss, matching retries with per-line indentation ignored before failing."},)"
           R"("new":{"type":"string","description":"Replacement text."},)"
           R"("replaceAll":{"type":"boolean","description":"Replace every occurrence of old (default: false — the edit fails when old matches more than once)."},)"
           R"("edits":{"type":"array","minItems":1,"maxItems":10,"description":"Multi-hunk: several replacements applied in order to one buffer and written once — atomic (a failing hunk writes nothing).",)"
           R"("items":{"type":"object","properties":{"old":{"type":"string","description":"Exact text to replace."},"new":{"type":"string","description":"Replacement text."},"replaceAll":{"type":"boolean","description":"Replace every occurrence of this hunk's old."}},"required":["old","new"]}}},)"
           R"("required":["path"]})";
  }
  bool IsConcurrencySafe() const override { return false; }
  agentcore::PolicyMode DefaultPolicy() const override { return agentcore::kPolicyAsk; }

  global::Result<ToolResult> Execute(const context::Context&, const ToolRequest& req) const override {
    std::string path;
    std::vector<internal::EditHunk> hunks;
    ToolResult fail;
    if (!internal::DecodeEdit(req, path, hunks, fail)) return fail;
    auto r = Resolve(ScopeOf(req), path);
    if (!r.ok()) return Fail(r.error().Text());
    if (auto err = CheckSignal(req.Signal)) return Fail(err.Text());
    if (rs_) {
      if (auto err = rs_->Check(req.SessionID, r->root_path, r->rel, r->root)) return Fail(err.Text());
    }
    std::string buf;
    {
      auto fd = fsops::Open(r->root, r->rel, O_RDONLY);
      if (!fd.ok()) return Fail(global::Sprintf("edit %s: %v", path, fd.error()));
      auto data = fsops::ReadUpTo(fd->Get(), kEditCap + 1);
      if (!data.ok()) return Fail(global::Sprintf("edit %s: %v", path, data.error()));
      buf = std::move(data).value();
    }
    if (buf.size() > kEditCap)
      return Fail(global::Sprintf("edit %s: file too large for edit (cap 8 MiB) — use shell + sed", path));
    auto applied = internal::ApplyHunks(std::move(buf), hunks, path);
    if (!applied.ok()) return Fail(applied.error().Text());
    buf = std::move(applied->buffer);
    {
      auto fd = fsops::Open(r->root, r->rel, O_WRONLY | O_TRUNC);
      if (!fd.ok()) return Fail(global::Sprintf("edit %s: %v", path, fd.error()));
      if (auto err = fsops::WriteAll(fd->Get(), buf, r->rel)) return Fail(global::Sprintf("edit %s: %v", path, err));
    }
    if (rs_) {
      if (auto err = rs_->Record(req.SessionID, r->root_path, r->rel, r->root))
        return Fail(global::Sprintf("edit %s: %v", path, err));
    }
    return ToolResult{.Text = internal::EditAnswer(path, *applied, hunks.size())};
  }

 private:
  std::shared_ptr<ReadStateTracker> rs_;
};

}  // namespace

agentcore::ToolPtr NewEditTool(std::shared_ptr<ReadStateTracker> rs) { return std::make_shared<EditTool>(std::move(rs)); }

}  // namespace agents::tools
