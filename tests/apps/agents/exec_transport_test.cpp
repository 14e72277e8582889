// The plain-shell transport: its quoting and parsers on fixed outputs, and
// every operation against a real OpenSSH server on loopback, with and
// without ripgrep on the login's PATH.

#include "apps/agents/remote/exec_transport.hpp"

#include <gtest/gtest.h>

#include "apps/agents/remote/manager.hpp"
#include "apps/agents/sshd.hpp"
#include "global/format.hpp"
#include "support/wait_until.hpp"

namespace agents::remote {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

TEST(ShellQuoting, EveryValueBecomesOneWord) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"it's", "'it'\\''s'"}, {"", "''"}, {"a b", "'a b'"}, {"$(id)", "'$(id)'"}, {"''", "''\\'''\\'''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ShellQuote(c.in), c.want);
    auto r = testsupport::RunProcess({"/bin/sh", "-c", "printf '%s' " + ShellQuote(c.in)});
    EXPECT_EQ(r.out, c.in);
  }
}

TEST(ExecParsers, GrepLinesNeedAPathAndALineNumber) {
  const std::string out =
      "a.txt:3:hello: world\n"
      "b:c.txt:4:colon in the name\n"
      "single:colon\n"
      "\n"
      "d.txt:x:not a number\n"
      "e.txt:10:\n"
      "f.txt:11:last\n";
  const std::vector<GrepMatch> want = {{"a.txt", 3, "hello: world"}, {"e.txt", 10, ""}, {"f.txt", 11, "last"}};
  EXPECT_EQ(ParseGrepOutput(out, 1000), want);
  EXPECT_EQ(ParseGrepOutput(out, 2), std::vector<GrepMatch>(want.begin(), want.begin() + 2));
}

TEST(ExecParsers, SnapshotRecordsHashStampOrStayEmpty) {
  const std::string hex(64, 'a');
  const std::string out = "f\0"s "10\0" "1700000000.5\0" "/r/a\0"s     // hashed below
                          "f\0"s "6291456\0" "1700000001.25\0" "/r/big\0"s  // stamped
                          "f\0"s "4718592\0" "1700000002.0\0" "/r/mid\0"s   // no hash record
                          "f\0"s "7\0" "1700000003.0\0" "/r/unreadable\0"s
                          "f\0"s "7\0" "bad\0" "\0"s                        // no path: ignored
                          "h\0"s + hex + "\0/r/a\0"s + "h\0"s "\0/r/unreadable\0"s + "h\0"s "ffff\0/r/big\0"s +
                          "junk\0"s "f\0"s "1\0";  // a short record ends the walk
  FileStates got = ParseSnapshotRecords(out);
  FileStates want;
  want["/r/a"] = {true, 10, 1700000000, hex};
  want["/r/big"] = {true, 6291456, 1700000001, "s:6291456:1700000001250000000"};
  want["/r/mid"] = {true, 4718592, 1700000002, ""};
  want["/r/unreadable"] = {true, 7, 1700000003, "s:7:1700000003000000000"};
  EXPECT_EQ(got, want);
}

TEST(ExecParsers, ListRecordsStopAtAnEmptyName) {
  const std::string out = "d\0"s "4096\0" "sub\0"s "l\0"s "7\0" "link\0"s "f\0"s "x\0" "file\0"s "f\0"s "1\0" "\0"s
                          "f\0"s "2\0" "after\0"s;
  const std::vector<FileInfo> want = {{"sub", "/w/sub", true, false, 4096, 0},
                                      {"link", "/w/link", false, true, 7, 0},
                                      {"file", "/w/file", false, false, 0, 0}};
  EXPECT_EQ(ParseListRecords(out, "/w"), want);
}

TEST(ExecParsers, PathsTimesAndTails) {
  const std::pair<std::string, std::string> clean[] = {
      {"/a//b/./c/..", "/a/b"}, {"a/../..", ".."}, {"", "."}, {"/..", "/"}, {"./x/", "x"}};
  for (const auto& [in, want] : clean) EXPECT_EQ(CleanPath(in), want) << in;
  EXPECT_EQ(ParseFindTime(" 1700000000.25 "), std::make_pair(std::int64_t{1700000000}, std::int64_t{250000000}));
  EXPECT_EQ(ParseFindTime("nope"), std::make_pair(std::int64_t{0}, std::int64_t{0}));
  // Exact to the nanosecond, where a double would round.
  EXPECT_EQ(ParseFindTime("1797749425.4323355230"), std::make_pair(std::int64_t{1797749425}, std::int64_t{432335523}));
  EXPECT_EQ(ParseFindTime("12"), std::make_pair(std::int64_t{12}, std::int64_t{0}));
  EXPECT_EQ(ParseFindTime("1.5e3"), std::make_pair(std::int64_t{1500}, std::int64_t{0}));
  EXPECT_EQ(Tail("  first\nsecond line \n\n"), "second line");
  EXPECT_EQ(Tail("only"), "only");
}

// A connection of the manager to the loopback sshd, and a work directory
// in the login's home.
class ExecTransportTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::string why;
    sshd_ = testsupport::Sshd::Start(&why, /*hide_tools=*/GetParam());
    if (!sshd_) GTEST_SKIP() << "no loopback sshd: " << why;
    mgr_ = std::make_unique<Manager>(
        [this](const context::Context&, std::uint64_t, const std::string&) -> global::Result<MachineConfig> {
          return MachineConfig{.Host = "127.0.0.1",
                               .Port = sshd_->Port(),
                               .User = sshd_->Login(),
                               .PrivateKey = sshd_->ClientKey(),
                               .KnownFingerprint = sshd_->HostFingerprint()};
        },
        clk::Real());
    conn_ = mgr_->ConnFor(1, "m");
    conn_->Kick();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return conn_->Snapshot().Online; })) << conn_->Snapshot().LastError;
    t_ = std::make_shared<ExecTransport>(conn_);
    dir_ = sshd_->Home() + "/exec-test-" + std::to_string(getpid());
    ASSERT_EQ(t_->Exec("", "", {"rm", "-rf", dir_}, {}, 10).ExitCode, 0);
    ASSERT_EQ(t_->Exec("", "", {"mkdir", "-p", dir_}, {}, 10).ExitCode, 0);
  }
  void TearDown() override {
    if (t_) t_->Exec("", "", {"rm", "-rf", dir_}, {}, 10);
    t_.reset();
    conn_.reset();
    mgr_.reset();
  }
  // Runs a line as the login on this machine (fixtures beside the transport).
  void Peer(const std::string& line) { ASSERT_EQ(sshd_->AsLogin(line).status, 0) << line; }

  std::unique_ptr<testsupport::Sshd> sshd_;
  std::unique_ptr<Manager> mgr_;
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<ExecTransport> t_;
  std::string dir_;
};

TEST_P(ExecTransportTest, FilesRoundTripThroughQuotedPaths) {
  const std::string p = dir_ + "/it's a file";
  std::string content = "line one\n";
  for (int i = 0; i < 256; ++i) content.push_back(static_cast<char>(i));
  ASSERT_FALSE(t_->WriteFile(p, content, 0640));
  auto got = t_->ReadFile(p);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, content);
  auto st = t_->Stat(p);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(st->Name, "it's a file");
  EXPECT_EQ(st->Path, p);
  EXPECT_EQ(st->Size, static_cast<std::int64_t>(content.size()));
  EXPECT_FALSE(st->IsDir);
  EXPECT_GT(st->MtimeUnix, 1'600'000'000);
  EXPECT_EQ(sshd_->AsLogin("stat -c %a " + ShellQuote(p)).out, "640");
  // Parents are made; a second write replaces the content.
  ASSERT_FALSE(t_->WriteFile(dir_ + "/new/deeper/f.txt", "x", 0644));
  ASSERT_FALSE(t_->WriteFile(dir_ + "/new/deeper/f.txt", "second", 0644));
  EXPECT_EQ(*t_->ReadFile(dir_ + "/new/deeper/f.txt"), "second");
}

TEST_P(ExecTransportTest, ReadFileEdges) {
  Peer("cd " + ShellQuote(dir_) + " && head -c 8388608 /dev/urandom > cap && head -c 8388609 /dev/zero > over && mkdir d");
  auto at_cap = t_->ReadFile(dir_ + "/cap");
  ASSERT_TRUE(at_cap.ok()) << at_cap.error().Text();
  EXPECT_EQ(at_cap->size(), 8388608u);
  EXPECT_EQ(global::Sprintf("%x", at_cap->substr(0, 16)),
            sshd_->AsLogin("head -c 16 " + ShellQuote(dir_ + "/cap") + " | od -An -tx1 | tr -d ' \\n'").out);
  struct Case {
    std::string path, want;
    bool not_exist;
  };
  const Case cases[] = {
      {dir_ + "/over", "read " + dir_ + "/over: file exceeds read cap (8388609 bytes)", false},
      {dir_ + "/d", "read " + dir_ + "/d: not a regular file", false},
      {dir_ + "/missing", "file does not exist: " + dir_ + "/missing", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = t_->ReadFile(c.path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_EQ(r.error().Is(ErrNotExist), c.not_exist);
  }
}

TEST_P(ExecTransportTest, StatAndListDirShowLinksAsLinks) {
  Peer("cd " + ShellQuote(dir_) + " && mkdir sub && printf 12345 > sub/f && ln -s sub dl && ln -s nowhere dangling");
  struct Case {
    std::string name;
    bool ok, is_dir, is_link;
  };
  const Case cases[] = {{"sub", true, true, false}, {"dl", true, false, true}, {"sub/f", true, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = t_->Stat(dir_ + "/" + c.name);
    ASSERT_TRUE(st.ok()) << st.error().Text();
    EXPECT_EQ(st->IsDir, c.is_dir);
    EXPECT_EQ(st->IsSymlink, c.is_link);
  }
  EXPECT_EQ(t_->Stat(dir_ + "/sub/f")->Size, 5);
  auto dangling = t_->Stat(dir_ + "/dangling");
  ASSERT_FALSE(dangling.ok());
  EXPECT_EQ(dangling.error().Text().rfind("stat " + dir_ + "/dangling: ", 0), 0u) << dangling.error().Text();
  EXPECT_FALSE(dangling.error().Is(ErrNotExist));
  auto missing = t_->Stat(dir_ + "/missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrNotExist));
  EXPECT_EQ(missing.error().Text(), "file does not exist: " + dir_ + "/missing");

  auto list = t_->ListDir(dir_ + "//./");
  ASSERT_TRUE(list.ok()) << list.error().Text();
  std::map<std::string, FileInfo> byname;
  for (const FileInfo& f : *list) byname[f.Name] = f;
  ASSERT_EQ(byname.size(), 3u);
  EXPECT_TRUE(byname["sub"].IsDir);
  EXPECT_EQ(byname["sub"].Path, dir_ + "/sub");
  EXPECT_TRUE(byname["dl"].IsSymlink);
  EXPECT_FALSE(byname["dl"].IsDir);
  EXPECT_TRUE(byname["dangling"].IsSymlink);
  auto none = t_->ListDir(dir_ + "/missing");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(ErrNotExist));
}

TEST_P(ExecTransportTest, GlobMatchesOneLevel) {
  Peer("cd " + ShellQuote(dir_) + " && touch a.txt b.txt c.md && mkdir x.txt.d && touch x.txt.d/deep.txt");
  auto g = t_->Glob(dir_ + "/*.txt");
  ASSERT_TRUE(g.ok()) << g.error().Text();
  std::vector<std::string> got = *g;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{dir_ + "/a.txt", dir_ + "/b.txt"}));
  auto missing = t_->Glob(dir_ + "/nope/*.txt");
  ASSERT_TRUE(missing.ok()) << missing.error().Text();
  EXPECT_TRUE(missing->empty());
  auto empty = t_->Glob("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(), "empty glob pattern");
}

TEST_P(ExecTransportTest, GrepWithOrWithoutRipgrep) {
  Peer("cd " + ShellQuote(dir_) + " && printf 'alpha\\nBeta\\nalphabet\\n' > one.txt && mkdir s && "
       "printf 'x alpha\\n' > s/two.txt && printf 'none\\n' > three.txt");
  auto [version, rg] = conn_->RipgrepVersion();
  EXPECT_EQ(rg, !GetParam()) << version;
  auto m = t_->Grep("alpha", {dir_}, {});
  ASSERT_TRUE(m.ok()) << m.error().Text();
  std::vector<GrepMatch> got = *m;
  std::sort(got.begin(), got.end(), [](const GrepMatch& a, const GrepMatch& b) {
    return std::tie(a.Path, a.Line) < std::tie(b.Path, b.Line);
  });
  const std::vector<GrepMatch> want = {
      {dir_ + "/one.txt", 1, "alpha"}, {dir_ + "/one.txt", 3, "alphabet"}, {dir_ + "/s/two.txt", 1, "x alpha"}};
  EXPECT_EQ(got, want);
  auto ci = t_->Grep("beta", {dir_ + "/one.txt", dir_ + "/three.txt"}, {.IgnoreCase = true});
  ASSERT_TRUE(ci.ok()) << ci.error().Text();
  ASSERT_EQ(ci->size(), 1u);
  EXPECT_EQ((*ci)[0].Text, "Beta");
  auto bounded = t_->Grep("a", {dir_ + "/one.txt"}, {.MaxMatches = 1});
  ASSERT_TRUE(bounded.ok());
  EXPECT_EQ(bounded->size(), 1u);
  auto nothing = t_->Grep("zzz", {dir_}, {});
  ASSERT_TRUE(nothing.ok()) << nothing.error().Text();
  EXPECT_TRUE(nothing->empty());
  EXPECT_EQ(t_->Grep("", {}, {}).error().Text(), "empty grep pattern");
}

TEST_P(ExecTransportTest, ExecPassesArgumentsUnexpanded) {
  const std::vector<std::string> args = {"a b", "it's", "$(id)", "\"dq\"", "*", "`id`"};
  std::vector<std::string> argv = {"printf", "[%s]\\n"};
  argv.insert(argv.end(), args.begin(), args.end());
  ExecResult r = t_->Exec("s1", dir_, argv, {"GREETING=hello world", "Q=it's"}, 10);
  ASSERT_FALSE(r.Err) << r.Err.Text();
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Output, "[a b]\n[it's]\n[$(id)]\n[\"dq\"]\n[*]\n[`id`]\n");
  r = t_->Exec("s1", dir_, {"sh", "-c", "pwd; printf '%s|%s' \"$GREETING\" \"$Q\"; echo oops >&2; exit 7"},
               {"GREETING=hello world", "Q=it's"}, 10);
  EXPECT_FALSE(r.Err) << r.Err.Text();
  EXPECT_EQ(r.ExitCode, 7);
  EXPECT_EQ(r.Output, dir_ + "\nhello world|it'soops\n");
}

TEST_P(ExecTransportTest, ExecReservedExitCodes) {
  ExecResult r = t_->Exec("s", "", {"sleep", "10"}, {}, 2);
  EXPECT_EQ(r.ExitCode, 124);
  EXPECT_EQ(r.Err.Text(), "command timed out after 2s");
  r = t_->Exec("s", dir_ + "/missing", {"true"}, {}, 5);
  EXPECT_EQ(r.ExitCode, 66);
  EXPECT_TRUE(r.Err.Is(ErrNotExist));
  EXPECT_EQ(r.Err.Text(), "file does not exist: " + dir_ + "/missing");
  r = t_->Exec("s", "", {}, {}, 5);
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Err.Text(), "empty argv");
}

TEST_P(ExecTransportTest, SnapshotHashesSmallFilesAndStampsLargeOnes) {
  Peer("cd " + ShellQuote(dir_) + " && mkdir r && head -c 1024 /dev/urandom > r/small && "
       "head -c 6291456 /dev/zero > r/six && head -c 4718592 /dev/zero > r/between && mkdir r/sub && "
       "printf hi > \"r/sub/it's\"");
  const std::string root = dir_ + "/r";
  auto snap = t_->Snapshot({root, dir_ + "/no-such-root"}, false);
  ASSERT_TRUE(snap.ok()) << snap.error().Text();
  ASSERT_EQ(snap->size(), 4u);
  for (const std::string name : {"small", "sub/it's"}) {
    SCOPED_TRACE(name);
    const std::string p = root + "/" + name;
    EXPECT_EQ((*snap)[p].Sha256, sshd_->AsLogin("sha256sum " + ShellQuote(p) + " | cut -d' ' -f1").out);
  }
  const std::string six = root + "/six";
  const std::string ns = sshd_->AsLogin("stat -c %.9Y " + ShellQuote(six) + " | tr -d .").out;
  EXPECT_EQ((*snap)[six].Sha256, "s:6291456:" + std::to_string(std::stoll(ns)));
  EXPECT_EQ((*snap)[six].Size, 6291456);
  EXPECT_EQ((*snap)[root + "/between"].Sha256, "");
  EXPECT_TRUE((*snap)[root + "/small"].Exists);
  auto none = t_->Snapshot({}, true);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_P(ExecTransportTest, OfflineConnectionFailsAtOnce) {
  auto idle = mgr_->ConnFor(1, "never-dialled");
  ExecTransport t(idle);
  auto r = t.Stat(".");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrOffline));
  EXPECT_TRUE(t.Exec("", "", {"true"}, {}, 1).Err.Is(ErrOffline));
}

INSTANTIATE_TEST_SUITE_P(Ripgrep, ExecTransportTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithoutRipgrep" : "WithRipgrep"; });

}  // namespace
}  // namespace agents::remote
