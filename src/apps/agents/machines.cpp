// The machine operations of the agents store and the record behind them.

#include <chrono>
#include <thread>

#include "apps/agents/agents.hpp"
#include "global/random.hpp"
#include "db/dialect.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "enc/enc.hpp"
#include "global/format.hpp"

namespace agents {

const global::Error ErrMachineReferenced = global::Error::New("machine is referenced by a workspace");

void AgentMachine::Describe(rec::Record<AgentMachine>& r) {
  r.Name("agents.AgentMachine").Table("agent_machines");
  r.Field("ID", &AgentMachine::ID).Json("ID").Column("id").Size(64).PrimaryKey();
  r.Field("UserID", &AgentMachine::UserID).Json("UserID").Column("user_id").Index();
  r.Field("Name", &AgentMachine::Name).Json("Name").Column("name").Size(255);
  r.Field("Host", &AgentMachine::Host).Json("Host").Column("host").Size(255);
  r.Field("Port", &AgentMachine::Port).Json("Port").Column("port");
  r.Field("User", &AgentMachine::User).Json("User").Column("user").Size(128);
  r.Field("KeyEnc", &AgentMachine::KeyEnc).NoJson().Column("key_enc").Type("text");
  r.Field("HostKeyFingerprint", &AgentMachine::HostKeyFingerprint)
      .Json("HostKeyFingerprint")
      .Column("host_key_fingerprint")
      .Size(128);
  r.Field("HelperEnabled", &AgentMachine::HelperEnabled).Json("HelperEnabled").Column("helper_enabled").Default("true");
  r.Field("HelperVersion", &AgentMachine::HelperVersion).Json("HelperVersion").Column("helper_version").Size(64);
  r.Field("HelperMode", &AgentMachine::HelperMode).Json("HelperMode").Column("helper_mode").Size(32);
  r.Field("CreatedAt", &AgentMachine::CreatedAt).Json("CreatedAt").Column("created_at");
  r.Field("UpdatedAt", &AgentMachine::UpdatedAt).Json("UpdatedAt").Column("updated_at");
}

json::Value ToJSON(const AgentMachine& m) {
  return json::Value{{"ID", m.ID},
                     {"UserID", m.UserID},
                     {"Name", m.Name},
                     {"Host", m.Host},
                     {"Port", m.Port},
                     {"User", m.User},
                     {"HostKeyFingerprint", m.HostKeyFingerprint},
                     {"HelperEnabled", m.HelperEnabled},
                     {"HelperVersion", m.HelperVersion},
                     {"HelperMode", m.HelperMode},
                     {"CreatedAt", m.CreatedAt},
                     {"UpdatedAt", m.UpdatedAt}};
}

namespace {

std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clk::Default().Now().time_since_epoch()).count();
}

bool Blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string::npos; }

global::Result<std::string> Seal(std::uint64_t user, const std::string& key) {
  auto sealed = enc::ForUser(user)->Encrypt(key);
  if (!sealed.ok()) return global::Errorf("encrypt machine key: %w", sealed.error());
  return sealed;
}

// Whether the workspace table exists with a machine column: a workspace
// can name a machine only then.
global::Result<bool> WorkspacesNameMachines(const db::DB& h) {
  auto rows = h.GetDialect() == db::Dialect::kPostgres
                  ? h.Query("SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = current_schema() "
                            "AND table_name = 'agent_workspaces' AND column_name = 'machine_id'")
                  : h.Query("SELECT COUNT(*) FROM pragma_table_info('agent_workspaces') WHERE name = 'machine_id'");
  if (!rows.ok()) return rows.error();
  return !rows->empty() && rows->rows[0][0].Int() > 0;
}

// The row of the machine, locked for the rest of the transaction where the
// database has row locks (SQLite's IMMEDIATE transaction holds the write
// lock already), so that concurrent changes apply one after the other.
global::Result<std::vector<AgentMachine>> LockedMachine(const db::DB& tx, std::uint64_t user, const std::string& id) {
  auto lock = tx.Query("SELECT id FROM agent_machines WHERE id = ? AND user_id = ?" + db::ForUpdate(tx.GetDialect()),
                       {id, user});
  if (!lock.ok()) return lock.error();
  if (lock->empty()) return global::Errorf("machine %s: %w", id, global::errs::kNotFound);
  auto rows = tx.Find<AgentMachine>("id = ? AND user_id = ?", {id, user});
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return global::Errorf("machine %s: %w", id, global::errs::kNotFound);
  return rows;
}

}  // namespace

global::Error Store::EnsureMachineTables() const { return db::Migrate(db_, rec::Info<AgentMachine>()); }

global::Result<AgentMachine> Store::CreateMachine(const context::Context& c, std::uint64_t user,
                                                  const std::string& name, const std::string& host, std::int64_t port,
                                                  const std::string& login, const std::string& key) const {
  if (Blank(name)) return global::Errorf("%w: machine name is required", ErrInvalidInput);
  if (Blank(host)) return global::Errorf("%w: machine host is required", ErrInvalidInput);
  if (Blank(key)) return global::Errorf("%w: machine private key is required", ErrInvalidInput);
  auto sealed = Seal(user, key);
  if (!sealed.ok()) return sealed.error();
  AgentMachine m;
  auto id = global::GenerateRandomHexE(16);
  if (!id.ok()) return id.error();
  m.ID = *id;
  m.UserID = user;
  m.Name = name;
  m.Host = host;
  m.Port = port == 0 ? 22 : port;
  m.User = login;
  m.KeyEnc = *sealed;
  m.CreatedAt = m.UpdatedAt = NowMillis();
  if (auto err = db_.WithContext(c).Insert(m)) return err;
  return m;
}

global::Result<AgentMachine> Store::UpdateMachine(const context::Context& c, std::uint64_t user,
                                                  const std::string& id, const MachineUpdate& u) const {
  const db::DB h = db_.WithContext(c);
  AgentMachine out;
  global::Error err = h.Transaction([&](const db::DB& tx) -> global::Error {
    auto rows = LockedMachine(tx, user, id);
    if (!rows.ok()) return rows.error();
    AgentMachine m = (*rows)[0];
    if (u.Name) {
      if (Blank(*u.Name)) return global::Errorf("%w: machine name is required", ErrInvalidInput);
      m.Name = *u.Name;
    }
    if (u.Host) {
      if (Blank(*u.Host)) return global::Errorf("%w: machine host is required", ErrInvalidInput);
      m.Host = *u.Host;
    }
    if (u.Port) m.Port = *u.Port;
    if (u.User) m.User = *u.User;
    if (u.Key) {
      auto sealed = Seal(user, *u.Key);
      if (!sealed.ok()) return sealed.error();
      m.KeyEnc = *sealed;
    }
    if (u.HostKeyFingerprint) m.HostKeyFingerprint = *u.HostKeyFingerprint;
    if (u.HelperEnabled) m.HelperEnabled = *u.HelperEnabled;
    if (u.HelperVersion) m.HelperVersion = *u.HelperVersion;
    if (u.HelperMode) m.HelperMode = *u.HelperMode;
    m.UpdatedAt = NowMillis();
    auto n = tx.Update(m);
    if (!n.ok()) return n.error();
    out = std::move(m);
    return {};
  });
  if (err) return err;
  return out;
}

global::Error Store::DeleteMachine(const context::Context& c, std::uint64_t user, const std::string& id) const {
  return db_.WithContext(c).Transaction([&](const db::DB& tx) -> global::Error {
    auto rows = LockedMachine(tx, user, id);
    if (!rows.ok()) return rows.error();
    auto named = WorkspacesNameMachines(tx);
    if (!named.ok()) return global::Errorf("count workspace references: %w", named.error());
    if (*named) {
      auto refs = tx.Query("SELECT COUNT(*) FROM agent_workspaces WHERE machine_id = ?", {id});
      if (!refs.ok()) return global::Errorf("count workspace references: %w", refs.error());
      if (!refs->empty() && refs->rows[0][0].Int() > 0) return ErrMachineReferenced;
    }
    auto n = tx.Delete((*rows)[0]);
    if (!n.ok()) return n.error();
    return {};
  });
}

global::Result<std::vector<AgentMachine>> Store::ListMachines(const context::Context& c, std::uint64_t user) const {
  return db_.WithContext(c).Find<AgentMachine>("user_id = ?", {user}, db::FindOptions{.order = "name ASC"});
}

global::Result<AgentMachine> Store::GetMachine(const context::Context& c, std::uint64_t user,
                                               const std::string& id) const {
  return db_.WithContext(c).First<AgentMachine>("id = ? AND user_id = ?", {id, user});
}

global::Result<std::string> Store::MachinePrivateKey(const context::Context& c, std::uint64_t user,
                                                     const std::string& id) const {
  auto m = GetMachine(c, user, id);
  if (!m.ok()) return m.error();
  return enc::ForUser(user)->Decrypt(m->KeyEnc);
}

void Store::SetTransportFunc(TransportFunc f) {
  std::lock_guard lock(mu_);
  transport_ = std::move(f);
}

bool Store::HasTransportFunc() const {
  std::lock_guard lock(mu_);
  return static_cast<bool>(transport_);
}

std::shared_ptr<remote::Transport> Store::TransportOf(std::uint64_t user, const std::string& machine) const {
  TransportFunc f;
  {
    std::lock_guard lock(mu_);
    f = transport_;
  }
  return f ? f(user, machine) : nullptr;
}

bool Store::MachineOnline(const context::Context&, std::uint64_t user, const std::string& id) const {
  TransportFunc f;
  {
    std::lock_guard lock(mu_);
    f = transport_;
  }
  if (!f) return false;
  auto t = f(user, id);
  if (!t) return false;
  return !RemoteProbeWait(*t, ".", std::chrono::seconds(4));
}

global::Error RemoteProbeWait(remote::Transport& t, const std::string& path, std::chrono::milliseconds limit,
                              const clk::Clock& clock) {
  auto [c, cancel] = context::WithTimeout(context::Background(), limit, clock);
  const clk::TimePoint start = clock.Now();
  auto r = t.Stat(path);
  while (!r.ok() && clock.Now() - start < limit / 2 && !c.IsDone()) {
    if (!r.error().Is(remote::ErrOffline) && !r.error().Is(remote::ErrConnLost)) break;
    c.Wait(std::chrono::milliseconds(50), clock);
    r = t.Stat(path);
  }
  cancel();
  return r.ok() ? global::Error{} : r.error();
}

}  // namespace agents
