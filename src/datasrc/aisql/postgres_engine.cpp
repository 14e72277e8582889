// The PostgreSQL engine: statements run as a reader role of the engine's
// own, in a transaction that binds the user and is always rolled back.

#include <libpq-fe.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "codec/base64.hpp"
#include "crypto/digest.hpp"
#include "crypto/hex.hpp"
#include "crypto/random.hpp"
#include "db/db.hpp"
#include "datasrc/aisql/internal/engines.hpp"
#include "global/format.hpp"

namespace aisql::internal {

std::string ScramVerifier(std::string_view password, std::string_view salt, int iterations) {
  unsigned char salted[crypto::kSha256Size];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                    EVP_sha256(), sizeof salted, salted);
  std::string_view key(reinterpret_cast<const char*>(salted), sizeof salted);
  std::string stored = crypto::Sha256(crypto::HmacSha256(key, "Client Key"));
  std::string server = crypto::HmacSha256(key, "Server Key");
  return "SCRAM-SHA-256$" + std::to_string(iterations) + ":" + codec::Base64Encode(salt) + "$" +
         codec::Base64Encode(stored) + ":" + codec::Base64Encode(server);
}

namespace {

constexpr int kMaxOpen = 4;
constexpr int kMaxIdle = 2;
constexpr int kScramIterations = 4096;
constexpr const char* kBindingTable = "aisql_bindings";

std::string Trimmed(const char* msg) {
  std::string s = msg == nullptr ? "" : msg;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The server's message of a failed statement (its primary text), else the
// error's own; wraps the context's error when the context ended the call.
global::Error PgError(const global::Error& err, const context::Context& c) {
  const auto* server = err.As<db::ServerMessage>();
  std::string msg = server != nullptr ? server->primary : err.Text();
  if (msg.empty()) msg = "statement failed";
  if (c.IsDone()) return global::Error::WithCause(msg, c.Err());
  return global::Error::New(msg);
}

// `v` as a libpq connection-string value.
std::string ConninfoValue(std::string_view v) {
  std::string out = "'";
  for (char ch : v) {
    if (ch == '\'' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '\'';
  return out;
}

// Who the engine logs in as; set by EnsurePostgresRLS.
struct Reader {
  std::string role;
  std::string password;
  std::string search_path;
  std::string binding_table;  // schema-qualified, quoted
};

class PostgresEngine final : public Engine {
 public:
  PostgresEngine(std::vector<std::pair<std::string, std::string>> params, Config config)
      : params_(std::move(params)), config_(std::move(config)) {}

  ~PostgresEngine() override { Close(); }

  const Config& config() const { return config_; }

  void SetReader(Reader r) {
    std::lock_guard lock(mu_);
    reader_ = std::move(r);
    ready_ = true;
    // Connections made under the old password are not reused: those in use
    // close when their statement ends.
    if (handle_) handle_.Close();
    handle_ = db::DB();
  }

  global::Result<Result> RunQuery(const context::Context& parent, std::uint64_t user_id,
                                  std::string_view statement) override {
    if (user_id > static_cast<std::uint64_t>(INT64_MAX)) {
      return global::Errorf("aisql: user id %d out of range", user_id);
    }
    auto [c, cancel] = context::WithTimeout(parent, config_.Timeout);
    struct Release {
      context::CancelFn& fn;
      ~Release() { fn(); }
    } release{cancel};

    auto handle = Handle();
    if (!handle.ok()) return global::Errorf("aisql: begin: %w", handle.error());
    auto& [h, binding] = *handle;
    // The transaction is rolled back on every way out; the database layer
    // drops session-level leftovers (advisory locks, prepared statements)
    // with it, and does not pool a connection that a cancel may still
    // reach (the deadline passed, the rows were cut off at the limit).
    bool begun = false;
    global::Result<Result> out = global::Error{};
    // Named references: a lambda may not capture structured bindings on
    // every compiler the project builds with.
    const auto& bound = binding;
    const auto& ctx = c;
    global::Error err = h.WithContext(c).RolledBack([&](const db::DB& tx) -> global::Error {
      begun = true;
      out = RunOn(tx, bound, ctx, user_id, statement);
      return {};
    });
    if (!begun) return global::Errorf("aisql: begin: %w", PgError(err, c));
    return out;
  }

  global::Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (handle_) handle_.Close();
    return {};
  }

 private:
  // The handle of the current reader, opened at its first statement.
  global::Result<std::pair<db::DB, std::string>> Handle() {
    std::lock_guard lock(mu_);
    if (closed_) return global::Error::New("engine closed");
    if (!ready_) return global::Error::New("reader role not set up");
    if (!handle_) {
      std::string conninfo;
      bool has_timeout = false;
      for (const auto& [k, v] : params_) {
        conninfo += k + "=" + ConninfoValue(v) + " ";
        has_timeout = has_timeout || k == "connect_timeout";
      }
      conninfo += "user=" + ConninfoValue(reader_.role) + " password=" + ConninfoValue(reader_.password);
      if (!has_timeout) conninfo += " connect_timeout=10";
      // The owner's search path, so that bare table names resolve alike.
      std::string search_path = reader_.search_path;
      auto h = db::Open({.dialect = db::Dialect::kPostgres,
                         .dsn = conninfo,
                         .max_open = kMaxOpen,
                         .max_idle = kMaxIdle,
                         .on_connect = [search_path](const db::DB& conn) {
                           return conn.Query("SELECT pg_catalog.set_config('search_path', ?, false)", {search_path})
                               .error();
                         }});
      if (!h.ok()) return h.error();
      handle_ = *h;
    }
    return std::pair{handle_, reader_.binding_table};
  }

  global::Result<Result> RunOn(const db::DB& tx, const std::string& binding, const context::Context& c,
                               std::uint64_t user_id, std::string_view statement) {
    // The user is bound by a row that only this transaction sees; the
    // statement cannot change it, since the transaction is read-only by then.
    std::string insert = "INSERT INTO " + binding + " (pid, user_id) VALUES (pg_catalog.pg_backend_pid(), ?)";
    if (auto r = tx.Exec(insert, {static_cast<std::int64_t>(user_id)}); !r.ok()) {
      return global::Errorf("aisql: set user id: %w", PgError(r.error(), c));
    }
    if (auto r = tx.Exec("SET TRANSACTION READ ONLY"); !r.ok()) {
      return global::Errorf("aisql: set user id: %w", PgError(r.error(), c));
    }
    if (c.IsDone()) return global::Errorf("aisql: query: %w", c.Err());

    // Sent as written, as the one statement the extended protocol takes;
    // the rows are read one at a time and cut off past the limit.
    db::LimitedRows rows;
    global::Error failure = tx.QueryLimited(statement, static_cast<std::size_t>(std::max(0, config_.RowLimit)), rows);
    if (failure) {
      return global::Errorf(rows.rows.empty() ? "aisql: query: %w" : "aisql: rows: %w", PgError(failure, c));
    }
    Result out;
    out.Columns = std::move(rows.rows.columns);
    out.Rows = std::move(rows.rows.rows);
    out.Truncated = rows.truncated;
    // Byte strings are given as text.
    for (auto& row : out.Rows) {
      for (auto& v : row) {
        if (v.type() == db::Value::Type::kBlob) v = db::Value(std::string(v.Text()));
      }
    }
    return out;
  }

  const std::vector<std::pair<std::string, std::string>> params_;
  const Config config_;

  std::mutex mu_;  // reader_, ready_, closed_, handle_
  bool closed_ = false;
  bool ready_ = false;
  Reader reader_;
  db::DB handle_;  // null until the first statement after SetReader
};

std::string QuoteLiteral(std::string_view s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'') out += '\'';
    out += ch;
  }
  out += '\'';
  return out;
}

std::string RandomHex(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  if (!crypto::RandomBytes(bytes)) return {};
  return crypto::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), n));
}

}  // namespace

global::Result<std::unique_ptr<Engine>> NewPostgres(std::string_view conninfo, Config config) {
  if (auto err = CheckSchema(config.Schema)) return err;
  char* errmsg = nullptr;
  std::string text(conninfo);
  PQconninfoOption* opts = PQconninfoParse(text.c_str(), &errmsg);
  if (opts == nullptr) {
    std::string msg = errmsg != nullptr ? Trimmed(errmsg) : "out of memory";
    if (errmsg != nullptr) PQfreemem(errmsg);
    return global::Errorf("aisql: open postgres: %w", global::Error::New(msg));
  }
  std::vector<std::pair<std::string, std::string>> params;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    std::string_view k = o->keyword;
    if (k == "user" || k == "password" || k == "passfile") continue;  // the engine logs in as its reader
    params.emplace_back(o->keyword, o->val);
  }
  PQconninfoFree(opts);
  return std::unique_ptr<Engine>(std::make_unique<PostgresEngine>(std::move(params), std::move(config)));
}

}  // namespace aisql::internal

namespace aisql {

global::Error EnsurePostgresRLS(const context::Context& c, const db::DB& owner, Engine& engine) {
  using internal::QuoteIdent;
  auto* pg = dynamic_cast<internal::PostgresEngine*>(&engine);
  if (pg == nullptr) return global::Errorf("aisql: reader role: %w", global::Error::New("not a postgres engine"));
  const Schema& schema = pg->config().Schema;
  if (auto err = internal::CheckSchema(schema)) return err;

  internal::Reader reader;
  global::Error err = owner.WithContext(c).Transaction([&](const db::DB& tx) -> global::Error {
    auto who = tx.Query("SELECT current_user, current_database(), current_schema(), current_setting('search_path')");
    if (!who.ok()) return global::Errorf("aisql: reader role: %w", who.error());
    if (who->empty() || who->rows[0][2].IsNull()) {
      return global::Errorf("aisql: reader role: %w", global::Error::New("no current schema"));
    }
    const std::string owner_role = who->rows[0][0].Text();
    const std::string schema_name = who->rows[0][2].Text();
    reader.search_path = who->rows[0][3].Text();
    reader.binding_table = QuoteIdent(schema_name) + "." + QuoteIdent(internal::kBindingTable);

    // One reader per database, schema, owner and table lists.
    std::string seed = who->rows[0][1].Text() + '\0' + schema_name + '\0' + owner_role;
    for (const auto& n : schema.ScopedTables) seed += std::string("\0s:", 3) + n;
    for (const auto& n : schema.SharedTables) seed += std::string("\0h:", 3) + n;
    reader.role = "aisql_" + crypto::Sha256Hex(seed).substr(0, 16);
    reader.password = internal::RandomHex(32);
    std::string salt_hex = internal::RandomHex(16);
    auto salt = crypto::HexDecode(salt_hex);
    if (reader.password.empty() || !salt) {
      return global::Errorf("aisql: reader role: %w", global::Error::New("no random bytes"));
    }
    // Only the verifier reaches the server, never the password itself.
    std::string verifier = internal::ScramVerifier(reader.password, *salt, internal::kScramIterations);
    const std::string role = QuoteIdent(reader.role);

    auto exec = [&](const std::string& sql) { return tx.Exec(sql).error(); };
    auto role_err = [&](global::Error e) { return global::Errorf("aisql: reader role: %w", e); };

    auto exists = tx.Query("SELECT rolname FROM pg_roles WHERE rolname = ?", {reader.role});
    if (!exists.ok()) return role_err(exists.error());
    // Attributes left out take their safe defaults (no superuser, no
    // replication, no BYPASSRLS); they are checked below.
    std::string attrs = " WITH LOGIN NOINHERIT NOCREATEDB NOCREATEROLE PASSWORD " + internal::QuoteLiteral(verifier);
    if (auto e = exec((exists->empty() ? "CREATE ROLE " : "ALTER ROLE ") + role + attrs)) return role_err(e);
    auto check = tx.Query(
        "SELECT r.rolsuper OR r.rolbypassrls OR r.rolreplication, "
        "EXISTS (SELECT 1 FROM pg_auth_members m WHERE m.member = r.oid), "
        "EXISTS (SELECT 1 FROM pg_shdepend d WHERE d.refobjid = r.oid AND d.deptype = 'o') "
        "FROM pg_roles r WHERE r.rolname = ?",
        {reader.role});
    if (!check.ok()) return role_err(check.error());
    if (check->empty()) return role_err(global::Error::New("role not found after creation"));
    if (check->rows[0][0].Bool()) return role_err(global::Errorf("%s has superuser, replication or bypassrls", reader.role));
    if (check->rows[0][1].Bool()) return role_err(global::Errorf("%s is a member of another role", reader.role));
    if (check->rows[0][2].Bool()) return role_err(global::Errorf("%s owns objects", reader.role));

    if (auto e = exec("CREATE TABLE IF NOT EXISTS " + reader.binding_table +
                      " (pid integer PRIMARY KEY, user_id bigint NOT NULL)")) {
      return role_err(e);
    }
    if (auto e = exec("REVOKE ALL ON " + reader.binding_table + " FROM PUBLIC")) return role_err(e);
    if (auto e = exec("GRANT SELECT, INSERT ON " + reader.binding_table + " TO " + role)) return role_err(e);
    if (auto e = exec("GRANT USAGE ON SCHEMA " + QuoteIdent(schema_name) + " TO " + role)) return role_err(e);

    // A session that bound a user sees that user's rows; the owner's own
    // sessions, which bind none, keep seeing every row; anyone else nothing.
    std::string bound = "FROM " + reader.binding_table + " b WHERE b.pid = pg_catalog.pg_backend_pid()";
    std::string rule = "CASE WHEN EXISTS (SELECT 1 " + bound + ") THEN user_id = (SELECT b.user_id " + bound +
                       ") ELSE current_user = " + internal::QuoteLiteral(owner_role) + " END";

    for (const auto& name : schema.ScopedTables) {
      auto kind = tx.Query("SELECT COALESCE((SELECT relkind::text FROM pg_class WHERE oid = to_regclass(?)), '')",
                           {QuoteIdent(name)});
      if (!kind.ok()) return global::Errorf("aisql: inspect relation %s: %w", name, kind.error());
      std::string k = kind->empty() ? "" : kind->rows[0][0].Text();
      if (k != "r" && k != "p") continue;  // views and missing names are neither protected nor granted
      const std::string t = QuoteIdent(name);
      const std::string policy = QuoteIdent(name + "_aisql_user_isolation");
      for (const std::string& sql : {
               "ALTER TABLE " + t + " ENABLE ROW LEVEL SECURITY",
               "ALTER TABLE " + t + " FORCE ROW LEVEL SECURITY",
               "DROP POLICY IF EXISTS " + policy + " ON " + t,
               "CREATE POLICY " + policy + " ON " + t + " USING (" + rule + ")",
               "GRANT SELECT ON " + t + " TO " + role,
           }) {
        if (auto e = exec(sql)) return global::Errorf("aisql: rls %s: %w", name, e);
      }
    }
    for (const auto& name : schema.SharedTables) {
      auto found = tx.Query("SELECT to_regclass(?) IS NOT NULL", {QuoteIdent(name)});
      if (!found.ok()) return global::Errorf("aisql: inspect relation %s: %w", name, found.error());
      if (found->empty() || !found->rows[0][0].Bool()) continue;
      if (auto e = exec("GRANT SELECT ON " + QuoteIdent(name) + " TO " + role)) {
        return global::Errorf("aisql: grant %s: %w", name, e);
      }
    }
    return {};
  });
  if (err) return err;
  pg->SetReader(std::move(reader));
  return {};
}

}  // namespace aisql
