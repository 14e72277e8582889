// Coverage reports against a real git server: a repository made with git
// (branches main and dev, a tag also named main, an annotated tag, a
// directory holding only a link, one holding only directories, vendor and
// docs trees, a submodule) served by git http-backend behind a loopback
// CGI server that demands Basic auth as x-access-token. Units are checked
// against `git ls-tree -r`, cached hashes against `git ls-remote`, and the
// server's request log shows what each report fetched and which
// credentials it carried.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "childproc/childproc.hpp"
#include "fixture.hpp"
#include "httpclient/address_policy.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using agents::MemoryProject;
using memtest::L;
namespace fs = std::filesystem;

constexpr const char* kToken = "tok-0123456789abcdef";

std::string Sh(const std::string& script) {
  auto r = testsupport::RunProcess({"/bin/bash", "-c", "exec 2>&1\nset -e\n" + script});
  EXPECT_EQ(r.status, 0) << script << "\n" << r.out;
  return r.out;
}

// The repository and its server, shared by every test of the suite.
struct GitWorld {
  testsupport::TempDir dir;
  std::unique_ptr<childproc::Process> server;
  std::string url, bare, log;
  // While this file exists the server breaks off every fetch halfway.
  std::string fail_fetch;

  GitWorld() {
    const std::string work = dir / "work";
    bare = dir / "srv/repo.git";
    log = dir / "requests.log";
    fail_fetch = dir / "fail-fetch";
    Sh("export GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@e GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@e HOME=" +
       dir.Path() + "\n"
       "mkdir -p " + work + " && cd " + work + "\n"
       "git init -q -b main .\n"
       "echo first > README.md && mkdir -p old && echo o > old/x.txt\n"
       "git add -A && git commit -qm first\n"
       "git tag main\n"  // a tag named like the branch, on the first commit
       "git rm -rq old\n"
       "mkdir -p src/app/ui src/lib outer/a outer/b linkonly vendor/dep src/vendor docs/guide\n"
       "echo c > src/app/main.c; echo v > src/app/ui/view.c; echo h > src/lib/x.h\n"
       "echo f > outer/a/f.txt; echo g > outer/b/g.txt\n"
       "ln -s ../README.md linkonly/ln\n"
       "echo d > vendor/dep/d.c; echo v > src/vendor/v.c\n"
       "echo g > docs/guide/g.md; echo i > docs/index.md\n"
       "printf '[submodule \"mods/sub\"]\\n\\tpath = mods/sub\\n\\turl = https://example.invalid/sub.git\\n' > "
       ".gitmodules\n"
       "git add -A\n"
       "git update-index --add --cacheinfo 160000,$(git rev-parse HEAD),mods/sub\n"
       "git commit -qm second\n"
       "git checkout -qb dev && mkdir -p dev/only && echo x > dev/only/file.txt && git add -A && "
       "git commit -qm dev\n"
       "git tag -a v1 -m 'release one'\n"
       "git checkout -q main\n"
       "mkdir -p " + dir.Path() + "/srv && git clone -q --bare . " + bare + "\n");
    const std::string portfile = dir / "port";
    auto p = childproc::Process::Start({.program = "/usr/bin/python3",
                                        .args = {TERMINAL_SOURCE_DIR "/tests/apps/agents/testdata/git_http_server.py",
                                                 dir / "srv", kToken, portfile, log, fail_fetch},
                                        .env = {"PATH=/usr/bin:/bin"}});
    if (!p.ok()) {
      ADD_FAILURE() << p.error().Text();
      return;
    }
    server = std::move(p).value();
    for (int i = 0; i < 200 && !fs::exists(portfile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream in(portfile);
    std::string port;
    in >> port;
    url = "http://127.0.0.1:" + port + "/repo.git";
  }
  ~GitWorld() {
    if (server) server->Kill();
  }
  std::vector<std::string> Log() const {
    std::ifstream in(log);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  void ClearLog() const { std::ofstream(log, std::ios::trunc); }
  // What git itself says the remote holds.
  std::string LsRemote(const std::string& ref) const {
    for (const std::string& line : Split(Sh("git ls-remote " + bare))) {
      const auto tab = line.find('\t');
      if (line.substr(tab + 1) == ref) return line.substr(0, tab);
    }
    return "";
  }
  // The directories of the blobs `git ls-tree -r` lists, less the rules of
  // the projects here (names vendor and .git anywhere, the docs tree).
  std::vector<std::string> Units(const std::string& ref) const {
    std::set<std::string> out;
    for (const std::string& line : Split(Sh("git --git-dir=" + bare + " ls-tree -r " + ref))) {
      std::istringstream fields(line.substr(0, line.find('\t')));
      std::string mode, type;
      fields >> mode >> type;
      if (type != "blob") continue;
      const std::string path = line.substr(line.find('\t') + 1);
      const auto slash = path.rfind('/');
      if (slash == std::string::npos) continue;
      const std::string d = path.substr(0, slash);
      if (("/" + d + "/").find("/vendor/") != std::string::npos) continue;
      if (d == "docs" || d.starts_with("docs/")) continue;
      out.insert(d);
    }
    return {out.begin(), out.end()};
  }
  static std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) out.push_back(l);
    return out;
  }
};

GitWorld* world = nullptr;

class MemoryCoverage : public memtest::MemoryTest {
 protected:
  static void SetUpTestSuite() { world = new GitWorld(); }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
  void SetUp() override {
    memtest::MemoryTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(world->url.empty());
    world->ClearLog();
  }
  MemoryProject Project(const std::string& key, std::vector<std::string> refs, const std::string& token = kToken,
                        std::vector<std::string> ignore = {"vendor", "docs/**"}) {
    auto p = st_->CreateProjectCore(ctx_, {.Key = key, .CloneURL = world->url, .Token = token, .Refs = refs,
                                           .Ignore = std::move(ignore)});
    EXPECT_TRUE(p.ok()) << p.error().Text();
    return p.ok() ? *p : MemoryProject{};
  }
  std::vector<agents::MemoryUnitCache> Caches() {
    auto rows = h_.Find<agents::MemoryUnitCache>("", {}, {.order = "ref ASC, id ASC"});
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<agents::MemoryUnitCache>{};
  }
  static int Count(const std::vector<std::string>& log, const std::string& part) {
    return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const std::string& l) {
      return l.find(part) != std::string::npos;
    }));
  }
  static std::vector<std::string> Prefixed(const std::string& key, const std::vector<std::string>& units) {
    std::vector<std::string> out;
    for (const auto& u : units) out.push_back(key + "/" + u);
    return out;
  }

  global::Installed<httpclient::AddressPolicyState> policy_ = httpclient::InstallAddressPolicy(L({"127.0.0.1"}));
};

TEST_P(MemoryCoverage, UnitsMatchGitAndUncoveredAreThoseNoArticleClaims) {
  Project("proj", L({"main", "refs/heads/main", " dev ", "", "v1"}));
  ASSERT_TRUE(st_->CreateArticleCore(ctx_, {.Slug = "proj-src", .Coverage = L({"proj/src/**"})}).ok());
  ASSERT_TRUE(st_->CreateArticleCore(ctx_, {.Slug = "proj-outer", .Coverage = L({"proj/outer/a", "dev/**"})}).ok());
  ASSERT_TRUE(st_->CreateArticleCore(ctx_, {.Slug = "elsewhere", .Coverage = L({"proj-old/**", "**/linkonly"})}).ok());
  auto r = st_->RunCoverageReport(ctx_, "", {}, false);
  ASSERT_TRUE(r.Errors.empty()) << r.Errors[0].Ref << ": " << r.Errors[0].Error;
  ASSERT_EQ(r.Projects.size(), 1u);
  const auto& g = r.Projects[0];
  EXPECT_EQ(g.RefsChecked, L({"main", "refs/heads/main", "dev", "v1"}));
  // dev/** counts: it belongs to an article that claims something under the key.
  EXPECT_EQ(g.Uncovered, L({"proj/dev/only", "proj/linkonly", "proj/outer/b"}));

  const std::vector<std::string> main_units = world->Units("refs/heads/main");
  EXPECT_EQ(main_units, L({"linkonly", "outer/a", "outer/b", "src/app", "src/app/ui", "src/lib"}))
      << "the fixture itself: the link-only directory counts, outer, mods, vendor and docs do not";
  std::map<std::string, agents::MemoryUnitCache> by_ref;
  for (const auto& c : Caches()) by_ref[c.Ref] = c;
  ASSERT_EQ(by_ref.size(), 4u) << "main and refs/heads/main are cached apart";
  EXPECT_EQ(by_ref["main"].Units, main_units);
  EXPECT_EQ(by_ref["refs/heads/main"].Units, main_units);
  EXPECT_EQ(by_ref["main"].Sha, world->LsRemote("refs/heads/main")) << "the branch wins over the tag main";
  EXPECT_NE(by_ref["main"].Sha, world->LsRemote("refs/tags/main"));
  EXPECT_EQ(by_ref["dev"].Units, world->Units("refs/heads/dev"));
  EXPECT_EQ(by_ref["v1"].Sha, world->LsRemote("refs/tags/v1")) << "an annotated tag by its tag object";
  EXPECT_NE(by_ref["v1"].Sha, world->LsRemote("refs/tags/v1^{}"));
  EXPECT_EQ(by_ref["v1"].Units, world->Units("refs/tags/v1"));

  const auto log = world->Log();
  EXPECT_EQ(Count(log, "auth=none") + Count(log, "auth=ok"), static_cast<int>(log.size())) << "no wrong credentials";
  EXPECT_EQ(Count(log, "POST /repo.git/git-upload-pack auth=ok"), 4) << "one fetch per ref";
  EXPECT_TRUE(fs::is_empty(clones_)) << "every walk removes its scratch directory";

  // A second report lists each ref once more and fetches nothing.
  world->ClearLog();
  auto again = st_->RunCoverageReport(ctx_, "proj", {}, false);
  EXPECT_EQ(again.Projects[0].Uncovered, g.Uncovered);
  const auto log2 = world->Log();
  EXPECT_EQ(Count(log2, "git-upload-pack auth=ok"), 4) << "only the listings";
  EXPECT_EQ(Count(log2, "POST "), 0);
  EXPECT_EQ(Count(log2, "GET /repo.git/info/refs?service=git-upload-pack auth=ok"), 4);
}

TEST_P(MemoryCoverage, AfterAPushTwoSimultaneousReportsFetchOnce) {
  // A branch of this test's own, so the other tests' refs stay as made.
  const std::string branch = std::string("pushed-") + (Pg() ? "pg" : "lite");
  const std::string env = "export GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@e GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@e "
                          "HOME=" + world->dir.Path() + "\ncd " + world->dir / "work" + "\n";
  Sh(env + "git push -q " + world->bare + " refs/heads/main:refs/heads/" + branch);
  Project("push", {branch});
  ASSERT_TRUE(st_->RunCoverageReport(ctx_, "push", {}, false).Errors.empty());
  Sh(env + "git checkout -q -b " + branch + "-work refs/heads/main && mkdir -p fresh/dir && echo n > fresh/dir/n.txt && "
     "git add -A && git commit -qm push && git push -q " + world->bare + " HEAD:refs/heads/" + branch +
     " && git checkout -q main");
  world->ClearLog();
  auto a = std::async(std::launch::async, [&] { return st_->RunCoverageReport(ctx_, "push", {}, false); });
  auto b = std::async(std::launch::async, [&] { return st_->RunCoverageReport(ctx_, "push", {}, false); });
  const auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra.Errors.empty() && rb.Errors.empty());
  EXPECT_EQ(ra.Projects[0].Uncovered, rb.Projects[0].Uncovered);
  EXPECT_EQ(*ra.Projects[0].Uncovered, Prefixed("push", world->Units("refs/heads/" + branch)));
  const auto& u = *ra.Projects[0].Uncovered;
  EXPECT_NE(std::find(u.begin(), u.end(), "push/fresh/dir"), u.end());
  EXPECT_EQ(Count(world->Log(), "POST /repo.git/git-upload-pack"), 1);
  auto caches = Caches();
  ASSERT_EQ(caches.size(), 1u) << "the old hash's row is replaced";
  EXPECT_EQ(caches[0].Sha, world->LsRemote("refs/heads/" + branch));
  EXPECT_EQ(caches[0].Units, world->Units("refs/heads/" + branch));
  EXPECT_TRUE(fs::is_empty(clones_));
}

TEST_P(MemoryCoverage, FailuresBecomeRowsAndCredentialsStayPrivate) {
  Project("wrong", L({"main"}), "not-the-token");
  Project("nosuch", L({"main", "no-such-ref"}));
  const auto r = st_->RunCoverageReport(ctx_, "", {}, false);
  ASSERT_EQ(r.Errors.size(), 2u);
  EXPECT_EQ(r.Errors[0].Key, "wrong");
  EXPECT_TRUE(r.Errors[0].Error.starts_with("ls-remote: ")) << r.Errors[0].Error;
  EXPECT_EQ(r.Errors[1].Error, "ls-remote: ref \"no-such-ref\" not found on " + world->url);
  ASSERT_EQ(r.Projects.size(), 2u);
  EXPECT_EQ(r.Projects[0].Uncovered, std::vector<std::string>{}) << "no units at all: an empty list";
  EXPECT_FALSE(r.Projects[0].RefsChecked);
  EXPECT_EQ(r.Projects[1].RefsChecked, L({"main"}));
  EXPECT_EQ(Count(world->Log(), "auth=bad"), 1) << "a refused token is offered once";

  st_->StoreCoverageResults(ctx_, r);
  auto stored = st_->CoverageResults(ctx_);
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0].ProjectKey, "nosuch");
  EXPECT_EQ((*stored)[0].Error, "nosuch/no-such-ref: ls-remote: ref \"no-such-ref\" not found on " + world->url);
  EXPECT_FALSE((*stored)[0].Uncovered);
  EXPECT_FALSE((*stored)[0].RefsChecked);
  EXPECT_TRUE((*stored)[1].Error.starts_with("wrong/main: ls-remote: "));

  // Under another master secret the token cannot be opened: the server sees no credentials.
  world->ClearLog();
  auto other = enc::GenerateEncryptionSecret();
  ASSERT_TRUE(other.ok());
  ASSERT_FALSE(enc::Init({.encryption_secret = *other}));
  const auto blind = st_->RunCoverageReport(ctx_, "nosuch", L({"main"}), false);
  ASSERT_EQ(blind.Errors.size(), 1u);
  EXPECT_TRUE(blind.Errors[0].Error.starts_with("ls-remote: "));
  const auto log = world->Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(Count(log, "auth=none"), static_cast<int>(log.size()));
  for (const auto& l : Lines()) EXPECT_EQ(l.find(kToken), std::string::npos) << l;
}

// A fetch broken off halfway fails its ref with a "clone: " row; the scratch
// repository it was writing into (seen by the server while it answered) is
// gone afterwards, nothing is cached, and the next report walks the ref.
TEST_P(MemoryCoverage, AFailedFetchRemovesItsScratchRepository) {
  Project("broken", L({"main"}));
  { std::ofstream(world->fail_fetch) << clones_.string(); }
  const auto failed = st_->RunCoverageReport(ctx_, "broken", {}, false);
  fs::remove(world->fail_fetch);
  ASSERT_EQ(failed.Errors.size(), 1u);
  EXPECT_TRUE(failed.Errors[0].Error.starts_with("clone: ")) << failed.Errors[0].Error;
  std::vector<std::string> seen;
  for (const auto& l : world->Log())
    if (l.starts_with("scratch=")) seen.push_back(l.substr(8));
  ASSERT_EQ(seen.size(), 1u) << "one fetch was broken off";
  EXPECT_TRUE(seen[0].starts_with("broken-") && seen[0].find(',') == std::string::npos) << seen[0];
  EXPECT_TRUE(fs::is_empty(clones_)) << "the failed walk's scratch repository is removed";
  EXPECT_TRUE(Caches().empty());

  const auto next = st_->RunCoverageReport(ctx_, "broken", {}, false);
  ASSERT_TRUE(next.Errors.empty()) << next.Errors[0].Error;
  EXPECT_EQ(next.Projects[0].RefsChecked, L({"main"}));
  EXPECT_EQ(Caches().size(), 1u);
  EXPECT_TRUE(fs::is_empty(clones_));
}

TEST_P(MemoryCoverage, CachedListsOnlyAndProjectsThatAreNotWalked) {
  Project("cached", L({"main"}));
  auto none = st_->RunCoverageReport(ctx_, "cached", {}, true);
  ASSERT_EQ(none.Projects.size(), 1u);
  EXPECT_EQ(none.Projects[0].RefsChecked, L({"main"}));
  EXPECT_EQ(none.Projects[0].Uncovered, std::vector<std::string>{});
  EXPECT_TRUE(world->Log().empty()) << "no network without refresh";
  ASSERT_TRUE(st_->RunCoverageReport(ctx_, "cached", {}, false).Errors.empty());
  world->ClearLog();
  auto from_cache = st_->RunCoverageReport(ctx_, "cached", {}, true);
  EXPECT_EQ(from_cache.Projects[0].Uncovered, Prefixed("cached", world->Units("refs/heads/main")));
  EXPECT_TRUE(world->Log().empty());

  auto doc = st_->CreateProjectCore(ctx_, {.Key = "doc", .CloneURL = world->url, .Refs = L({"main"}), .UnitMode = "doc-only"});
  ASSERT_TRUE(doc.ok());
  auto off = st_->CreateProjectCore(ctx_, {.Key = "off", .CloneURL = world->url, .Refs = L({"main"})});
  ASSERT_TRUE(off.ok());
  ASSERT_TRUE(st_->UpdateProjectCore(ctx_, {.ID = off->ID, .Enabled = false}).ok());
  for (const std::string& key : {"doc", "off", "absent"}) {
    auto r = st_->RunCoverageReport(ctx_, key, {}, false);
    EXPECT_TRUE(r.Projects.empty()) << key;
    EXPECT_TRUE(r.Errors.empty()) << key;
  }
  const json::Value j = rec::ToValue(st_->RunCoverageReport(ctx_, "absent", {}, false));
  EXPECT_EQ(j, (json::Value{{"errors", json::Value::array()}, {"projects", json::Value::array()}}));

  // Default ignore list: vendor and testdata names, .git always; docs now count.
  auto dflt = st_->CreateProjectCore(ctx_, {.Key = "dflt", .CloneURL = world->url, .Token = kToken, .Refs = L({"main"})});
  ASSERT_TRUE(dflt.ok());
  auto r = st_->RunCoverageReport(ctx_, "dflt", {}, false);
  ASSERT_TRUE(r.Errors.empty());
  const auto& u = *r.Projects[0].Uncovered;
  EXPECT_NE(std::find(u.begin(), u.end(), "dflt/docs"), u.end());
  EXPECT_NE(std::find(u.begin(), u.end(), "dflt/docs/guide"), u.end());
  EXPECT_EQ(std::find(u.begin(), u.end(), "dflt/src/vendor"), u.end());
}

TEST_P(MemoryCoverage, AddressesOutsideThePolicyAreNotReached) {
  policy_ = httpclient::InstallAddressPolicy(std::vector<std::string>{});
  Project("blocked", L({"main"}));
  auto r = st_->RunCoverageReport(ctx_, "blocked", {}, false);
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_EQ(r.Errors[0].Error, "ls-remote: address not allowed: 127.0.0.1");
  EXPECT_TRUE(world->Log().empty());
}

INSTANTIATE_TEST_SUITE_P(Dialects, MemoryCoverage, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
