#include "datasrc/core/connection.hpp"

#include <set>

#include "enc/enc.hpp"
#include "global/format.hpp"

namespace datasrc::core {
namespace {

// The names whose last declaration has encrypt set.
std::set<std::string> EncryptedNames(const std::vector<ConfigField>& fields) {
  std::set<std::string> out;
  for (const ConfigField& f : fields) {
    if (f.Encrypt) out.insert(f.Name);
    else out.erase(f.Name);
  }
  return out;
}

}  // namespace

void Connection::Describe(rec::Record<Connection>& r) {
  r.Name("core.Connection").Table("datasrc_connections");
  r.Field("ID", &Connection::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("Label", &Connection::Label).Json("label");
  r.Field("UserID", &Connection::UserID).Json("userID").Index("idx_datasrc_connections_user_id");
  r.Field("Type", &Connection::Type).Json("type");
  r.Field("CreatedAt", &Connection::CreatedAt).Json("createdAt");
  r.Field("Service", &Connection::Service).Json("service");
  r.Field("Category", &Connection::Category).Json("category").Index("idx_datasrc_connections_category");
  r.Field("PluginID", &Connection::PluginID).Json("pluginID").Column("plugin_id").OmitEmpty();
  // Never written by the generic encoder: only MarshalJSON shows it, filtered.
  r.Field("Configuration", &Connection::Configuration).Json("configuration").NoJson();
  r.Field("Features", &Connection::Features).Json("features").OmitEmpty().NoColumn();
  r.Field("Chain", &Connection::Chain).Json("chain").OmitEmpty().NoColumn();
}

std::string Connection::MarshalJSON() const {
  std::string out = "{\"id\":";
  out += std::to_string(ID);
  out += ",\"label\":";
  json::AppendString(out, Label);
  out += ",\"userID\":";
  out += std::to_string(UserID);
  out += ",\"type\":";
  json::AppendString(out, Type);
  out += ",\"createdAt\":";
  rec::AppendJSON(out, CreatedAt);
  out += ",\"service\":";
  json::AppendString(out, Service);
  out += ",\"category\":";
  json::AppendString(out, Category);
  if (PluginID) {
    out += ",\"pluginID\":";
    json::AppendString(out, *PluginID);
  }
  if (!Features.empty()) {
    out += ",\"features\":";
    rec::AppendJSON(out, Features);
  }
  if (!Chain.empty()) {
    out += ",\"chain\":";
    json::AppendString(out, Chain);
  }
  out += ",\"configuration\":{";
  std::set<std::string> written;
  bool first = true;
  if (Configuration.is_object()) {
    for (const ConfigField& f : governing_fields) {
      auto it = Configuration.find(f.Name);
      if (it == Configuration.end() || !written.insert(f.Name).second) continue;
      if (!first) out += ',';
      first = false;
      json::AppendString(out, f.Name);
      out += ':';
      // A masked declaration hides text only; the last declaration of a
      // name decides, as for sealing.
      bool masked = false;
      for (const ConfigField& g : governing_fields) {
        if (g.Name == f.Name) masked = g.Mask;
      }
      if (masked && it->is_string()) json::AppendString(out, kMaskedValue);
      else json::AppendValue(out, *it);
    }
  }
  out += "}}";
  return out;
}

namespace {

// Replaces, in place, every non-empty text under a field declared with
// encrypt by `step` of it; `verb` names the step in the non-text failure.
global::Error SealedWalk(json::Value& config, const std::vector<ConfigField>& fields, std::uint64_t user_id,
                         std::string_view verb,
                         global::Result<std::string> (*step)(const enc::Encryptor&, std::string_view)) {
  const std::set<std::string> names = EncryptedNames(fields);
  if (names.empty() || !config.is_object()) return {};
  enc::EncryptorPtr e;
  for (auto it = config.begin(); it != config.end(); ++it) {
    if (!names.contains(it.key()) || it->is_null()) continue;
    if (!it->is_string()) {
      return global::Errorf("configuration field %q requires %s but value is not a string", it.key(), verb);
    }
    const std::string& text = it->get_ref<const std::string&>();
    if (text.empty()) continue;
    if (!e) e = enc::ForUser(user_id);
    auto out = step(*e, text);
    if (!out.ok()) return out.error();
    *it = std::move(*out);
  }
  return {};
}

}  // namespace

global::Error Connection::EncryptConfiguration() {
  return SealedWalk(Configuration, governing_fields, UserID, "encryption",
                    [](const enc::Encryptor& e, std::string_view v) { return e.Encrypt(v); });
}

global::Error Connection::DecryptConfiguration() {
  return SealedWalk(Configuration, governing_fields, UserID, "decryption",
                    [](const enc::Encryptor& e, std::string_view v) { return e.Decrypt(v); });
}

global::Error InsertConnection(const db::DB& h, Connection& c) {
  if (!c.Configuration.is_object()) c.Configuration = json::Value::object();
  if (c.CreatedAt.IsZero()) c.CreatedAt = global::Time::Now();
  if (auto err = c.BeforeCreate()) return err;
  return h.Insert(c);
}

global::Result<std::int64_t> UpdateConnection(const db::DB& h, Connection& c) {
  if (!c.Configuration.is_object()) c.Configuration = json::Value::object();
  if (auto err = c.BeforeUpdate()) return err;
  return h.Update(c);
}

global::Result<Connection> LoadConnection(const db::DB& h, std::uint64_t id) {
  auto row = h.First<Connection>("id = ?", {id});
  if (!row.ok()) return row.error();
  if (!row->Configuration.is_object()) row->Configuration = json::Value::object();
  if (auto err = row->AfterFind()) return err;
  return std::move(*row);
}

global::Result<std::vector<Connection>> FindConnections(const db::DB& h, std::string_view where,
                                                        const db::Args& args) {
  auto rows = h.Find<Connection>(where, args);
  if (!rows.ok()) return rows.error();
  for (Connection& c : *rows) {
    if (!c.Configuration.is_object()) c.Configuration = json::Value::object();
    if (auto err = c.AfterFind()) return err;
  }
  return rows;
}

}  // namespace datasrc::core
