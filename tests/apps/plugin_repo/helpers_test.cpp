// The plugin repository's pure pieces: the slug normal form, the version
// order the index uses, key ids, the index's time form and base URL, and
// the signing key records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/plugin_repo/plugin_repo.hpp"
#include "codec/base64.hpp"
#include "crypto/ed25519.hpp"
#include "global/rec.hpp"

namespace {

using plugin_repo::IndexRelease;

TEST(PluginRepoSlug, NormalForm) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  My Repo_1! ", "my-repo-1"},
      {"already-fine", "already-fine"},
      {"--Edge--", "edge"},
      {"a  b", "a--b"},          // inner runs stay
      {"Ünïcödé Plugins", "ncd-plugins"},  // letters outside a-z go
      {"!!!", ""},
      {"", ""},
      {"\tTabs\tInside\t", "tabsinside"},  // only space and underscore become "-"
      {"_x_", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(plugin_repo::Slugify(c.in), c.want);
  }
}

TEST(PluginRepoVersions, CompareReadsThreeLeadingNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.10.0", "1.9.9", 1},   {"1.2.0", "1.10.0", -1}, {"1.2.3", "1.2.3-rc1", 0}, {"1.2.3-beta", "1.2.3", 0},
      {"v1.2.3", "0.0.0", 0},   {"2", "1.9.9", 1},       {"1.x.5", "1.0.0", 0},     {"1.2", "1.2.0", 0},
      {"0.0.1", "0.0.2", -1},   {"10.0.0", "9.99.99", 1}, {"", "0.0.0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(plugin_repo::CompareSemver(c.a, c.b), c.want);
    EXPECT_EQ(plugin_repo::CompareSemver(c.b, c.a), -c.want);
  }
}

TEST(PluginRepoVersions, ReleasesTakeStrictSemanticVersions) {
  struct Case {
    const char* v;
    bool ok;
  } cases[] = {
      {"1.0.0", true},         {"0.0.1", true},       {"1.2.3-rc.1", true},  {"1.2.3+build.7", true},
      {"1.2.3-beta+exp.sha", true}, {"10.20.30", true}, {"v1.0.0", false},   {"1.0", false},
      {"1", false},            {"01.0.0", false},     {"1.02.0", false},     {"1.0.0-", false},
      {"1.0.0.0", false},      {"", false},           {"1.0.x", false},      {"1.0.0-rc..1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(plugin_repo::IsStrictSemver(c.v), c.ok);
  }
}

TEST(PluginRepoVersions, LatestIsFirstOfTheGreatest) {
  auto rel = [](std::vector<std::string> vs) {
    std::vector<IndexRelease> out;
    for (auto& v : vs) out.push_back({.Version = v});
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::string> versions;
    const char* want;
  } cases[] = {
      {"empty", {}, ""},
      {"numeric order", {"1.2.0", "1.10.0", "1.9.9"}, "1.10.0"},
      {"equal keeps first", {"1.2.3-rc1", "1.2.3"}, "1.2.3-rc1"},
      {"equal keeps first reversed", {"1.2.3", "1.2.3-rc1"}, "1.2.3"},
      {"older created later", {"2.0.0", "1.0.0"}, "2.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plugin_repo::LatestVersion(rel(c.versions)), c.want);
  }
}

TEST(PluginRepoKeys, KeyIDIsTruncatedDigestInBase64URL) {
  std::string seq(32, '\0');
  for (int i = 0; i < 32; ++i) seq[i] = static_cast<char>(i);
  // Computed independently: the first 16 bytes of SHA-256, unpadded base64url.
  EXPECT_EQ(plugin_repo::KeyIDForPubkey(seq), "ed25519:Yw3NKWbEM2aRElRIu7JbTw");
  EXPECT_EQ(plugin_repo::KeyIDForPubkey(std::string(32, '\0')), "ed25519:Zmh6rfhivXdsj8GLjp-OIA");
  EXPECT_EQ(plugin_repo::KeyIDForPubkey(seq).size(), 30u);
}

TEST(PluginRepoKeys, NewKeyRecordHoldsSeedThenPublicKeyAndSigns) {
  auto k = plugin_repo::NewSigningKey();
  ASSERT_TRUE(k.ok()) << k.error().Text();
  EXPECT_EQ(k->Pubkey.size(), 44u);
  EXPECT_EQ(k->Privkey.size(), 88u);
  auto pub = codec::Base64Decode(k->Pubkey);
  auto priv = codec::Base64Decode(k->Privkey);
  ASSERT_TRUE(pub.ok() && priv.ok());
  EXPECT_EQ(priv->substr(32), *pub);
  EXPECT_EQ(k->KeyID, plugin_repo::KeyIDForPubkey(*pub));
  ASSERT_TRUE(plugin_repo::CheckSigningKey(*k).ok());

  const std::string doc = R"({"repoName":"x","seq":1})";
  auto sig = plugin_repo::SignIndexBytes(*k, doc);
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(sig->size(), 88u);
  auto raw = codec::Base64Decode(*sig);
  ASSERT_TRUE(raw.ok());
  EXPECT_TRUE(crypto::Ed25519Verify(*pub, doc, *raw));
  EXPECT_FALSE(crypto::Ed25519Verify(*pub, doc + " ", *raw));

  // The stored form is the three members in order.
  EXPECT_EQ(rec::ToJSON(*k), R"({"keyId":")" + k->KeyID + R"(","pubkey":")" + k->Pubkey + R"(","privkey":")" +
                                 k->Privkey + R"("})");
}

TEST(PluginRepoKeys, CheckRefusesDamagedRecords) {
  auto a = plugin_repo::NewSigningKey();
  auto b = plugin_repo::NewSigningKey();
  ASSERT_TRUE(a.ok() && b.ok());
  auto priv = codec::Base64Decode(a->Privkey);
  ASSERT_TRUE(priv.ok());
  struct Case {
    const char* name;
    plugin_repo::RepoSigningKey key;
  } cases[] = {
      {"not base64", {.KeyID = a->KeyID, .Pubkey = a->Pubkey, .Privkey = "%%%"}},
      {"seed only", {.KeyID = a->KeyID, .Pubkey = a->Pubkey, .Privkey = codec::Base64Encode(priv->substr(0, 32))}},
      {"other public key", {.KeyID = a->KeyID, .Pubkey = b->Pubkey, .Privkey = a->Privkey}},
      {"other seed", {.KeyID = a->KeyID, .Pubkey = a->Pubkey,
                      .Privkey = codec::Base64Encode(codec::Base64Decode(b->Privkey)->substr(0, 32) + priv->substr(32))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(plugin_repo::CheckSigningKey(c.key).ok());
  }
}

TEST(PluginRepoIndexForm, TimesAndBaseURL) {
  EXPECT_EQ(plugin_repo::IndexTime(global::Time{}), "0001-01-01T00:00:00Z");
  EXPECT_EQ(plugin_repo::IndexTime(global::Time::FromUnix(1740837909, 999000000)), "2025-03-01T14:05:09Z");
  struct Case {
    bool tls;
    const char* host;
    const char* prefix;
    const char* want;
  } cases[] = {
      {false, "127.0.0.1:8080", "/pubrest/plugin_repo/v1", "http://127.0.0.1:8080/pubrest/plugin_repo/v1"},
      {true, "repo.example.org", "/extapi/plugin_repo/v1/", "https://repo.example.org/extapi/plugin_repo/v1"},
      {false, "h", "/a//", "http://h/a/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(plugin_repo::BaseURL(c.tls, c.host, c.prefix), c.want);
  }
}

}  // namespace
