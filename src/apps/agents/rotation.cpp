// The agents app's part of a master-secret rotation: the machines' private
// keys in the agents database, then the memory projects' git tokens.

#include "apps/agents/agents.hpp"
#include "conf/rotation.hpp"
#include "global/format.hpp"

namespace agents {

global::Result<conf::ResealCounts> RotateMachineKeys(const db::DB& h, const enc::Rotation& r) {
  conf::ResealCounts counts;
  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    counts = {};
    auto rows = tx.Query("SELECT id, user_id, key_enc FROM agent_machines ORDER BY id");
    if (!rows.ok()) return rows.error();
    for (const auto& row : rows->rows) {
      const std::string id = row[0].Text();
      const auto user = static_cast<std::uint64_t>(row[1].Int());
      const std::string sealed = row[2].IsNull() ? std::string() : row[2].Text();
      if (sealed.empty()) continue;
      // The plain key lives only in this scope, between the two sealings.
      auto out = conf::Reseal(r.OldForUser ? r.OldForUser(user) : nullptr, r.NewForUser ? r.NewForUser(user) : nullptr,
                              sealed);
      if (!out.ok()) return out.error();
      counts.Add(out->outcome);
      if (out->outcome == conf::ResealOutcome::kUnreadable) {
        conf::RotationLog().Warnf("agents machines: skipping agent_machines[%s]: %v", id, out->why);
        continue;
      }
      if (out->outcome != conf::ResealOutcome::kResealed) continue;
      if (auto n = tx.Exec("UPDATE agent_machines SET key_enc = ? WHERE id = ?", {out->value, id}); !n.ok())
        return n.error();
    }
    return {};
  });
  if (err) return err;
  return counts;
}

global::Error AgentsApp::RotateEncryption(const enc::Rotation& rotation) {
  auto st = OpenStore(kAppID);
  if (!st.ok()) return global::Errorf("open agents store: %w", st.error());
  auto counts = RotateMachineKeys((*st)->DB(), rotation);
  if (!counts.ok()) return global::Errorf("agents machines: %w", counts.error());
  conf::LogRotationCounts("agents machines", *counts);
  // The machines stay re-sealed when the memory's half fails.
  return RotateMemoryEncryption(rotation);
}

}  // namespace agents
