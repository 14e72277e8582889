// The repository checks without a server: the canonical ticket form, the
// release check along the author chain, the index rules, the signature and
// sequence policy, the latest-release choice, request signing against
// openssl, index and key-document fetches and the hashed download against
// a loopback repository, and required-plugin matching.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "codec/base64.hpp"
#include "context/context.hpp"
#include "crypto/digest.hpp"
#include "crypto/ed25519.hpp"
#include "edition/edition.hpp"
#include "global/json.hpp"
#include "pluginmgr/repo/internal/user_lock.hpp"
#include "pluginmgr/repo/listing.hpp"
#include "pluginmgr/repo/repo.hpp"
#include "pluginmgr/repo/ticket.hpp"
#include "support/loopback_http_server.hpp"

namespace {

namespace fs = std::filesystem;
using pluginmgr::PluginRepoIndex;
using pluginmgr::PluginRepoItemAsset;
using pluginmgr::Ticket;

std::string B64(const std::string& raw) { return codec::Base64Encode(raw); }

// An author key with a signed release of `ticket`.
struct Author {
  crypto::Ed25519KeyPair key = *crypto::Ed25519Generate();
  PluginRepoItemAsset Sign(const Ticket& t, const std::string& release_sha) const {
    return {.Version = t.Version,
            .Sha256 = release_sha,
            .Ticket = rec::ToJSON(t),
            .TicketSig = B64(crypto::Ed25519Sign(key.private_key, pluginmgr::CanonicalJSON(t)))};
  }
};

TEST(CanonicalJSON, SortsMembersDropsSpaceAndEscapesLikeTheSigningTool) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  } cases[] = {
      {"sorted, no white space", R"({ "b": 1, "a": [ true, null, "x" ], "c": { "z": 0, "y": -3 } })",
       R"({"a":[true,null,"x"],"b":1,"c":{"y":-3,"z":0}})"},
      {"html characters", R"({"s":"a<b>&c"})", R"({"s":"a\u003cb\u003e\u0026c"})"},
      {"short escapes", "{\"s\":\"\\b\\f\\n\\r\\t\\\"\\\\\"}", R"({"s":"\b\f\n\r\t\"\\"})"},
      {"other controls lower-case hex", "{\"s\":\"\\u0001\\u001f\"}", R"({"s":"\u0001\u001f"})"},
      {"line separators escaped, other text as UTF-8", "{\"s\":\"\\u2028\\u2029\\u00e9\"}",
       "{\"s\":\"\\u2028\\u2029\xc3\xa9\"}"},
      {"big unsigned and negative integers", R"({"a":18446744073709551615,"b":-9223372036854775808})",
       R"({"a":18446744073709551615,"b":-9223372036854775808})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = json::Parse(c.input);
    ASSERT_TRUE(v.ok()) << v.error().Text();
    EXPECT_EQ(pluginmgr::CanonicalJSON(*v), c.want);
  }
  // Invalid UTF-8 in a value built in code becomes U+FFFD.
  EXPECT_EQ(pluginmgr::CanonicalJSON(json::Value{{"s", std::string("a\xff")}}), "{\"s\":\"a\xef\xbf\xbd\"}");
  Ticket t{.V = 1, .PluginID = "p", .Version = "1.0.0", .Sha256 = "ab", .KeyID = "k", .KeyVersion = 2,
           .IssuedAt = "t"};
  EXPECT_EQ(pluginmgr::CanonicalJSON(t),
            R"({"issuedAt":"t","keyId":"k","keyVersion":2,"pluginId":"p","sha256":"ab","v":1,"version":"1.0.0"})");
}

class ReleaseCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    index_.Authors = std::map<std::string, pluginmgr::AuthorKeyInfo>{
        {"alice", {.Pubkey = B64(alice_.key.public_key), .Name = "Alice", .KeyVersion = 3, .MinKeyVersion = 2}},
        {"mallory", {.Pubkey = B64(mallory_.key.public_key), .Name = "M", .KeyVersion = 1, .Revoked = true}},
        {"shortkey", {.Pubkey = B64("short"), .Name = "S"}},
    };
  }
  Ticket T(std::string key = "alice") const {
    return {.V = 1, .PluginID = "plug", .Version = "1.2.0", .Sha256 = std::string(64, 'a'), .KeyID = std::move(key),
            .KeyVersion = 2, .IssuedAt = "2026-12-01T00:00:00Z"};
  }
  global::Result<pluginmgr::VerifiedInstall> Check(const PluginRepoItemAsset& r,
                                                   const std::optional<pluginmgr::TrustedRepo>& trusted = {}) {
    return pluginmgr::VerifyRelease(index_, "plug", "1.2.0", trusted, r);
  }
  Author alice_, mallory_, eve_;
  PluginRepoIndex index_;
};

TEST_F(ReleaseCheck, AcceptsAValidTicketWhateverItsTextLooksLike) {
  auto r = alice_.Sign(T(), std::string(64, 'a'));
  // Reordered members, white space and an extra member: the signature
  // covers the canonical form of the seven members only.
  r.Ticket = R"({ "extra": "ignored", "version": "1.2.0", "v": 1, "sha256": ")" + std::string(64, 'a') +
             R"(", "pluginId": "plug", "keyVersion": 2, "keyId": "alice", "issuedAt": "2026-12-01T00:00:00Z" })";
  auto ok = Check(r);
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->AuthorName, "Alice");
  EXPECT_EQ(ok->AuthorKeyID, "alice");
  EXPECT_EQ(ok->RepoKeyID, "");
  EXPECT_TRUE(ok->Signed);
  // A ticket value with "<" and "&" is signed over its escaped form.
  Ticket odd = T();
  odd.IssuedAt = "<now & then>";
  EXPECT_TRUE(Check(alice_.Sign(odd, odd.Sha256)).ok());
}

TEST_F(ReleaseCheck, RefusesEachBrokenLinkWithItsMessage) {
  const std::string sha = std::string(64, 'a');
  auto good = alice_.Sign(T(), sha);
  Ticket low = T();
  low.KeyVersion = 1;
  Ticket other_plugin = T();
  other_plugin.PluginID = "other";
  Ticket other_version = T();
  other_version.Version = "1.3.0";
  auto forged = eve_.Sign(T(), sha);  // signed by a key the index does not hold for alice
  auto bad_b64 = good;
  bad_b64.TicketSig = "***";
  auto short_sig = good;
  short_sig.TicketSig = B64("abc");
  PluginRepoIndex no_authors;
  PluginRepoIndex empty_authors;
  empty_authors.Authors.emplace();
  pluginmgr::TrustedRepo pinned_other{.PinnedAuthors = {{"plug", {"bob"}}}};
  pluginmgr::TrustedRepo pinned_elsewhere{.PinnedAuthors = {{"another", {"bob"}}}};
  struct Case {
    const char* name;
    PluginRepoItemAsset release;
    std::optional<pluginmgr::TrustedRepo> trusted;
    const PluginRepoIndex* index;
    std::string want;  // empty: accepted
  } cases[] = {
      {"no ticket", {.Version = "1.2.0", .Sha256 = sha}, {}, &index_, "release has no signed ticket"},
      {"unreadable ticket", {.Version = "1.2.0", .Sha256 = sha, .Ticket = R"({"v":"one"})", .TicketSig = "x"}, {},
       &index_, "parse ticket: "},
      {"pinned authors exclude the key", good, pinned_other, &index_,
       "ticket keyId alice is not in the pinned author set for plug (author key changed — re-confirm)"},
      {"pins of other plugins do not matter", good, pinned_elsewhere, &index_, ""},
      {"index without authors", good, {}, &no_authors, "ticket present but index has no authors map"},
      {"empty authors", good, {}, &empty_authors, "ticket keyId alice not found in index authors"},
      {"revoked author, valid signature", mallory_.Sign(T("mallory"), sha), {}, &index_,
       "author key mallory is revoked"},
      {"key version below the minimum", alice_.Sign(low, sha), {}, &index_,
       "ticket keyVersion 1 < minKeyVersion 2 for alice"},
      {"author key of the wrong size", alice_.Sign(T("shortkey"), sha), {}, &index_, "invalid author pubkey length: 5"},
      {"signature not base64", bad_b64, {}, &index_, "author ticket signature: decode ticket signature: "},
      {"signature too short", short_sig, {}, &index_, "author ticket signature: invalid ticket signature length: 3"},
      {"forged signature", forged, {}, &index_, "author ticket signature: ticket signature verification failed"},
      {"another plugin's ticket", alice_.Sign(other_plugin, sha), {}, &index_,
       R"(ticket pluginId "other" != expected "plug" (cross-plugin swap))"},
      {"another version's ticket", alice_.Sign(other_version, sha), {}, &index_,
       R"(ticket version "1.3.0" != expected "1.2.0")"},
      {"digest differs, also in case", alice_.Sign(T(), std::string(64, 'A')), {}, &index_,
       "ticket sha256 \"" + sha + "\" != asset sha256 \"" + std::string(64, 'A') + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = pluginmgr::VerifyRelease(*c.index, "plug", "1.2.0", c.trusted, c.release);
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().Text();
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text().substr(0, c.want.size()), c.want) << got.error().Text();
  }
}

TEST(LatestRelease, PicksTheHighestStableAndComparesVersions) {
  auto R = [](std::string v, std::string channel = "", bool yanked = false, std::string tag = "") {
    return PluginRepoItemAsset{.Version = std::move(v), .Channel = std::move(channel), .Yanked = yanked,
                               .Changelog = std::move(tag)};
  };
  struct Case {
    const char* name;
    std::vector<PluginRepoItemAsset> releases;
    std::string want;  // changelog tag of the pick; empty: none
  } cases[] = {
      {"numeric order", {R("1.2.0", "", false, "a"), R("1.10.0", "stable", false, "b")}, "b"},
      {"pre-release above an older release", {R("1.9.0", "", false, "a"), R("2.0.0-rc.1", "", false, "b")}, "b"},
      {"the first of equal versions", {R("1.0.0", "", false, "a"), R("1.0.0", "", false, "b")}, "a"},
      {"channels, yanked and unreadable skipped",
       {R("9.0.0", "Stable", false, "x"), R("8.0.0", "beta", false, "y"), R("7.0.0", "", true, "z"),
        R("garbage", "", false, "w"), R("1.0.0", "stable", false, "a")},
       "a"},
      {"nothing qualifies", {R("1.0.0", "", true, "a")}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = pluginmgr::PickLatestRelease(c.releases);
    EXPECT_EQ(got ? got->Changelog : "", c.want);
  }
  struct Newer {
    const char* current;
    const char* candidate;
    bool want;
  } newer[] = {{"1.2", "1.2.0", false}, {"v1.0.0", "1.0.1", true}, {"x", "1.0.0", false},
               {"1.0.0", "x", false},   {"1.0.0-rc.1", "1.0.0", true}, {"2.0.0", "1.9.9", false}};
  for (const Newer& n : newer) {
    SCOPED_TRACE(std::string(n.current) + " -> " + n.candidate);
    EXPECT_EQ(pluginmgr::IsVersionNewer(n.current, n.candidate), n.want);
  }
}

// A one-plugin index text with `release` and `meta` members spliced in.
std::string IndexText(const std::string& plugins) {
  return R"({"repoName":"R","seq":3,"plugins":)" + plugins + "}";
}
std::string Item(const std::string& meta_extra, const std::string& releases) {
  return R"({"meta":{"pluginId":"p","name":"P","appId":"a","version":"1.0.0")" + meta_extra +
         R"(},"releases":)" + releases + "}";
}

TEST(RepoIndex, ValidatesNamesReleasesVersionsAndDuplicates) {
  const std::string rel = R"([{"version":"1.0.0","wasmInstallUrl":"http://x/p.wasm"}])";
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // substring of the failure; empty: valid
  } cases[] = {
      {"valid", IndexText("[" + Item("", rel) + "]"), ""},
      {"data release without wasm URL",
       IndexText("[" + Item("", R"([{"version":"1.0.0","dataInstallUrl":"https://x/d.zip"}])") + "]"), ""},
      {"same plugin under another category",
       IndexText("[" + Item("", rel) + "," + Item(R"(,"category":"c")", rel) + "]"), ""},
      {"empty repoName", R"({"repoName":"","plugins":[]})", "'RepoName' failed on the 'required' tag"},
      {"missing plugins", R"({"repoName":"R"})", "'Plugins' failed on the 'required' tag"},
      {"no releases", IndexText("[" + Item("", "[]") + "]"), "'Releases' failed on the 'required' tag"},
      {"no install URL", IndexText("[" + Item("", R"([{"version":"1.0.0"}])") + "]"),
       "'WasmInstallURL' failed on the 'required_without' tag"},
      {"lenient release version", IndexText("[" + Item("", R"([{"version":"v1.0","wasmInstallUrl":"u"}])") + "]"),
       "'Version' failed on the 'semver' tag"},
      {"manifest without name", R"({"repoName":"R","plugins":[{"meta":{"pluginId":"p","appId":"a","version":"1.0.0"},"releases":)" + rel + "}]}",
       "'Name' failed on the 'required' tag"},
      {"duplicate entry", IndexText("[" + Item(R"(,"category":"c")", rel) + "," + Item(R"(,"category":"c")", rel) + "]"),
       "duplicate plugin entry: a:c:p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PluginRepoIndex index;
    ASSERT_FALSE(rec::FromJSON(c.text, index));
    auto err = pluginmgr::ValidateRepoIndex(index);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
    }
  }
}

TEST(TrustPolicy, RefusesMissingBadOrOlderIndexesWrappingTheSentinel) {
  auto repo = *crypto::Ed25519Generate();
  const std::string raw = R"({"repoName":"R","seq":5})";
  const std::string sig = B64(crypto::Ed25519Sign(repo.private_key, raw));
  pluginmgr::TrustedRepo trusted{.RepoPubkey = B64(repo.public_key), .LastSeq = 5};
  std::string flipped = raw;
  flipped[3] ^= 0x20;
  const std::string suffix = " (repo key may have changed — re-confirm fingerprint)";
  const std::string sentinel = "repository signature is required but missing or invalid: ";
  struct Case {
    const char* name;
    std::string pubkey, raw, sig;
    std::uint64_t seq;
    std::string want;
  } cases[] = {
      {"valid, equal seq", trusted.RepoPubkey, raw, sig, 5, ""},
      {"valid, higher seq", trusted.RepoPubkey, raw, sig, 6, ""},
      {"signature with a line break", trusted.RepoPubkey, raw, sig + "\n", 5, "!"},
      {"no signature", trusted.RepoPubkey, raw, "", 5, sentinel + "no index.sig served"},
      {"flipped byte", trusted.RepoPubkey, flipped, sig, 5, sentinel + "index signature verification failed" + suffix},
      {"short key", B64("short"), raw, sig, 5, sentinel + "invalid repo pubkey length: 5" + suffix},
      {"short signature", trusted.RepoPubkey, raw, B64("sig"), 5, sentinel + "invalid index signature length: 3" + suffix},
      {"rollback", trusted.RepoPubkey, raw, sig, 4,
       sentinel + "index seq 4 is older than last-seen 5 (possible rollback)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pluginmgr::TrustedRepo entry = trusted;
    entry.RepoPubkey = c.pubkey;
    auto err = pluginmgr::EnforceRepoTrustPolicy(entry, c.raw, c.sig, c.seq);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else if (c.want == "!") {
      // The fetch trims the signature; the policy itself takes it as given.
      EXPECT_TRUE(err.Is(pluginmgr::ErrRepoSignatureRequired));
    } else {
      EXPECT_EQ(err.Text(), c.want);
      EXPECT_TRUE(err.Is(pluginmgr::ErrRepoSignatureRequired));
    }
  }
}

// A loopback repository serving `files` by path; "/private/..." answers
// only signed requests (checked by the test through `seen`).
class RepoFetch : public ::testing::Test {
 protected:
  std::map<std::string, testsupport::Reply> files_;
  std::mutex mu_;
  testsupport::LoopbackHTTPServer server_{[this](const testsupport::Request& r) {
    std::lock_guard lock(mu_);
    auto it = files_.find(r.target);
    if (it == files_.end()) return testsupport::Reply{.status = 404, .reason = "Not Found"};
    return it->second;
  }};
  void Serve(const std::string& path, std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    files_[path] = {.status = status, .reason = status == 200 ? "OK" : "Other", .body = std::move(body)};
  }
  std::string URL(const std::string& path) const { return server_.URL() + path; }
};

TEST_F(RepoFetch, FetchesIndexSignatureAndKeyDocumentBesideIt) {
  const std::string index = IndexText("[" + Item("", R"([{"version":"1.0.0","wasmInstallUrl":"u"}])") + "]");
  Serve("/a/index", index);
  Serve("/a/index.sig", "  c2ln\n");
  Serve("/a/repo.pub", R"({"keyId":"ed25519:k","pubkey":"cHVi"})");
  Serve("/b/repo.pub", R"({"keyId":"ed25519:k","pubkey":""})");
  Serve("/b/repo.pub/repo.pub", R"({"keyId":"nested","pubkey":"eA=="})");
  Serve("/bad/index", "{not json");
  Serve("/gone/index", "", 503);

  auto got = pluginmgr::FetchAndValidateRepoIndex(URL("/a/index"), std::nullopt);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->raw, index);
  EXPECT_EQ(got->signature, "c2ln");
  EXPECT_EQ(got->index.Seq, 3u);
  EXPECT_EQ(pluginmgr::FetchRepoPub(URL("/a/index"), std::nullopt)->KeyID, "ed25519:k");
  // Another URL finds its document below it; an empty key is no document.
  EXPECT_EQ(pluginmgr::RepoPubURL("http://h/x/index"), "http://h/x/repo.pub");
  EXPECT_EQ(pluginmgr::RepoPubURL("http://h/x/index.json"), "http://h/x/index.json/repo.pub");
  EXPECT_FALSE(pluginmgr::FetchRepoPub(URL("/b"), std::nullopt));
  EXPECT_EQ(pluginmgr::FetchRepoPub(URL("/b/repo.pub"), std::nullopt)->KeyID, "nested");

  // No signature served: an empty text, not a failure.
  Serve("/c/index", index);
  auto unsigned_index = pluginmgr::FetchAndValidateRepoIndex(URL("/c/index"), std::nullopt);
  ASSERT_TRUE(unsigned_index.ok());
  EXPECT_EQ(unsigned_index->signature, "");

  EXPECT_EQ(pluginmgr::FetchAndValidateRepoIndex(URL("/gone/index"), std::nullopt).error().Text(),
            "unexpected status code 503");
  EXPECT_EQ(pluginmgr::FetchAndValidateRepoIndex(URL("/bad/index"), std::nullopt).error().Text().rfind(
                "failed to decode repo index json: ", 0),
            0u);
  testsupport::LoopbackHTTPServer closed([](const testsupport::Request&) { return testsupport::Reply{}; });
  const std::string dead = closed.URL() + "/index";
  closed.Stop();
  EXPECT_EQ(pluginmgr::FetchAndValidateRepoIndex(dead, std::nullopt).error().Text().rfind("failed to fetch repo index: ",
                                                                                          0),
            0u);
}

TEST_F(RepoFetch, CapsTheIndexAndTheSignature) {
  Serve("/big/index", std::string(pluginmgr::kMaxIndexBytes + 1, ' ') + "{}");
  auto big = pluginmgr::FetchAndValidateRepoIndex(URL("/big/index"), std::nullopt);
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(big.error().Is(httpclient::kErrResponseTooLarge)) << big.error().Text();
  const std::string index = IndexText("[" + Item("", R"([{"version":"1.0.0","wasmInstallUrl":"u"}])") + "]");
  Serve("/s/index", index);
  Serve("/s/index.sig", std::string(pluginmgr::kMaxSmallDocBytes + 1, 'A'));
  auto capped = pluginmgr::FetchAndValidateRepoIndex(URL("/s/index"), std::nullopt);
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(capped->signature, "");
}

std::string OpensslHmac(const std::string& secret, const std::string& message) {
  const std::string cmd = "printf '%s' '" + message + "' | openssl dgst -sha256 -hmac '" + secret + "' -r";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  char buf[256] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  std::string out(buf, n);
  return out.substr(0, out.find(' '));
}

TEST(RepoRequests, SignsWithTheExternalApiSchemeOnlyWithBothCredentials) {
  httpclient::HTTPRequest req{.method = "GET", .url = "http://repo.example:81/private/index?x=1"};
  pluginmgr::SignRequestWithCredentials(req, pluginmgr::RepoCredentials{.APIKey = "key-1", .APISecret = "s3cret"});
  EXPECT_EQ(req.headers.Get("X-API-Key"), "key-1");
  const std::string ts = req.headers.Get("X-Timestamp");
  ASSERT_FALSE(ts.empty());
  EXPECT_EQ(req.headers.Get("X-Signature"), OpensslHmac("s3cret", ts + "GET/private/index"));

  struct Origin {
    const char* a;
    const char* b;
    bool same;
  } origins[] = {{"http://Repo.example:81/a/index", "http://repo.example:81/files/p.wasm", true},
                 {"http://repo.example/index", "http://repo.example:8080/p.wasm", false},
                 {"https://repo.example/index", "http://repo.example/p.wasm", false},
                 {"http://repo.example/index", "http://repo.example.evil/p.wasm", false},
                 {"repo.example/index", "repo.example/p.wasm", false}};
  for (const Origin& o : origins) {
    SCOPED_TRACE(std::string(o.a) + " / " + o.b);
    EXPECT_EQ(pluginmgr::SameOrigin(o.a, o.b), o.same);
  }

  for (const auto& creds : {std::optional<pluginmgr::RepoCredentials>{},
                            std::optional<pluginmgr::RepoCredentials>{{.APIKey = "key-1", .APISecret = ""}},
                            std::optional<pluginmgr::RepoCredentials>{{.APIKey = "", .APISecret = "s"}}}) {
    httpclient::HTTPRequest plain{.method = "GET", .url = "http://repo.example/index"};
    pluginmgr::SignRequestWithCredentials(plain, creds);
    EXPECT_TRUE(plain.headers.Empty());
  }
}

TEST_F(RepoFetch, DownloadsHashedFilesAndDeletesRefusedOnes) {
  const std::string body(300000, 'w');
  const std::string sha = crypto::Sha256Hex(body);
  Serve("/f/p.wasm", body);
  Serve("/f/missing.wasm", "nope", 404);
  std::string upper = sha;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const auto count_temp = [] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
      if (e.path().filename().string().rfind("repo-test-", 0) == 0) ++n;
    }
    return n;
  };
  const int before = count_temp();
  auto ok = pluginmgr::DownloadRepoArtifactToTemp(context::Background(), "repo-test-", ".wasm", URL("/f/p.wasm"), sha,
                                                  std::nullopt);
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_TRUE(ok->ends_with(".wasm"));
  EXPECT_EQ((fs::status(*ok).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(crypto::Sha256Hex([&] {
              std::ifstream in(*ok, std::ios::binary);
              return std::string(std::istreambuf_iterator<char>(in), {});
            }()),
            sha);
  fs::remove(*ok);
  // An empty digest skips the comparison.
  auto unchecked = pluginmgr::DownloadRepoArtifactToTemp(context::Background(), "repo-test-", ".wasm",
                                                         URL("/f/p.wasm"), "", std::nullopt);
  ASSERT_TRUE(unchecked.ok());
  fs::remove(*unchecked);

  struct Case {
    const char* name;
    std::string path, sha, want;
  } cases[] = {
      {"upper-case digest", "/f/p.wasm", upper, "sha256 mismatch: expected " + upper + ", got " + sha},
      {"other digest", "/f/p.wasm", std::string(64, '0'), "sha256 mismatch: expected " + std::string(64, '0')},
      {"status", "/f/missing.wasm", sha, "unexpected status code 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = pluginmgr::DownloadRepoArtifactToTemp(context::Background(), "repo-test-", ".wasm", URL(c.path), c.sha,
                                                     std::nullopt);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text().substr(0, c.want.size()), c.want);
  }
  EXPECT_EQ(count_temp(), before) << "refused downloads leave no file";
}

TEST(DefaultRepos, TheEditionPinsAPublicKeyTheIndexCheckCanUse) {
  const auto& seeds = edition::Current().DefaultPluginRepos;
  ASSERT_FALSE(seeds.empty());
  const std::string zero_signature = codec::Base64Encode(std::string(64, '\0'), codec::kStdEncoding);
  for (const auto& seed : seeds) {
    SCOPED_TRACE(seed.URL);
    EXPECT_TRUE(seed.RepoKeyID.starts_with("ed25519:")) << seed.RepoKeyID;
    EXPECT_NE(seed.RepoPubkey, seed.RepoKeyID) << "a key ID is no key";
    // The key decodes and has the size of an Ed25519 key: only the
    // signature itself can fail.
    auto err = pluginmgr::VerifyRepoSignature(seed.RepoPubkey, "index", zero_signature);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "index signature verification failed");
  }
}

TEST(RequiredPlugins, MatchesPluginAppCategoryAndMinimumVersion) {
  PluginRepoIndex index;
  auto item = [](std::string id, std::string app, std::string cat, std::vector<PluginRepoItemAsset> rel) {
    pluginmgr::PluginRepoItem it;
    it.Meta.PluginID = std::move(id);
    it.Meta.AppID = std::move(app);
    it.Meta.Category = std::move(cat);
    it.Releases = std::move(rel);
    return it;
  };
  index.Plugins = std::vector<pluginmgr::PluginRepoItem>{
      item("p", "other_app", "c", {{.Version = "9.0.0"}}),
      item("p", "app", "c",
           {{.Version = "1.4.0", .WasmInstallURL = "u", .Sha256 = "d", .Ticket = "t", .TicketSig = "s"},
            {.Version = "1.5.0", .Yanked = true}}),
      item("y", "app", "c", {{.Version = "1.0.0", .Yanked = true}}),
  };
  struct Case {
    const char* name;
    std::string plugin, category, min, app;
    std::string want;  // version found; empty: none
  } cases[] = {
      {"below", "p", "", "1.3.9", "app", "1.4.0"},   {"equal text", "p", "c", "1.4.0", "app", "1.4.0"},
      {"above", "p", "", "1.4.1", "app", ""},        {"v prefix", "p", "", "v1.4.0", "app", ""},
      {"short form", "p", "", "1.4", "app", ""},     {"any version", "p", "", "", "app", "1.4.0"},
      {"other category", "p", "x", "", "app", ""},   {"other app only", "p", "", "", "third", ""},
      {"all yanked", "y", "", "", "app", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = pluginmgr::MatchRequiredPlugin(index, c.plugin, c.category, c.min, c.app);
    EXPECT_EQ(got ? got->Version : "", c.want);
    if (got) {
      EXPECT_EQ(rec::ToJSON(*got),
                R"({"found":true,"pluginId":"p","version":"1.4.0","wasmInstallUrl":"u","sha256":"d","ticket":"t","ticketSig":"s"})");
    }
  }
}

// The lock table keeps a user's mutex only while someone holds it: a
// server that has served many users holds none of theirs once they are
// done, and users held at once each have their own.
TEST(UserLockTest, TableKeepsOnlyTheLocksInUse) {
  using pluginmgr::internal::UserLockGuard;
  using pluginmgr::internal::UserLocksInUse;
  for (std::uint64_t uid = 1; uid <= 500; ++uid) {
    UserLockGuard lock(uid);
    ASSERT_EQ(UserLocksInUse(), 1u) << "user " << uid;
  }
  EXPECT_EQ(UserLocksInUse(), 0u);
  {
    UserLockGuard ann(7);
    UserLockGuard bob(8);
    EXPECT_EQ(UserLocksInUse(), 2u);
  }
  EXPECT_EQ(UserLocksInUse(), 0u);
}

}  // namespace
