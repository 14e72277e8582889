// Developer keys in the running test edition, on SQLite and PostgreSQL: the
// owner routes that issue, list and revoke them, and the signed-request
// check of the developer endpoints under hostile raw requests.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "apps/plugin_repo/plugin_repo.hpp"
#include "apps/plugin_repo/dev_fixture.hpp"
#include "db/store.hpp"

namespace {

using namespace plugin_repo_test;
using nlohmann::json;

constexpr const char* kWhoAmI = "/extapi/plugin_repo/v1/whoami";

bool IsLowerHex64(const json& v) {
  static const std::regex re("^[0-9a-f]{64}$");
  return v.is_string() && std::regex_match(v.get<std::string>(), re);
}

class DevKeysServed : public DevServed {
 protected:
  void SetUp() override { StartRepoEdition("plugin_repo_devkeys"); }
};

TEST_P(DevKeysServed, KeysAreIssuedSealedListedAndRevoked) {
  const std::uint64_t alpha = Repo("Alpha", "alpha");
  const std::uint64_t beta = Repo("Beta", "beta");
  json first = NewKey(alpha, "first");
  ASSERT_TRUE(IsLowerHex64(first["key"])) << first.dump();
  ASSERT_TRUE(IsLowerHex64(first["secret"])) << first.dump();
  EXPECT_NE(first["key"], first["secret"]);
  EXPECT_EQ(first["pluginRepoId"], alpha);
  EXPECT_EQ(first["createdBy"], owner_id_);
  EXPECT_EQ(first["scopes"], json({"plugin_repo.x.write"}));
  EXPECT_FALSE(first.contains("revokedAt"));
  const std::uint64_t first_id = first["id"];
  const std::string secret = first["secret"];

  // At rest only the sealed form exists, and it opens to the secret shown.
  const db::DB h = db::MainDB();
  auto row = h.Query("SELECT secret_encrypted FROM plugin_repo_dev_keys WHERE id = ?", {first_id});
  ASSERT_TRUE(row.ok() && row->rows.size() == 1);
  const std::string sealed = row->rows[0][0].Text();
  EXPECT_EQ(sealed.find(secret), std::string::npos);
  auto opened = enc::ForSystem()->Decrypt(sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, secret);

  json second = NewKey(alpha, "second");
  EXPECT_NE(second["key"], first["key"]);
  EXPECT_NE(second["secret"], first["secret"]);
  // The administrator may issue a key for an ID that names no repository.
  json orphan = NewKey(987654, "orphan");
  json of_beta = NewKey(beta, "beta-dev");
  ASSERT_NO_FATAL_FAILURE(MarkDeleted(beta));

  struct Invalid {
    const char* name;
    std::string body;
  } invalid[] = {
      {"no name", json{{"email", "a@b.org"}}.dump()},
      {"no email", json{{"name", "n"}}.dump()},
      {"not an address", json{{"name", "n"}, {"email", "not-an-address"}}.dump()},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.name);
    json r = Post("/repos/" + std::to_string(alpha) + "/dev-keys/create", c.body);
    EXPECT_EQ(r["result"], false) << r.dump();
    EXPECT_EQ(r["code"], 1009) << r.dump();
  }
  EXPECT_EQ(owner_->Send("POST", "/api/plugin_repo/repos/1/dev-keys/create", "{").status, 400);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plugin_repo_dev_keys", {}), 4);

  // One repository's keys, newest first, without secrets.
  json listed = Post("/repos/" + std::to_string(alpha) + "/dev-keys/list", json::object());
  ASSERT_EQ(listed["data"].size(), 2u) << listed.dump();
  EXPECT_EQ(listed["data"][0]["key"], second["key"]);
  EXPECT_EQ(listed["data"][1]["key"], first["key"]);
  EXPECT_EQ(listed.dump().find("\"secret\""), std::string::npos) << listed.dump();

  // Statistics of the list over all repositories: live entries, pending
  // submissions, and the author key read last.
  for (auto [plugin, deleted] : {std::pair{"one", false}, std::pair{"two", false}, std::pair{"gone", true}}) {
    plugin_repo::RepoPluginEntry e{.PluginID = plugin, .Name = "E", .DevKeyID = first_id,
                                   .CreatedAt = global::Time::Now(), .UpdatedAt = global::Time::Now()};
    if (deleted) e.DeletedAt = global::Time::Now();
    ASSERT_FALSE(h.Insert(e));
  }
  for (const char* status : {"pending", "rejected"}) {
    plugin_repo::Submission s{.DevKeyID = first_id, .PluginRepoID = alpha, .Kind = "publish", .Status = status,
                              .SubmittedAt = global::Time::Now()};
    ASSERT_FALSE(h.Insert(s));
  }
  for (auto [id, revoked] : {std::pair{"ed25519:older", false}, std::pair{"ed25519:newer", true}}) {
    plugin_repo::RepoAuthorKey a{.PluginRepoID = alpha, .DevKeyID = first_id, .KeyID = id, .Pubkey = "pk",
                                 .KeyVersion = 1, .Revoked = revoked, .CreatedAt = global::Time::Now()};
    ASSERT_FALSE(h.Insert(a));
  }
  struct ListCase {
    const char* name;
    std::string body;
    std::vector<std::string> keys;  // newest first
  } lists[] = {
      {"every repository", json{{"repoId", 0}}.dump(), {of_beta["key"], orphan["key"], second["key"], first["key"]}},
      {"no body", "", {of_beta["key"], orphan["key"], second["key"], first["key"]}},
      {"a body that is no JSON", "{oops", {of_beta["key"], orphan["key"], second["key"], first["key"]}},
      {"one repository", json{{"repoId", alpha}}.dump(), {second["key"], first["key"]}},
      {"a repository without keys", json{{"repoId", 55555}}.dump(), {}},
  };
  for (const auto& c : lists) {
    SCOPED_TRACE(c.name);
    json r = Post("/dev-keys/list", c.body);
    ASSERT_EQ(r["result"], true) << r.dump();
    std::vector<std::string> got;
    for (const json& k : r["data"]) got.push_back(k["key"]);
    EXPECT_EQ(got, c.keys);
    EXPECT_EQ(r.dump().find("\"secret\""), std::string::npos) << r.dump();
  }
  json all = Post("/dev-keys/list", json::object())["data"];
  ASSERT_EQ(all.size(), 4u);
  const json& beta_row = all[0];
  const json& orphan_row = all[1];
  const json& second_row = all[2];
  const json& first_row = all[3];
  EXPECT_EQ(first_row["repoName"], "Alpha");
  EXPECT_EQ(first_row["repoSlug"], "alpha");
  EXPECT_EQ(first_row["pluginCount"], 2);
  EXPECT_EQ(first_row["pendingCount"], 1);
  EXPECT_EQ(first_row["authorKeyId"], "ed25519:newer");
  EXPECT_EQ(first_row["authorRevoked"], true);
  EXPECT_EQ(first_row["email"], "first@dev.example");
  EXPECT_EQ(second_row["pluginCount"], 0);
  EXPECT_FALSE(second_row.contains("authorKeyId")) << second_row.dump();
  EXPECT_FALSE(second_row.contains("authorRevoked")) << second_row.dump();
  EXPECT_EQ(orphan_row["repoName"], "");
  EXPECT_EQ(orphan_row["repoSlug"], "");
  // A deletion-marked repository still names its keys.
  EXPECT_EQ(beta_row["repoName"], "Beta") << all.dump();

  // Revocation is final: a second one keeps the first's time, user and reason.
  const std::string revoke = "/dev-keys/" + second["id"].dump() + "/revoke";
  ASSERT_EQ(Post(revoke, json{{"reason", "leaked"}}), json({{"result", true}, {"data", nullptr}, {"code", 0}}));
  auto once = h.First<plugin_repo::DevKey>("id = ?", {second["id"].get<std::uint64_t>()});
  ASSERT_TRUE(once.ok());
  ASSERT_TRUE(once->RevokedAt.has_value());
  EXPECT_EQ(once->RevokedBy, owner_id_);
  EXPECT_EQ(once->RevokeReason, "leaked");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Post(revoke, std::string())["result"], true);
  EXPECT_EQ(Post(revoke, json{{"reason", "again"}})["result"], true);
  auto twice = h.First<plugin_repo::DevKey>("id = ?", {second["id"].get<std::uint64_t>()});
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(twice->RevokeReason, "leaked");
  EXPECT_EQ(twice->RevokedAt->UnixNano(), once->RevokedAt->UnixNano());
  json missing = Post("/dev-keys/99999/revoke", json::object());
  EXPECT_EQ(missing, json({{"result", false}, {"data", "Dev key not found."}, {"code", 1018}}));
  // The first key is untouched.
  EXPECT_FALSE(Post("/repos/" + std::to_string(alpha) + "/dev-keys/list", json::object())["data"][1].contains(
      "revokedAt"));
}

TEST_P(DevKeysServed, SignedRequestsAreCheckedBeforeTheHandler) {
  ASSERT_NO_FATAL_FAILURE(LiftRateLimit());
  const std::uint64_t alpha = Repo("Alpha", "alpha");
  const json key = NewKey(alpha, "dev");
  const json other = NewKey(alpha, "other");
  const std::string path = kWhoAmI;

  // The path of the request is the path signed, as sent.
  int n = 0;
  auto body = [&n] { return json{{"n", ++n}}.dump(); };
  struct Accepted {
    const char* name;
    std::int64_t offset;  // seconds from now
    std::string target;
    std::string signed_path;
    bool empty_body;
  } accepted[] = {
      {"now", 0, path, path, false},
      {"300 s before", -300, path, path, false},
      {"300 s after", 300, path, path, false},
      {"an empty body signs timestamp, method and path only", 0, path, path, true},
      {"the query string is not signed", 0, path + "?page=2", path, false},
      {"a path written with a doubled slash is signed so", 0, "/extapi/plugin_repo/v1//whoami",
       "/extapi/plugin_repo/v1//whoami", false},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.name);
    const std::string b = c.empty_body ? "" : body();
    json r = DevJSON(Sign(key, SteadyNow() + c.offset, c.signed_path, b), c.target, b);
    EXPECT_EQ(r["result"], true) << r.dump();
    EXPECT_EQ(r["data"]["id"], alpha) << r.dump();
    EXPECT_EQ(r["data"]["slug"], "alpha") << r.dump();
  }

  struct Refusal {
    const char* name;
    std::function<Signed(const std::string& body)> sign;
    std::string target;
    std::function<std::string(std::string)> sent_body;
    std::string message;
  };
  auto now_sig = [&](const std::string& b) { return Sign(key, SteadyNow(), path, b); };
  auto same = [](std::string b) { return b; };
  const std::string missing = "Missing authentication headers (X-API-Key, X-Timestamp, X-Signature)";
  const std::string expired = "Invalid or expired timestamp";
  const std::string bad_sig = "Invalid signature";
  const Refusal refusals[] = {
      {"no headers", [](const std::string&) { return Signed{}; }, path, same, missing},
      {"no key", [&](const std::string& b) { auto s = now_sig(b); s.key.clear(); return s; }, path, same, missing},
      {"blank key", [&](const std::string& b) { auto s = now_sig(b); s.key = kBlank; return s; }, path, same, missing},
      {"blank signature", [&](const std::string& b) { auto s = now_sig(b); s.sig = kBlank; return s; }, path, same,
       missing},
      {"no timestamp", [&](const std::string& b) { auto s = now_sig(b); s.ts.clear(); return s; }, path, same, missing},
      {"no signature", [&](const std::string& b) { auto s = now_sig(b); s.sig.clear(); return s; }, path, same,
       missing},
      {"301 s before", [&](const std::string& b) { return Sign(key, SteadyNow() - 301, path, b); }, path, same,
       expired},
      {"301 s after", [&](const std::string& b) { return Sign(key, SteadyNow() + 301, path, b); }, path, same,
       expired},
      {"milliseconds", [&](const std::string& b) { return Sign(key, SteadyNow() * 1000, path, b); }, path, same,
       expired},
      {"a fraction",
       [&](const std::string& b) {
         Signed s = now_sig(b);
         s.ts += ".5";
         s.sig = global::SignHMAC(key["secret"].get<std::string>(), s.ts, "POST", path, b);
         return s;
       },
       path, same, expired},
      {"unknown key",
       [&](const std::string& b) {
         Signed s = now_sig(b);
         s.key = std::string(64, 'a');
         return s;
       },
       path, same, "Invalid API key"},
      {"upper-case signature",
       [&](const std::string& b) {
         Signed s = now_sig(b);
         for (char& ch : s.sig) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return s;
       },
       path, same, bad_sig},
      {"one body byte flipped", now_sig, path,
       [](std::string b) {
         b[b.size() / 2] ^= 0x01;
         return b;
       },
       bad_sig},
      {"signed over the normalised path", now_sig, "/extapi/plugin_repo/v1//whoami", same, bad_sig},
      {"signed with another key's secret",
       [&](const std::string& b) {
         Signed s = Sign(other, SteadyNow(), path, b);
         s.key = key["key"];
         return s;
       },
       path, same, bad_sig},
      {"signed as another method", [&](const std::string& b) { return Sign(key, SteadyNow(), path, b, "GET"); },
       path, same, bad_sig},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    const std::string b = body();
    EXPECT_EQ(DevJSON(c.sign(b), c.target, c.sent_body(b)), Refused(c.message));
  }

  // A request taken once is not taken again; the same call signed afresh is.
  const std::string b = body();
  const Signed once = Sign(key, SteadyNow(), path, b);
  EXPECT_EQ(DevJSON(once, path, b)["result"], true);
  EXPECT_EQ(DevJSON(once, path, b), Refused("Request already received"));
  EXPECT_EQ(DevJSON(Sign(key, SteadyNow() - 1, path, b), path, b)["result"], true);
  // A request signed a minute ago is still inside its window, and so is
  // its copy: remembered until the window ends, not until its own time.
  const std::string b_old = body();
  const Signed minute_ago = Sign(key, SteadyNow() - 60, path, b_old);
  EXPECT_EQ(DevJSON(minute_ago, path, b_old)["result"], true);
  EXPECT_EQ(DevJSON(minute_ago, path, b_old), Refused("Request already received"));
  // Sent at once from several connections, one copy is taken.
  {
    const std::string bc = body();
    const Signed at_once = Sign(key, SteadyNow(), path, bc);
    std::vector<std::thread> senders;
    std::vector<json> replies(6);
    for (std::size_t i = 0; i < replies.size(); ++i) {
      senders.emplace_back([&, i] { replies[i] = json::parse(Dev(at_once, path, bc).body, nullptr, false); });
    }
    for (auto& t : senders) t.join();
    int taken = 0;
    for (const json& r : replies) {
      if (r["result"] == true) {
        ++taken;
      } else {
        EXPECT_EQ(r, Refused("Request already received"));
      }
    }
    EXPECT_EQ(taken, 1);
  }
  // A refused request is not remembered: the correct one still passes.
  const std::string b2 = body();
  const Signed good = Sign(key, SteadyNow(), path, b2);
  Signed broken = good;
  broken.sig[0] = broken.sig[0] == '0' ? '1' : '0';
  EXPECT_EQ(DevJSON(broken, path, b2), Refused(bad_sig));
  EXPECT_EQ(DevJSON(good, path, b2)["result"], true);

  // A revoked key with a correct signature.
  ASSERT_EQ(Post("/dev-keys/" + other["id"].dump() + "/revoke", json{{"reason", "left"}})["result"], true);
  const std::string b3 = body();
  EXPECT_EQ(DevJSON(Sign(other, SteadyNow(), path, b3), path, b3), Refused("API key has been revoked"));

  // A secret that no longer opens counts as no key.
  const json broken_key = NewKey(alpha, "broken");
  ASSERT_TRUE(db::MainDB()
                  .Exec("UPDATE plugin_repo_dev_keys SET secret_encrypted = ? WHERE id = ?",
                        {std::string("not-sealed"), broken_key["id"].get<std::uint64_t>()})
                  .ok());
  const std::string b4 = body();
  EXPECT_EQ(DevJSON(Sign(broken_key, SteadyNow(), path, b4), path, b4), Refused("Invalid API key"));

  // Keys of a missing or deleted repository pass the check; the handler
  // then finds no repository.
  const std::uint64_t beta = Repo("Beta", "beta");
  const json of_beta = NewKey(beta, "beta-dev");
  ASSERT_NO_FATAL_FAILURE(MarkDeleted(beta));
  const json orphan = NewKey(424242, "orphan");
  for (const json* k : {&of_beta, &orphan}) {
    const std::string bk = body();
    EXPECT_EQ(DevJSON(Sign(*k, SteadyNow(), path, bk), path, bk),
              json({{"result", false}, {"data", "Could not resolve repository."}, {"code", 1000}}));
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, DevKeysServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return std::string(db::DialectName(info.param)); });

}  // namespace
