#include <algorithm>
#include <deque>
#include <tuple>

#include "agentcore/memory/memory.hpp"
#include "global/format.hpp"

namespace agentcore::memory {

void CardsForInput::Describe(rec::Record<CardsForInput>& r) {
  r.Field("UserID", &CardsForInput::UserID)
      .Json("userId")
      .OmitEmpty()
      .Doc("owning user — the ledger is user-scoped so one user's deliveries never leak into another's session; 0 = "
           "legacy unscoped rows");
  r.Field("SessionID", &CardsForInput::SessionID).Json("sessionId");
  r.Field("Epoch", &CardsForInput::Epoch).Json("epoch").OmitEmpty();
  r.Field("NewFiles", &CardsForInput::NewFiles).Json("newFiles").OmitEmpty().Doc("file paths the agent created this turn");
  r.Field("EditedPaths", &CardsForInput::EditedPaths)
      .Json("editedPaths")
      .OmitEmpty()
      .Doc("file paths the agent modified this turn");
  r.Field("Imports", &CardsForInput::Imports)
      .Json("imports")
      .OmitEmpty()
      .Doc("import lines/specifiers the agent wrote this turn");
  r.Field("Commands", &CardsForInput::Commands).Json("commands").OmitEmpty().Doc("commands the agent executed this turn");
  r.Field("Evict", &CardsForInput::Evict)
      .Json("evict")
      .OmitEmpty()
      .Doc("slugs whose injected blocks the harness already replaced with tombstones (task boundary) — frees their live "
           "slots");
  r.Field("Limit", &CardsForInput::Limit).Json("limit").OmitEmpty().Doc("max live cards per session (default 2)");
}

void CardPayload::Describe(rec::Record<CardPayload>& r) {
  r.Field("Slug", &CardPayload::Slug).Json("slug");
  r.Field("Title", &CardPayload::Title).Json("title");
  r.Field("Card", &CardPayload::Card).Json("card");
  r.Field("FetchHint", &CardPayload::FetchHint).Json("fetchHint");
}

void CardsForResult::Describe(rec::Record<CardsForResult>& r) {
  r.Field("Cards", &CardsForResult::Cards).Json("cards").OmitEmpty();
  r.Field("Tombstones", &CardsForResult::Tombstones).Json("tombstones").OmitEmpty();
  r.Field("Suppressed", &CardsForResult::Suppressed).Json("suppressed").OmitEmpty();
  r.Field("Note", &CardsForResult::Note).Json("note").OmitEmpty();
}

namespace {

using internal::Trim;

// Trimmed entries without blanks; refuses lists and entries past the caps,
// which bound the work of one call (corpus x facts x patterns).
global::Result<std::vector<std::string>> Clean(const char* key, const std::vector<std::string>& in) {
  if (in.size() > kMaxInputEntries) return global::Errorf("%s: at most %d entries", key, kMaxInputEntries);
  std::vector<std::string> out;
  for (const auto& s : in) {
    if (s.size() > kMaxEntryBytes) return global::Errorf("%s: an entry is longer than %d bytes", key, kMaxEntryBytes);
    auto t = Trim(s);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

}  // namespace

Admissions BudgetAdmissions(const std::vector<Article>& candidates, const std::set<std::string>& delivered,
                            std::vector<LiveDelivery> live, std::int64_t limit, clk::TimePoint now) {
  if (limit <= 0) limit = 2;
  Admissions out;
  std::deque<LiveDelivery> list(std::make_move_iterator(live.begin()), std::make_move_iterator(live.end()));
  for (const auto& a : candidates) {
    if (delivered.count(a.Slug) != 0) {
      out.Suppressed.push_back(a.Slug);
      continue;
    }
    while (!list.empty() && static_cast<std::int64_t>(list.size()) >= limit) {
      out.Evicted.push_back(std::move(list.front().Slug));
      list.pop_front();
    }
    list.push_back({.Slug = a.Slug, .DeliveredAt = now});
    out.Admitted.push_back(a);
  }
  return out;
}

global::Result<CardsForResult> Engine::CardsFor(const context::Context& c, const CardsForInput& in) const {
  CardsForResult res;
  const std::string session(Trim(in.SessionID));
  if (session.empty()) {
    res.Note = "sessionId required — cards are budgeted per session";
    return res;
  }
  Facts facts;
  std::vector<std::string> evict;
  for (auto [key, from, to] : {std::tuple{"newFiles", &in.NewFiles, &facts.NewFiles},
                               std::tuple{"editedPaths", &in.EditedPaths, &facts.EditedPaths},
                               std::tuple{"imports", &in.Imports, &facts.Imports},
                               std::tuple{"commands", &in.Commands, &facts.Commands},
                               std::tuple{"evict", &in.Evict, &evict}}) {
    auto cleaned = Clean(key, *from);
    if (!cleaned.ok()) return cleaned.error();
    *to = std::move(cleaned).value();
  }
  if (facts.NewFiles.empty() && facts.EditedPaths.empty() && facts.Imports.empty() && facts.Commands.empty() &&
      evict.empty()) {
    return res;
  }
  if (!Ledger) return global::Error::New("memory: no delivery ledger");
  const std::string scope = global::Sprintf("%s#%d", session, in.Epoch);

  auto corpus = Corpus ? Corpus(c) : global::Result<std::shared_ptr<const CompiledCorpus>>(nullptr);
  if (!corpus.ok()) return global::Errorf("load corpus: %w", corpus.error());
  // The turn's paths are cleaned and decoded once for the whole corpus.
  const internal::PreparedFacts prepared(facts);
  std::vector<Article> candidates;
  if (*corpus) {
    for (const auto& a : **corpus) {
      if (a.Matches(prepared)) candidates.push_back(a.article());
    }
  }
  std::sort(candidates.begin(), candidates.end(), [](const Article& a, const Article& b) { return a.Slug < b.Slug; });

  auto deliveries = Ledger->Deliveries(c, in.UserID, scope);
  if (!deliveries.ok()) return global::Errorf("load deliveries: %w", deliveries.error());
  std::set<std::string> delivered;
  std::vector<LiveDelivery> live;
  for (const auto& d : *deliveries) {
    delivered.insert(d.Slug);
    if (d.Live) live.push_back({.Slug = d.Slug, .DeliveredAt = d.DeliveredAt});
  }

  const clk::TimePoint now = (Now != nullptr ? *Now : clk::Default()).Now();
  for (const auto& slug : evict) {
    if (auto err = Ledger->Tombstone(c, in.UserID, scope, slug, now)) return global::Errorf("evict %s: %w", slug, err);
    std::erase_if(live, [&](const LiveDelivery& l) { return l.Slug == slug; });
  }

  const std::int64_t limit = in.Limit >= 1 ? in.Limit : Limit;
  Admissions adm = BudgetAdmissions(candidates, delivered, std::move(live), limit, now);

  std::vector<std::string> slugs;
  slugs.reserve(adm.Admitted.size());
  for (const auto& a : adm.Admitted) slugs.push_back(a.Slug);
  if (!slugs.empty()) {
    if (auto err = Ledger->RecordAll(c, in.UserID, scope, slugs, now)) return global::Errorf("record deliveries: %w", err);
  }
  for (auto& a : adm.Admitted) {
    res.Cards.push_back({.Slug = a.Slug,
                         .Title = std::move(a.Title),
                         .Card = std::move(a.Card),
                         .FetchHint = !FetchHint.empty()
                                          ? FetchHint
                                          : global::Sprintf("depth: agentmem_get_article(slug=%q)", a.Slug)});
  }
  for (const auto& slug : adm.Evicted) {
    if (auto err = Ledger->Tombstone(c, in.UserID, scope, slug, now)) return global::Errorf("tombstone %s: %w", slug, err);
    res.Tombstones.push_back(slug);
  }
  res.Suppressed = std::move(adm.Suppressed);
  return res;
}

}  // namespace agentcore::memory
