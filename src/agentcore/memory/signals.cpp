#include <re2/re2.h>

#include <set>

#include "agentcore/memory/memory.hpp"
#include "global/format.hpp"

namespace agentcore::memory {
namespace {

using internal::Trim;

constexpr std::size_t kMaxCardChars = 1000;

RE2::Options Quiet() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

bool AnySearch(std::string_view pattern, const std::vector<std::string>& lines) {
  if (lines.empty()) return false;
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), Quiet());
  if (!re.ok()) return false;
  for (const auto& line : lines) {
    if (RE2::PartialMatch(line, re)) return true;
  }
  return false;
}

std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

internal::PreparedFacts::PreparedFacts(const Facts& f)
    : facts(f), new_files(PreparePaths(f.NewFiles)), edited_paths(PreparePaths(f.EditedPaths)) {}

bool internal::SignalMatchesPrepared(std::string_view signal, const PreparedFacts& f) {
  const auto colon = signal.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view kind = signal.substr(0, colon);
  const std::string_view pattern = signal.substr(colon + 1);
  if (pattern.empty()) return false;
  if (kind == "create") return GlobMatchAnyPrepared(pattern, f.new_files);
  if (kind == "edit") return GlobMatchAnyPrepared(pattern, f.edited_paths);
  if (kind == "import") return AnySearch(pattern, f.facts.Imports);
  if (kind == "command") return AnySearch(pattern, f.facts.Commands);
  return false;
}

bool internal::ArticleMatches(const Article& a, const PreparedFacts& f) {
  if (Trim(a.Card).empty()) return false;
  for (const auto& glob : a.Coverage) {
    if (GlobMatchAnyPrepared(glob, f.new_files) || GlobMatchAnyPrepared(glob, f.edited_paths)) return true;
  }
  for (const auto& s : a.Signals) {
    if (SignalMatchesPrepared(Trim(s), f)) return true;
  }
  return false;
}

bool SignalMatches(std::string_view signal, const Facts& f) {
  return internal::SignalMatchesPrepared(signal, internal::PreparedFacts(f));
}

bool ArticleMatchesFacts(const Article& a, const Facts& f) {
  return internal::ArticleMatches(a, internal::PreparedFacts(f));
}

std::vector<std::string> ScanImports(std::string_view source) {
  static const RE2 re(R"re((?m)^\s*import\s+(?:[^;'"]*from\s+)?['"]([^'"]+)['"])re");
  std::vector<std::string> out;
  std::set<std::string> seen;
  // Match with a start offset keeps the whole text as context, so "^"
  // still means the start of a line after the first match.
  const re2::StringPiece text(source.data(), source.size());
  re2::StringPiece m[2];
  std::size_t pos = 0;
  while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, m, 2)) {
    std::string specifier(m[1].data(), m[1].size());
    if (seen.insert(specifier).second) out.push_back(std::move(specifier));
    pos = static_cast<std::size_t>(m[0].data() - text.data()) + m[0].size();
  }
  return out;
}

global::Error ValidateCard(std::string_view card) {
  const std::size_t n = CodePoints(card);
  if (n > kMaxCardChars) {
    return global::Errorf("card is %d chars, max %d — the card is the token-budget unit; move depth into the article body",
                          n, kMaxCardChars);
  }
  return {};
}

global::Error ValidateSignals(const std::vector<std::string>& signals) {
  for (const auto& raw : signals) {
    const std::string s(Trim(raw));
    const auto colon = s.find(':');
    if (colon == std::string::npos || colon + 1 == s.size()) return global::Errorf("signal %q must be kind:pattern", s);
    const std::string kind = s.substr(0, colon);
    const std::string pattern = s.substr(colon + 1);
    if (kind == "edit" || kind == "create") continue;
    if (kind == "import" || kind == "command") {
      RE2 re(pattern, Quiet());
      if (!re.ok()) return global::Errorf("signal %q: %w", s, global::Error::New(re.error()));
      continue;
    }
    return global::Errorf("signal %q: unknown kind %q (want import|create|edit|command)", s, kind);
  }
  return {};
}

}  // namespace agentcore::memory
