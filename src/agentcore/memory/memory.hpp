#pragma once
// Which memory cards an agent sees. Each article of the agents' memory has
// a short card, coverage globs (the files it is about) and signals
// ("kind:pattern", the work that makes it relevant). From the facts of a
// turn the engine picks the matching articles, keeps at most `limit` cards
// live per session and epoch, never shows a card twice in one epoch, and
// names the earlier cards that must give way (tombstones).
//
//   memory::Engine engine{.Corpus = [&](auto& c) { return store.CompiledArticles(c); }, .Ledger = store_ptr};
//   auto res = engine.CardsFor(ctx, {.UserID = uid, .SessionID = sid, .EditedPaths = {"src/a.ts"}});
//
// Globs and signal patterns run on matchers without backtracking (our own
// automaton for globs, RE2 for regular expressions), so no pattern an
// article carries can stall a turn.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "clk/clock.hpp"
#include "context/context.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"

namespace agentcore::memory {

/// What the engine reads of an article.
struct Article {
  /// Unique.
  std::string Slug;
  std::string Title;
  /// At most 1000 characters (ValidateCard).
  std::string Card;
  /// "kind:pattern" with kind import, command (RE2 patterns), create or
  /// edit (globs).
  std::vector<std::string> Signals;
  /// Globs of the paths the article is about.
  std::vector<std::string> Coverage;
};

/// One card shown in a scope of the ledger.
struct Delivery {
  std::string Slug;
  clk::TimePoint DeliveredAt;
  bool Live = false;
};

/// A live card in the budget's working list.
struct LiveDelivery {
  std::string Slug;
  clk::TimePoint DeliveredAt;
};

/// Where deliveries are kept; every operation is scoped by user and scope
/// key ("<session>#<epoch>"). Implementations must be safe for concurrent use.
class Ledger {
 public:
  virtual ~Ledger() = default;
  /// Every delivery of the scope, oldest first.
  virtual global::Result<std::vector<Delivery>> Deliveries(const context::Context& c, std::uint64_t user_id,
                                                          const std::string& scope) = 0;
  /// One live delivery per slug at `at`; an empty list records nothing.
  virtual global::Error RecordAll(const context::Context& c, std::uint64_t user_id, const std::string& scope,
                                  const std::vector<std::string>& slugs, clk::TimePoint at) = 0;
  /// Marks the slug's live deliveries in the scope as no longer live.
  virtual global::Error Tombstone(const context::Context& c, std::uint64_t user_id, const std::string& scope,
                                  const std::string& slug, clk::TimePoint at) = 0;
};

/// Input of CardsFor and of the MCP tool "agentmem_cards", whose input
/// schema comes from this declaration.
struct CardsForInput {
  std::uint64_t UserID = 0;
  std::string SessionID;
  std::int64_t Epoch = 0;
  std::vector<std::string> NewFiles;
  std::vector<std::string> EditedPaths;
  std::vector<std::string> Imports;
  std::vector<std::string> Commands;
  std::vector<std::string> Evict;
  std::int64_t Limit = 0;

  static void Describe(rec::Record<CardsForInput>& r);
};

struct CardPayload {
  std::string Slug;
  std::string Title;
  std::string Card;
  std::string FetchHint;
  bool operator==(const CardPayload&) const = default;
  static void Describe(rec::Record<CardPayload>& r);
};

struct CardsForResult {
  std::vector<CardPayload> Cards;
  std::vector<std::string> Tombstones;
  std::vector<std::string> Suppressed;
  std::string Note;
  static void Describe(rec::Record<CardsForResult>& r);
};

/// The facts of one turn, trimmed, blank entries dropped.
struct Facts {
  std::vector<std::string> NewFiles;
  std::vector<std::string> EditedPaths;
  std::vector<std::string> Imports;
  std::vector<std::string> Commands;
};

/// Most entries one list of CardsForInput may hold, and most bytes one
/// entry may have; larger input is refused before the corpus is read.
inline constexpr std::size_t kMaxInputEntries = 512;
inline constexpr std::size_t kMaxEntryBytes = 4096;

namespace internal {
struct PreparedFacts;
struct PreparedPaths;
}  // namespace internal

/// An article with its coverage globs and signal patterns compiled once, so
/// that matching it against the facts of many turns compiles nothing.
/// Immutable once built and safe to share between threads.
class CompiledArticle {
 public:
  explicit CompiledArticle(Article a);
  /// `a` with the compiled patterns of `same`, whose coverage and signals
  /// must equal a's.
  CompiledArticle(Article a, const CompiledArticle& same);
  const Article& article() const { return article_; }
  /// Whether the coverage and signals are those of `a`.
  bool SamePatterns(const Article& a) const {
    return article_.Coverage == a.Coverage && article_.Signals == a.Signals;
  }
  /// ArticleMatchesFacts over prepared facts.
  bool Matches(const internal::PreparedFacts& f) const;
  /// Whether one of the coverage globs matches one of the paths.
  bool Covers(const internal::PreparedPaths& paths) const;

 private:
  struct Matchers;
  Article article_;
  bool blank_card_ = false;
  std::shared_ptr<const Matchers> m_;
};

/// A whole corpus, compiled; stores hand out one copy per corpus version.
using CompiledCorpus = std::vector<CompiledArticle>;
/// Compiles the articles; an article of `previous` with the same slug,
/// coverage and signals lends its compiled patterns, so a corpus rebuilt
/// after a write compiles only what changed.
std::shared_ptr<const CompiledCorpus> CompileCorpus(std::vector<Article> articles,
                                                    const CompiledCorpus* previous = nullptr);

/// Stateless between calls; the ledger keeps the state.
struct Engine {
  /// The whole corpus, compiled (a store may hand out the same one until
  /// its articles change).
  std::function<global::Result<std::shared_ptr<const CompiledCorpus>>(const context::Context&)> Corpus;
  std::shared_ptr<memory::Ledger> Ledger;
  /// clk::Default() when null.
  const clk::Clock* Now = nullptr;
  /// Live cards per session when the input gives none; 0 or less means 2.
  std::int64_t Limit = 0;
  /// Attached to every card when set; otherwise each card names its slug.
  std::string FetchHint;

  /// The cards to show for the turn's facts, the slugs whose earlier cards
  /// become tombstones and the matching slugs already shown in this epoch.
  /// Ledger and corpus failures end the call with the wrapped error; ledger
  /// writes made before stay.
  global::Result<CardsForResult> CardsFor(const context::Context& c, const CardsForInput& in) const;
};

struct Admissions {
  std::vector<Article> Admitted;
  std::vector<std::string> Evicted;
  std::vector<std::string> Suppressed;
};

/// Walks the candidates in order: one already delivered is suppressed; any
/// other first evicts the oldest live entries while `live` holds at least
/// `limit` (0 or less: 2), then is admitted and becomes live at `now`. An
/// entry admitted in this call can be evicted by a later one.
Admissions BudgetAdmissions(const std::vector<Article>& candidates, const std::set<std::string>& delivered,
                            std::vector<LiveDelivery> live, std::int64_t limit, clk::TimePoint now);

/// Never for a blank card; otherwise a new file or edited path under a
/// coverage glob, or a signal that matches.
bool ArticleMatchesFacts(const Article& a, const Facts& f);
/// "create:<glob>" against new files, "edit:<glob>" against edited paths,
/// "import:<re>" against imports, "command:<re>" against commands (RE2,
/// searched anywhere). Other kinds, an empty pattern or a regular
/// expression that does not compile match nothing.
bool SignalMatches(std::string_view signal, const Facts& f);

/// Whole-path glob match after lexical cleaning of both sides: "**" as an
/// element spans any number of elements (none included), "*" a run inside
/// one element, "?" one character, "[a-z]" / "[!a-z]" a class, "{a,b}"
/// alternatives. Case-sensitive. A blank or malformed pattern, or one longer
/// than kMaxGlobBytes, matches nothing; so does a path longer than
/// kMaxEntryBytes. Time is linear in the path for a given pattern.
bool GlobMatch(std::string_view pattern, std::string_view path);
/// GlobMatch against each of `paths` until one matches; the pattern is
/// compiled once for all of them.
bool GlobMatchAny(std::string_view pattern, const std::vector<std::string>& paths);
inline constexpr std::size_t kMaxGlobBytes = 1024;

/// Lexical cleaning of a slash-separated path: repeated slashes collapsed,
/// "." and ".." resolved, no trailing slash; "." for an empty result.
std::string CleanPath(std::string_view path);

/// The module specifiers of the import statements in `source`, without
/// repeats, in order of first appearance.
std::vector<std::string> ScanImports(std::string_view source);

/// Fails for a card of more than 1000 characters (code points).
global::Error ValidateCard(std::string_view card);
/// Fails for the first signal that is not "kind:pattern" with a known kind
/// and, for import and command, a pattern RE2 compiles.
global::Error ValidateSignals(const std::vector<std::string>& signals);

namespace internal {
/// `s` without its leading and trailing ASCII blanks; shared by the parts
/// of the engine that read patterns and entries.
std::string_view Trim(std::string_view s);

/// Paths cleaned and decoded once, for matching many patterns against them
/// (one turn's paths against a whole corpus); paths longer than
/// kMaxEntryBytes are left out, as they match nothing.
struct PreparedPaths {
  std::vector<std::vector<char32_t>> runes;
};
PreparedPaths PreparePaths(const std::vector<std::string>& paths);
/// GlobMatchAny over prepared paths. A pattern whose plain leading
/// characters no path starts with is answered without compiling it.
bool GlobMatchAnyPrepared(std::string_view pattern, const PreparedPaths& paths);

/// A glob compiled once; null for a blank, overlong or malformed pattern,
/// which matches nothing.
struct GlobProgram;
std::shared_ptr<const GlobProgram> CompileGlobProgram(std::string_view pattern);
/// GlobMatchAnyPrepared without compiling.
bool GlobProgramMatchesAny(const GlobProgram& g, const PreparedPaths& paths);

/// The facts of a turn with their paths prepared.
struct PreparedFacts {
  explicit PreparedFacts(const Facts& f);
  const Facts& facts;
  PreparedPaths new_files;
  PreparedPaths edited_paths;
};
/// ArticleMatchesFacts and SignalMatches over prepared facts.
bool ArticleMatches(const Article& a, const PreparedFacts& f);
bool SignalMatchesPrepared(std::string_view signal, const PreparedFacts& f);
}  // namespace internal

}  // namespace agentcore::memory
