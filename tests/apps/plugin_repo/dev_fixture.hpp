#pragma once
// The running test edition with the plugin repository enabled for one
// owner, and developer calls signed as a developer tool signs them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "db/store.hpp"
#include "enc/enc.hpp"
#include "externalapi/manager.hpp"
#include "global/sign.hpp"
#include "modules.hpp"
#include "support/served_edition.hpp"

namespace plugin_repo_test {

using nlohmann::json;
using testsupport::RawClient;
using testsupport::RawResponse;

inline constexpr const char* kDevPrefix = "/extapi/plugin_repo/v1";

// Unix seconds, read early in a second so that the server, a few
// milliseconds later, still reads the same second.
inline std::int64_t SteadyNow() {
  for (;;) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    if (ms % 1000 < 600) return ms / 1000;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 - ms % 1000 + 5));
  }
}

class DevServed : public testsupport::ServedEditionTest {
 protected:
  void StartRepoEdition(const std::string& name) {
    auto secret = enc::GenerateEncryptionSecret();
    ASSERT_TRUE(secret.ok());
    StartEdition(name, [s = *secret](cmd::Context& c) { c.serve.encryption_secret = s; });
    if (IsSkipped() || HasFatalFailure()) return;
    owner_ = &SignUp("owner@example.com", "owner");
    owner_id_ = UserID("owner@example.com");
    ASSERT_NE(owner_id_, 0u);
    ASSERT_NO_FATAL_FAILURE(EnableApp(*owner_, "brimel_plugin_repo"));
  }

  json Post(const std::string& route, const std::string& body) {
    return json::parse(owner_->Send("POST", "/api/plugin_repo" + route, body).body, nullptr, false);
  }
  json Post(const std::string& route, const json& body) { return Post(route, body.dump()); }

  std::uint64_t Repo(const std::string& name, const std::string& slug) {
    json r = Post("/repos/create", json{{"name", name}, {"slug", slug}});
    EXPECT_EQ(r["result"], true) << r.dump();
    return r["data"].value("id", std::uint64_t{0});
  }

  json NewKey(std::uint64_t repo_id, const std::string& name) {
    json r = Post("/repos/" + std::to_string(repo_id) + "/dev-keys/create",
                  json{{"name", name}, {"email", name + "@dev.example"}, {"scopes", {"plugin_repo.x.write"}}});
    EXPECT_EQ(r["result"], true) << r.dump();
    return r["data"];
  }

  // The developer endpoints allow 2 requests a second per address; the
  // tests send many from one address.
  void LiftRateLimit(const std::string& path = "/whoami") {
    auto ep = externalapi::GetManager()->Gate().GetEndpoint("plugin_repo:POST:" + path);
    ASSERT_TRUE(ep) << path;
    ASSERT_NE(ep->StoredID(), 0u);
    ASSERT_FALSE(externalapi::GetManager()->Limits().SetRateLimitOverride(ep->StoredID(), 1000, 1000, "ip"));
  }

  void LiftDeveloperRateLimits() {
    for (const char* p : {"/whoami", "/files/upload", "/releases/publish", "/submissions/list", "/submissions/cancel",
                          "/plugins/list", "/plugins/set-active", "/plugins/delete", "/releases/delete",
                          "/releases/prune", "/keys/update-email", "/keys/register"}) {
      ASSERT_NO_FATAL_FAILURE(LiftRateLimit(p));
    }
  }

  struct Signed {
    std::string key;
    std::string ts;
    std::string sig;
  };
  static Signed Sign(const json& key, std::int64_t ts, const std::string& path, const std::string& body,
                     const std::string& method = "POST") {
    const std::string t = std::to_string(ts);
    return {key["key"], t, global::SignHMAC(key["secret"].get<std::string>(), t, method, path, body)};
  }

  // A raw developer call: an empty value leaves its header out, kBlank
  // sends it with nothing after the colon.
  static constexpr const char* kBlank = "<blank>";
  RawResponse Dev(const Signed& s, const std::string& target, const std::string& body,
                  const std::string& content_type = "application/json") {
    std::string headers;
    auto add = [&headers](const char* name, const std::string& v) {
      if (v == kBlank) headers += std::string(name) + ":\r\n";
      else if (!v.empty()) headers += std::string(name) + ": " + v + "\r\n";
    };
    add("X-API-Key", s.key);
    add("X-Timestamp", s.ts);
    add("X-Signature", s.sig);
    return RawClient(server_->Port()).Send("POST", target, body, content_type, headers);
  }
  json DevJSON(const Signed& s, const std::string& target, const std::string& body) {
    RawResponse r = Dev(s, target, body);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // A developer endpoint called as a tool calls it, over the path under
  // the developer prefix. A call that repeats an earlier one (same key,
  // path and body) signs with an earlier second than any before it, so that
  // repeating a request is never taken for a replay, however slowly the
  // test runs.
  json Call(const json& key, const std::string& endpoint, const std::string& body,
            const std::string& content_type = "application/json") {
    const std::string path = std::string(kDevPrefix) + endpoint;
    Signed s;
    {
      std::lock_guard lock(signed_mu_);
      for (std::int64_t ts = SteadyNow();; --ts) {
        s = Sign(key, ts, path, body);
        if (signatures_.insert(s.sig).second) break;
      }
    }
    RawResponse r = Dev(s, path, body, content_type);
    EXPECT_EQ(r.status, 200) << endpoint << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  json Call(const json& key, const std::string& endpoint, const json& body) { return Call(key, endpoint, body.dump()); }

  // A repository marked deleted, as the purge finds it.
  static void MarkDeleted(std::uint64_t repo_id) {
    auto n = db::MainDB().Exec("UPDATE plugin_repo_repos SET deleted_at = ? WHERE id = ?",
                               {global::Time::Now().UTC(), repo_id});
    ASSERT_TRUE(n.ok() && *n == 1);
  }
  static json Refused(const std::string& message, int code = 1009) {
    return {{"result", false}, {"data", message}, {"code", code}};
  }

  RawClient* owner_ = nullptr;
  std::uint64_t owner_id_ = 0;
  std::mutex signed_mu_;
  std::set<std::string> signatures_;
};

}  // namespace plugin_repo_test
