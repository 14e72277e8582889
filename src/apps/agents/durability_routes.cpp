// The fork, rewind, export, usage and compaction routes of a task.

#include "apps/agents/durability_routes.hpp"

#include <optional>
#include <stdexcept>

#include "apps/agents/agents.hpp"
#include "apps/agents/internal/log.hpp"
#include "codec/disposition.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"
#include "web/routes.hpp"

namespace agents {

using internal::Log;

namespace {

constexpr web::Route<DurabilityRoutes> kRoutes[] = {
    {"POST", "/sessions/{id}/fork", &DurabilityRoutes::Fork, {.max_body = kTaskBodyMax, .too_large_status = 400}},
    {"POST", "/sessions/{id}/rewind", &DurabilityRoutes::Rewind, {.max_body = kTaskBodyMax, .too_large_status = 400}},
    {"GET", "/sessions/{id}/export", &DurabilityRoutes::Export},
    {"GET", "/sessions/{id}/usage", &DurabilityRoutes::Usage},
    {"POST", "/sessions/{id}/compact", &DurabilityRoutes::CompactTask, {.max_body = kTaskBodyMax, .too_large_status = 400}},
};

constexpr std::string_view kNotFound = "Session not found.";
constexpr int kExportPage = 500;

// "fromSeq" of a body that is a JSON object holding an integer there.
std::optional<std::int64_t> FromSeq(std::string_view body) {
  auto v = json::Parse(body);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  const auto it = v->find("fromSeq");
  if (it == v->end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

}  // namespace

global::Error DurabilityRoutes::Mount(web::RouteGroup& api, const std::shared_ptr<DurabilityRoutes>& self) {
  return web::Mount(api, std::weak_ptr<DurabilityRoutes>(self), kRoutes);
}

std::uint64_t DurabilityRoutes::User(web::Ctx& c) const { return o_.user ? o_.user(c) : session::GetUserID(c); }

void DurabilityRoutes::Fork(web::Ctx& c) {
  const std::string id(c.Param("id"));
  if (auto err = GuardRunningTask(o_.runs, id)) return ReplyStoreErr(c, err, kNotFound);
  // A missing or unreadable body copies the whole log.
  const std::int64_t upto = FromSeq(c.Body()).value_or(0);
  auto view = o_.store->ForkSession(c.Context(), User(c), id, upto);
  if (!view.ok()) return ReplyStoreErr(c, view.error(), kNotFound);
  global::ReplyOK(c, *view);
}

void DurabilityRoutes::Rewind(web::Ctx& c) {
  const std::string id(c.Param("id"));
  if (auto err = GuardRunningTask(o_.runs, id)) return ReplyStoreErr(c, err, kNotFound);
  const auto seq = FromSeq(c.Body());
  if (!seq) return ReplyStoreErr(c, global::Errorf("%w: fromSeq is required", ErrInvalidInput), kNotFound);
  auto view = o_.store->RewindSession(c.Context(), User(c), id, *seq);
  if (!view.ok()) return ReplyStoreErr(c, view.error(), kNotFound);
  global::ReplyOK(c, *view);
}

void DurabilityRoutes::Export(web::Ctx& c) {
  const std::string id(c.Param("id"));
  auto task = o_.store->GetSession(c.Context(), User(c), id);
  if (!task.ok()) return ReplyStoreErr(c, task.error(), kNotFound);
  c.Set("Content-Disposition", codec::AttachmentDisposition(id + ".jsonl"));
  // One bounded page of events per piece, read after the handler returned.
  struct Cursor {
    std::int64_t after = 0;
    bool done = false;
  };
  auto cur = std::make_shared<Cursor>();
  const Store* store = o_.store;
  c.SendChunked("application/jsonl", [store, id, cur](std::string& out) {
    if (cur->done) return false;
    auto page = store->ReadBySession(context::Background(), id, cur->after, kExportPage);
    if (!page.ok()) {
      Log().Errorf("export %s: %v", id, page.error());
      // The client gets a cut answer, never one that looks complete.
      throw std::runtime_error("export read failed");
    }
    for (const agentcore::Event& ev : *page) out += ExportLine(ev);
    if (!page->empty()) cur->after = page->back().Seq;
    cur->done = page->size() < static_cast<std::size_t>(kExportPage);
    return !cur->done;
  });
}

void DurabilityRoutes::Usage(web::Ctx& c) {
  const std::string id(c.Param("id"));
  auto task = o_.store->GetSession(c.Context(), User(c), id);
  if (!task.ok()) return ReplyStoreErr(c, task.error(), kNotFound);
  auto usage = o_.store->UsageRollup(c.Context(), id);
  if (!usage.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to roll up usage.", usage.error());
  global::ReplyOK(c, usage->ToJSON());
}

void DurabilityRoutes::CompactTask(web::Ctx& c) {
  const std::string id(c.Param("id"));
  auto task = o_.store->GetSession(c.Context(), User(c), id);
  if (!task.ok()) return ReplyStoreErr(c, task.error(), kNotFound);
  if (auto err = GuardRunningTask(o_.runs, id)) return ReplyStoreErr(c, err, kNotFound);
  if (!o_.compact) return ReplyStoreErr(c, global::Error::New("compaction is not available"), "Compaction failed.");
  if (auto err = o_.compact(c.Context(), *task)) return ReplyStoreErr(c, err, "Compaction failed.");
  global::ReplyOK(c);
}

}  // namespace agents
