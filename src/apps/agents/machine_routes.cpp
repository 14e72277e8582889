// The routes through which users list their machines and see their status,
// and administrators register, change, test and delete them.

#include "apps/agents/machine_routes.hpp"

#include "accessctl/access.hpp"
#include "apps/agents/internal/body.hpp"
#include "apps/agents/internal/log.hpp"
#include "apps/agents/remote/probe.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"
#include "web/routes.hpp"

namespace agents {

using internal::Body;
using internal::Log;
using internal::Opt;

namespace {

constexpr web::Guard kAdminOnly[] = {accessctl::AllowAllOnly};
constexpr int kCodeMachineReferenced = global::kCodeNotAllowed;  // 1028
constexpr std::size_t kMachineBodyMax = 64 * 1024;

constexpr web::Route<MachineRoutes> kRoutes[] = {
    {"GET", "/machines", &MachineRoutes::List},
    {"GET", "/machines/{id:string}/status", &MachineRoutes::Status},
    {"POST", "/machines", &MachineRoutes::Create, {.max_body = kMachineBodyMax}, kAdminOnly},
    {"PUT", "/machines/{id:string}", &MachineRoutes::Update, {.max_body = kMachineBodyMax}, kAdminOnly},
    {"DELETE", "/machines/{id:string}", &MachineRoutes::Delete, {}, kAdminOnly},
    {"POST", "/machines/{id:string}/test", &MachineRoutes::Test, {}, kAdminOnly},
    {"POST", "/machines/{id:string}/remove-helper", &MachineRoutes::RemoveHelper, {}, kAdminOnly},
};

}  // namespace

global::Error MachineRoutes::Mount(web::RouteGroup& api, const std::shared_ptr<MachineRoutes>& self) {
  return web::Mount(api, std::weak_ptr<MachineRoutes>(self), kRoutes);
}

std::uint64_t MachineRoutes::User(web::Ctx& c) const { return user_of_ ? user_of_(c) : session::GetUserID(c); }

void MachineRoutes::List(web::Ctx& c) {
  auto list = store_->ListMachines(c.Context(), User(c));
  if (!list.ok()) return ReplyStoreErr(c, list.error(), "Failed to list machines.");
  json::Value out = json::Value::array();
  for (const AgentMachine& m : *list) out.push_back(ToJSON(m));
  global::ReplyOK(c, out);
}

void MachineRoutes::Status(web::Ctx& c) {
  const std::uint64_t uid = User(c);
  const std::string id(c.Param("id"));
  auto m = store_->GetMachine(c.Context(), uid, id);
  if (!m.ok()) return ReplyStoreErr(c, m.error(), "Machine not found.");
  if (c.Query("refresh") == "1") mgr_->TransportFor(uid, id);
  const remote::StatusSnapshot s = mgr_->Status(uid, id);
  global::ReplyOK(c, json::Value{{"id", m->ID},
                                 {"name", m->Name},
                                 {"host", m->Host},
                                 {"port", m->Port},
                                 {"helperMode", m->HelperMode},
                                 {"trusted", !m->HostKeyFingerprint.empty()},
                                 {"online", s.Online},
                                 {"dialing", s.Dialing},
                                 {"lastError", s.LastError},
                                 {"latencyMs", s.LatencyMs}});
}

void MachineRoutes::Create(web::Ctx& c) {
  json::Value b;
  if (!Body(c, b)) return;
  auto m = store_->CreateMachine(c.Context(), User(c), json::StringOr(b, "name"),
                                 json::StringOr(b, "host"), json::ValueOr<std::int64_t>(b, "port", 0),
                                 json::StringOr(b, "user"), json::StringOr(b, "key"));
  if (!m.ok()) return ReplyStoreErr(c, m.error(), "Failed to create machine.");
  global::ReplyOK(c, ToJSON(*m));
}

void MachineRoutes::Update(web::Ctx& c) {
  json::Value b;
  if (!Body(c, b)) return;
  MachineUpdate u;
  u.Name = Opt<std::string>(b, "name");
  u.Host = Opt<std::string>(b, "host");
  u.Port = Opt<std::int64_t>(b, "port");
  u.User = Opt<std::string>(b, "user");
  u.Key = Opt<std::string>(b, "key");
  u.HostKeyFingerprint = Opt<std::string>(b, "hostKeyFingerprint");
  u.HelperEnabled = Opt<bool>(b, "helperEnabled");
  u.HelperVersion = Opt<std::string>(b, "helperVersion");
  u.HelperMode = Opt<std::string>(b, "helperMode");
  auto m = store_->UpdateMachine(c.Context(), User(c), std::string(c.Param("id")), u);
  if (!m.ok()) return ReplyStoreErr(c, m.error(), "Machine not found.");
  global::ReplyOK(c, ToJSON(*m));
}

void MachineRoutes::Delete(web::Ctx& c) {
  global::Error err = store_->DeleteMachine(c.Context(), User(c), std::string(c.Param("id")));
  if (err.Is(ErrMachineReferenced))
    return global::ReplyFail(c, Log(), kCodeMachineReferenced,
                             "Machine is referenced by a workspace and cannot be deleted.", err);
  if (err) return ReplyStoreErr(c, err, "Machine not found.");
  global::ReplyOK(c);
}

void MachineRoutes::Test(web::Ctx& c) {
  const std::uint64_t uid = User(c);
  const std::string id(c.Param("id"));
  auto m = store_->GetMachine(c.Context(), uid, id);
  if (!m.ok()) return ReplyStoreErr(c, m.error(), "Machine not found.");
  auto key = store_->MachinePrivateKey(c.Context(), uid, id);
  if (!key.ok()) return ReplyStoreErr(c, key.error(), "Failed to decrypt the machine key.");
  const remote::TestResult r = remote::Probe(c.Context(), remote::MachineConfig{.Host = m->Host,
                                                                                .Port = static_cast<int>(m->Port),
                                                                                .User = m->User,
                                                                                .PrivateKey = *key,
                                                                                .KnownFingerprint = m->HostKeyFingerprint});
  if (r.Status == remote::kStatusOK && m->HelperMode.empty()) {
    MachineUpdate u;
    u.HelperMode = "exec-fallback";
    auto done = store_->UpdateMachine(c.Context(), uid, id, u);
    if (!done.ok())
      return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to record the machine mode.", done.error());
  }
  global::ReplyOK(c, remote::ToJSON(r));
}

void MachineRoutes::RemoveHelper(web::Ctx& c) {
  const std::uint64_t uid = User(c);
  const std::string id(c.Param("id"));
  auto m = store_->GetMachine(c.Context(), uid, id);
  if (!m.ok()) return ReplyStoreErr(c, m.error(), "Machine not found.");
  if (global::Error err = mgr_->RemoveHelper(c.Context(), uid, id)) {
    Log().Warnf("remove helper of %s: %v", id, err);
    c.SendJSON("{\"result\":false,\"data\":" + json::Value(err.Text()).dump() + ",\"code\":0}");
    return;
  }
  global::ReplyOK(c);
}

}  // namespace agents
