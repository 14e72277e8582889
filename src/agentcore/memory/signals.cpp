#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <set>
#include <unordered_map>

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

// What an article's patterns compile to. Patterns that can match nothing
// (blank, malformed, of an unknown kind) are left out.
struct CompiledArticle::Matchers {
  std::vector<std::shared_ptr<const internal::GlobProgram>> coverage, create, edit;
  std::vector<std::unique_ptr<const RE2>> imports, commands;
};

CompiledArticle::CompiledArticle(Article a, const CompiledArticle& same)
    : article_(std::move(a)), blank_card_(Trim(article_.Card).empty()), m_(same.m_) {}

CompiledArticle::CompiledArticle(Article a) : article_(std::move(a)), blank_card_(Trim(article_.Card).empty()) {
  auto m = std::make_shared<Matchers>();
  auto glob = [](std::vector<std::shared_ptr<const internal::GlobProgram>>& to, std::string_view pattern) {
    if (auto g = internal::CompileGlobProgram(pattern)) to.push_back(std::move(g));
  };
  auto re = [](std::vector<std::unique_ptr<const RE2>>& to, std::string_view pattern) {
    auto r = std::make_unique<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), Quiet());
    if (r->ok()) to.push_back(std::move(r));
  };
  for (const auto& g : article_.Coverage) glob(m->coverage, g);
  for (const auto& raw : article_.Signals) {
    const std::string_view signal = Trim(raw);
    const auto colon = signal.find(':');
    if (colon == std::string_view::npos || colon + 1 == signal.size()) continue;
    const std::string_view kind = signal.substr(0, colon);
    const std::string_view pattern = signal.substr(colon + 1);
    if (kind == "create") glob(m->create, pattern);
    else if (kind == "edit") glob(m->edit, pattern);
    else if (kind == "import") re(m->imports, pattern);
    else if (kind == "command") re(m->commands, pattern);
  }
  m_ = std::move(m);
}

bool CompiledArticle::Covers(const internal::PreparedPaths& paths) const {
  return std::any_of(m_->coverage.begin(), m_->coverage.end(),
                     [&](const auto& g) { return internal::GlobProgramMatchesAny(*g, paths); });
}

bool CompiledArticle::Matches(const internal::PreparedFacts& f) const {
  if (blank_card_) return false;
  if (Covers(f.new_files) || Covers(f.edited_paths)) return true;
  auto any_glob = [](const auto& globs, const internal::PreparedPaths& paths) {
    return std::any_of(globs.begin(), globs.end(),
                       [&](const auto& g) { return internal::GlobProgramMatchesAny(*g, paths); });
  };
  auto any_re = [](const auto& res, const std::vector<std::string>& lines) {
    for (const auto& r : res)
      for (const auto& line : lines)
        if (RE2::PartialMatch(line, *r)) return true;
    return false;
  };
  return any_glob(m_->create, f.new_files) || any_glob(m_->edit, f.edited_paths) ||
         any_re(m_->imports, f.facts.Imports) || any_re(m_->commands, f.facts.Commands);
}

std::shared_ptr<const CompiledCorpus> CompileCorpus(std::vector<Article> articles, const CompiledCorpus* previous) {
  std::unordered_map<std::string_view, const CompiledArticle*> before;
  if (previous != nullptr) {
    before.reserve(previous->size());
    for (const auto& a : *previous) before.emplace(a.article().Slug, &a);
  }
  auto out = std::make_shared<CompiledCorpus>();
  out->reserve(articles.size());
  for (auto& a : articles) {
    const auto it = before.find(a.Slug);
    if (it != before.end() && it->second->SamePatterns(a))
      out->emplace_back(std::move(a), *it->second);
    else
      out->emplace_back(std::move(a));
  }
  return out;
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
