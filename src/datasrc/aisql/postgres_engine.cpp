// The PostgreSQL engine: statements run as a reader role of the engine's
// own, in a transaction that binds the user and is always rolled back.

#include <libpq-fe.h>
#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "codec/base64.hpp"
#include "crypto/digest.hpp"
#include "crypto/hex.hpp"
#include "crypto/random.hpp"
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

// Type OIDs of the built-in types given as numbers, booleans or bytes.
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kOidOid = 26;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;

struct ConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnDeleter>;
struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

std::string Trimmed(const char* msg) {
  std::string s = msg == nullptr ? "" : msg;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The server's message of a failed result (its primary text), else the
// connection's; wraps the context's error when the context ended the call.
global::Error PgError(PGconn* conn, PGresult* res, const context::Context& c) {
  std::string msg;
  if (res != nullptr) {
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    msg = primary != nullptr ? primary : Trimmed(PQresultErrorMessage(res));
  }
  if (msg.empty()) msg = Trimmed(PQerrorMessage(conn));
  if (msg.empty()) msg = "statement failed";
  if (c.IsDone()) return global::Error::WithCause(msg, c.Err());
  return global::Error::New(msg);
}

// Runs one or more statements with the simple protocol; fails on any error.
global::Error Exec(PGconn* conn, const char* sql, const context::Context& c) {
  ResultPtr res(PQexec(conn, sql));
  auto st = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) return PgError(conn, res.get(), c);
  return {};
}

db::Value Cell(PGresult* res, int r, int col) {
  if (PQgetisnull(res, r, col)) return {};
  const char* p = PQgetvalue(res, r, col);
  int len = PQgetlength(res, r, col);
  switch (PQftype(res, col)) {
    case kBoolOid: return db::Value(p[0] == 't');
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
    case kOidOid: {
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(p, p + len, v);
      if (ec == std::errc() && end == p + len) return db::Value(v);
      return db::Value(std::string(p, len));  // an oid above the signed range
    }
    case kFloat4Oid:
    case kFloat8Oid: return db::Value(std::strtod(std::string(p, len).c_str(), nullptr));
    case kByteaOid: {
      std::size_t n = 0;
      unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(p), &n);
      if (raw == nullptr) return db::Value(std::string(p, len));
      std::string bytes(reinterpret_cast<const char*>(raw), n);
      PQfreemem(raw);
      return db::Value(std::move(bytes));
    }
    default: return db::Value(std::string(p, len));
  }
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
    ++generation_;  // connections made under the old password are not reused
    open_ -= static_cast<int>(idle_.size());
    idle_.clear();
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

    auto lease = Acquire(c);
    if (!lease.ok()) return global::Errorf("aisql: begin: %w", lease.error());
    auto& [conn, gen, binding] = *lease;
    bool healthy = true;
    auto out = RunOn(conn.get(), binding, c, user_id, statement, healthy);
    // A cancel sent at the deadline may still be on its way: the
    // connection is not handed to the next statement.
    if (c.IsDone()) healthy = false;
    Give(std::move(conn), gen, healthy);
    return out;
  }

  global::Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    idle_.clear();
    cv_.notify_all();
    return {};
  }

 private:
  struct Lease {
    ConnPtr conn;
    std::uint64_t generation;
    std::string binding_table;
  };

  global::Result<Lease> Acquire(const context::Context& c) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return global::Error::New("engine closed");
      if (!ready_) return global::Error::New("reader role not set up");
      if (!idle_.empty()) {
        ConnPtr conn = std::move(idle_.back());
        idle_.pop_back();
        return Lease{std::move(conn), generation_, reader_.binding_table};
      }
      if (open_ < kMaxOpen) break;
      if (!cv_.wait(lock, c.StopToken(), [&] { return closed_ || !idle_.empty() || open_ < kMaxOpen; })) {
        return c.Err();
      }
    }
    ++open_;
    Reader r = reader_;
    std::uint64_t gen = generation_;
    lock.unlock();
    auto conn = Connect(r, c);
    if (!conn.ok()) {
      lock.lock();
      --open_;
      cv_.notify_one();
      return conn.error();
    }
    return Lease{std::move(*conn), gen, r.binding_table};
  }

  global::Result<ConnPtr> Connect(const Reader& r, const context::Context& c) {
    std::vector<const char*> keys, values;
    bool has_timeout = false;
    for (const auto& [k, v] : params_) {
      keys.push_back(k.c_str());
      values.push_back(v.c_str());
      has_timeout = has_timeout || k == "connect_timeout";
    }
    keys.push_back("user");
    values.push_back(r.role.c_str());
    keys.push_back("password");
    values.push_back(r.password.c_str());
    if (!has_timeout) {
      keys.push_back("connect_timeout");
      values.push_back("10");
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    ConnPtr conn(PQconnectdbParams(keys.data(), values.data(), 0));
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
      return global::Error::New(conn ? Trimmed(PQerrorMessage(conn.get())) : "out of memory");
    }
    // The owner's search path, so that bare table names resolve alike.
    const char* vals[1] = {r.search_path.c_str()};
    ResultPtr res(PQexecParams(conn.get(), "SELECT pg_catalog.set_config('search_path', $1, false)", 1, nullptr,
                               vals, nullptr, nullptr, 0));
    if (!res || PQresultStatus(res.get()) != PGRES_TUPLES_OK) return PgError(conn.get(), res.get(), c);
    return conn;
  }

  void Give(ConnPtr conn, std::uint64_t gen, bool healthy) {
    std::lock_guard lock(mu_);
    if (healthy && !closed_ && gen == generation_ && static_cast<int>(idle_.size()) < kMaxIdle &&
        PQstatus(conn.get()) == CONNECTION_OK && PQtransactionStatus(conn.get()) == PQTRANS_IDLE) {
      idle_.push_back(std::move(conn));
    } else {
      conn.reset();
      --open_;
    }
    cv_.notify_one();
  }

  global::Result<Result> RunOn(PGconn* conn, const std::string& binding, const context::Context& c,
                               std::uint64_t user_id, std::string_view statement, bool& healthy) {
    std::unique_ptr<PGcancel, void (*)(PGcancel*)> canceller(PQgetCancel(conn), &PQfreeCancel);
    auto send_cancel = [p = canceller.get()] {
      if (p == nullptr) return;
      char err[256];
      PQcancel(p, err, sizeof err);
    };
    context::Registration wake = c.OnCancel(send_cancel);
    // Rolled back on every way out; session-level leftovers (advisory
    // locks, prepared statements) are dropped too, as the connection goes
    // back to the pool.
    struct Rollback {
      PGconn* conn;
      bool& healthy;
      context::Registration& wake;
      ~Rollback() {
        wake = context::Registration();
        ResultPtr res(PQexec(conn, "ROLLBACK; SELECT pg_catalog.pg_advisory_unlock_all(); DEALLOCATE ALL"));
        if (!res || PQresultStatus(res.get()) != PGRES_COMMAND_OK) healthy = false;
      }
    } rollback{conn, healthy, wake};

    if (auto err = Exec(conn, "BEGIN", c)) return global::Errorf("aisql: begin: %w", err);
    // The user is bound by a row that only this transaction sees; the
    // statement cannot change it, since the transaction is read-only by then.
    std::string insert = "INSERT INTO " + binding + " (pid, user_id) VALUES (pg_catalog.pg_backend_pid(), $1)";
    std::string uid = std::to_string(user_id);
    const char* vals[1] = {uid.c_str()};
    {
      ResultPtr res(PQexecParams(conn, insert.c_str(), 1, nullptr, vals, nullptr, nullptr, 0));
      if (!res || PQresultStatus(res.get()) != PGRES_COMMAND_OK) {
        return global::Errorf("aisql: set user id: %w", PgError(conn, res.get(), c));
      }
    }
    if (auto err = Exec(conn, "SET TRANSACTION READ ONLY", c)) return global::Errorf("aisql: set user id: %w", err);
    if (c.IsDone()) return global::Errorf("aisql: query: %w", c.Err());

    // The extended protocol takes exactly one statement.
    std::string text(statement);
    if (PQsendQueryParams(conn, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 0) {
      healthy = false;
      return global::Errorf("aisql: query: %w", PgError(conn, nullptr, c));
    }
    PQsetSingleRowMode(conn);

    Result out;
    bool have_columns = false;
    global::Error failure;
    bool cancelled = false;
    while (PGresult* raw = PQgetResult(conn)) {
      ResultPtr res(raw);
      if (cancelled || failure) continue;  // drain
      auto st = PQresultStatus(raw);
      if (st == PGRES_SINGLE_TUPLE || st == PGRES_TUPLES_OK) {
        if (!have_columns) {
          int n = PQnfields(raw);
          for (int i = 0; i < n; ++i) out.Columns.emplace_back(PQfname(raw, i));
          have_columns = true;
        }
        for (int r = 0; r < PQntuples(raw); ++r) {
          if (static_cast<int>(out.Rows.size()) >= config_.RowLimit) {
            out.Truncated = true;
            cancelled = true;  // the rest is not wanted
            send_cancel();
            // A cancel that lands late must not meet the next statement.
            healthy = false;
            break;
          }
          auto& row = out.Rows.emplace_back();
          for (int col = 0; col < PQnfields(raw); ++col) row.push_back(Cell(raw, r, col));
        }
      } else if (st == PGRES_COMMAND_OK || st == PGRES_EMPTY_QUERY) {
        // a statement without rows
      } else {
        failure = global::Errorf(out.Rows.empty() ? "aisql: query: %w" : "aisql: rows: %w", PgError(conn, raw, c));
      }
    }
    if (failure) return failure;
    return out;
  }

  const std::vector<std::pair<std::string, std::string>> params_;
  const Config config_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<ConnPtr> idle_;
  int open_ = 0;
  bool closed_ = false;
  bool ready_ = false;
  std::uint64_t generation_ = 0;
  Reader reader_;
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
