// The read, write and edit tools through the run engine's call road, on a
// workspace and a second mounted root: windows and notes, batches, the
// read-before-write tracker, hunks and hints, and links that try to lead
// outside the roots.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "driver.hpp"

namespace {

using agentstest::Driver;
using agentstest::Mounted;
using agentstest::Shell;
using agentstest::ShQuote;
using namespace agents::tools;

class AgentFiles : public ::testing::Test {
 protected:
  AgentFiles() : rs_(std::make_shared<ReadStateTracker>()), drv_(New({.tracker = rs_}).first) {}
  ToolResult Call(const std::string& tool, const std::string& args) { return drv_.Call(tool, args, m_.req); }
  static std::string J(const std::string& s) { return json::Value(s).dump(); }

  std::shared_ptr<ReadStateTracker> rs_;
  Driver drv_;
  Mounted m_;
};

TEST_F(AgentFiles, ReadWindowsAndNotes) {
  m_.Put("abc.txt", "a\nb\nc\n");
  m_.Put("empty.txt", "");
  std::string many;
  for (int i = 1; i <= 20; ++i) many += "line" + std::to_string(i) + "\n";
  m_.Put("many.txt", many);
  m_.Put("PIC.PNG", std::string(2048, 'x'));
  struct Case {
    const char* name;
    std::string args;
    std::string want;
    bool is_error = false;
  };
  const std::vector<Case> cases = {
      {"whole file unchanged", R"({"path":"abc.txt"})", "a\nb\nc\n"},
      {"limit 2 cuts by lines", R"({"path":"abc.txt","limit":2})",
       "a\nb\n\n[more lines follow — re-read with offset 3 for the next window]"},
      {"limit 3 takes all lines, no note", R"({"path":"abc.txt","limit":3})", "a\nb\nc"},
      {"offset beyond the end", R"({"path":"abc.txt","offset":9})", "(empty file)"},
      {"empty file", R"({"path":"empty.txt"})", "(empty file)"},
      {"offset 0 is offset 1", R"({"path":"abc.txt","offset":0,"limit":1})",
       "a\n\n[more lines follow — re-read with offset 2 for the next window]"},
      {"numbered window", R"({"path":"many.txt","offset":10,"limit":2,"numbered":true})",
       "10:line10\n11:line11\n\n[more lines follow — re-read with offset 12 for the next window]"},
      {"negative offset", R"({"path":"abc.txt","offset":-1})", "read abc.txt: offset must be >= 0", true},
      {"image", R"({"path":"PIC.PNG"})",
       "(binary image \"PIC.PNG\" — image/png, 2.0 KB; not shown. Images cannot be read as text; attach the file to a "
       "message so a vision-capable model can see it.)"},
      {"nothing to read", R"({})", "read: path is required", true},
      {"both forms", R"({"path":"a","paths":["b"]})", "read: pass either path or paths, not both", true},
      {"paging a batch", R"({"paths":["abc.txt"],"limit":1})",
       "read: offset/limit page a single path — batch reads report each file in full", true},
      {"nine paths", R"({"paths":["1","2","3","4","5","6","7","8","9"]})", "read: at most 8 paths per batch (got 9)",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The offset rule is the tool's own: bypass the schema's minimum for it.
    auto r = std::string(c.name) == "negative offset" || std::string(c.name) == "offset 0 is offset 1" ||
                     std::string(c.name) == "nine paths"
                 ? NewReadTool(rs_)->Execute(context::Background(), [&] {
                     auto q = m_.req;
                     q.Args = c.args;
                     return q;
                   }())
                 : global::Result<ToolResult>(Call("read", c.args));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Text, c.want);
    EXPECT_EQ(r->IsError, c.is_error);
  }
  EXPECT_FALSE(rs_->Lookup("s1", ScopeKey(m_.ws_path(), "PIC.PNG")).second) << "an image records nothing";
  EXPECT_TRUE(rs_->Lookup("s1", ScopeKey(m_.ws_path(), "abc.txt")).second);
}

TEST_F(AgentFiles, BatchReadsEachDistinctPathOnce) {
  m_.Put("a.txt", "alpha\n");
  auto r = Call("read", R"({"paths":["a.txt","a.txt","missing.txt"]})");
  EXPECT_FALSE(r.IsError);
  EXPECT_TRUE(r.Text.starts_with("=== a.txt ===\nalpha\n\n=== missing.txt ===\nread missing.txt: ")) << r.Text;
  EXPECT_EQ(r.Text.find("=== a.txt ===", 1), std::string::npos);
  EXPECT_NE(r.Text.back(), '\n');
  EXPECT_TRUE(Call("read", R"({"paths":["x","y"]})").IsError) << "every path failed";
}

TEST_F(AgentFiles, SizeWindowsMatchSedAndHashesMatchSha256sum) {
  // 40,000 lines of varying length: about 1.4 MB, several windows.
  std::string big;
  for (int i = 1; i <= 40000; ++i) big += std::string(static_cast<std::size_t>(i % 61), 'a' + i % 26) + std::to_string(i) + "\n";
  const std::string file = m_.Put("big.txt", big);
  std::int64_t offset = 1;
  int windows = 0;
  while (true) {
    auto r = Call("read", global::Sprintf(R"({"path":"big.txt","offset":%d})", offset));
    ASSERT_FALSE(r.IsError) << r.Text;
    const std::size_t note = r.Text.find("\n\n[truncated at 262144 bytes — re-read with offset ");
    const std::string body = note == std::string::npos ? r.Text : r.Text.substr(0, note);
    ++windows;
    if (note == std::string::npos) {
      EXPECT_EQ(body, Shell(global::Sprintf("sed -n '%d,$p' %s", offset, ShQuote(file))));
      break;
    }
    const std::int64_t next = std::stoll(r.Text.substr(note + 52));
    ASSERT_GT(next, offset);
    EXPECT_LE(body.size(), 262144u);
    EXPECT_EQ(body + "\n", Shell(global::Sprintf("sed -n '%d,%dp' %s", offset, next - 1, ShQuote(file))));
    offset = next;
  }
  EXPECT_GE(windows, 5);

  // A line-limited window in the middle of a large file: the window was
  // also cut by size, and that note wins.
  auto w = Call("read", R"({"path":"big.txt","offset":12345,"limit":77})");
  std::string sed = Shell("sed -n '12345,12421p' " + ShQuote(file));
  sed.pop_back();  // the window's last line has no newline
  EXPECT_EQ(w.Text, sed + "\n\n[truncated at 262144 bytes — re-read with offset 12422 for the next window]");

  // Exactly one window's worth, and one byte more in short lines.
  std::string exact(262144, 'x');
  for (std::size_t i = 99; i < exact.size(); i += 100) exact[i] = '\n';
  m_.Put("exact.txt", exact);
  EXPECT_EQ(Call("read", R"({"path":"exact.txt"})").Text, exact);
  m_.Put("over.txt", exact + "y");
  auto over = Call("read", R"({"path":"over.txt"})");
  EXPECT_EQ(over.Text, exact.substr(0, exact.rfind('\n')) + "\n\n[truncated at 262144 bytes — re-read with offset 2622 for the next window]");
  // A single line beyond the window: its first 262,144 bytes, next offset start + 1.
  m_.Put("wide.txt", std::string(300000, 'w') + "\nnext\n");
  auto wide = Call("read", R"({"path":"wide.txt"})");
  EXPECT_EQ(wide.Text, std::string(262144, 'w') + "\n\n[truncated at 262144 bytes — re-read with offset 2 for the next window]");

  // A window cut inside a line ends on a character boundary: 262,144 bytes
  // would split the "é" that starts at byte 262,143.
  m_.Put("accents.txt", "a" + [] {
    std::string e;
    for (int i = 0; i < 140000; ++i) e += "é";
    return e;
  }() + "\n");
  auto cut = Call("read", R"({"path":"accents.txt"})");
  const std::string cut_body = cut.Text.substr(0, cut.Text.find("\n\n[truncated"));
  EXPECT_EQ(cut_body.size(), 262143u);
  EXPECT_EQ(cut_body.back(), '\xa9') << "the last character is whole";

  // The tracker's hash covers the first 5 MiB, as head -c 5242880 | sha256sum does.
  std::string huge(6 * 1024 * 1024, 'h');
  for (std::size_t i = 0; i < huge.size(); i += 4097) huge[i] = static_cast<char>('a' + (i / 4097) % 26);
  const std::string huge_path = m_.Put("huge.bin", huge);
  ASSERT_FALSE(Call("read", R"({"path":"huge.bin","limit":1})").IsError);
  auto st = rs_->Lookup("s1", ScopeKey(m_.ws_path(), "huge.bin"));
  ASSERT_TRUE(st.second);
  EXPECT_EQ(st.first.Hash, Shell("head -c 5242880 " + ShQuote(huge_path) + " | sha256sum").substr(0, 64));
  EXPECT_EQ(st.first.Size, static_cast<std::int64_t>(huge.size()));
  // A change after the first 5 MiB that keeps size and time goes unnoticed.
  struct stat before{};
  ASSERT_EQ(::stat(huge_path.c_str(), &before), 0);
  {
    std::fstream f(huge_path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(huge.size() - 10));
    f.write("CHANGED!!!", 10);
  }
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, huge_path.c_str(), times, 0), 0);
  EXPECT_FALSE(Call("write", R"({"path":"huge.bin","content":"x"})").IsError);
}

TEST_F(AgentFiles, WritesNeedTheCurrentContentToHaveBeenSeen) {
  auto made = Call("write", R"({"path":"x/y/z.txt","content":"é"})");
  EXPECT_FALSE(made.IsError) << made.Text;
  EXPECT_EQ(made.Text, "wrote x/y/z.txt (2 bytes)");
  EXPECT_EQ(m_.Slurp("x/y/z.txt"), "é");
  EXPECT_FALSE(Call("write", R"({"path":"x/y/z.txt","content":"again"})").IsError) << "own write counts as seen";

  m_.Put("old.txt", "original\n");
  auto refused = Call("write", R"({"path":"old.txt","content":"new"})");
  EXPECT_TRUE(refused.IsError);
  EXPECT_EQ(refused.Text,
            "old.txt exists but was never read in this session — read it with the read tool, then retry");
  EXPECT_EQ(m_.Slurp("old.txt"), "original\n");
  ASSERT_FALSE(Call("read", R"({"path":"old.txt"})").IsError);
  EXPECT_FALSE(Call("write", R"({"path":"old.txt","content":"new"})").IsError);

  // Another session must read it first.
  auto other = m_.req;
  other.SessionID = "s2";
  EXPECT_TRUE(drv_.Call("write", R"({"path":"old.txt","content":"b"})", other).IsError);

  // Only the time moved: passes, and the entry is refreshed.
  const std::string path = m_.ws_path() + "/old.txt";
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0);
  const struct timespec later[2] = {{.tv_sec = 2000000000, .tv_nsec = 0}, {.tv_sec = 2000000000, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
  EXPECT_FALSE(Call("write", R"({"path":"old.txt","content":"new"})").IsError);

  // Same size, same time, other content.
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  { std::ofstream(path, std::ios::binary) << "NEW"; }
  const struct timespec same[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), same, 0), 0);
  EXPECT_EQ(Call("write", R"({"path":"old.txt","content":"z"})").Text,
            "old.txt changed since it was last read — re-read it before writing");
  // Size moved and content changed.
  { std::ofstream(path, std::ios::binary) << "longer now"; }
  EXPECT_EQ(Call("write", R"({"path":"old.txt","content":"z"})").Text,
            "old.txt changed since it was last read (size/mtime moved) — re-read it before writing");

  // An existing image cannot be overwritten: reading it records nothing.
  m_.Put("p.png", "img");
  ASSERT_FALSE(Call("read", R"({"path":"p.png"})").IsError);
  EXPECT_TRUE(Call("write", R"({"path":"p.png","content":"x"})").IsError);

  // The same file through the workspace's absolute path shares the entry.
  const std::string abs = m_.ws_path() + "/x/y/z.txt";
  EXPECT_FALSE(Call("write", "{\"path\":" + J(abs) + ",\"content\":\"via root\"}").IsError);
  // And the second root works by absolute path.
  auto second = Call("write", "{\"path\":" + J(m_.root2_path() + "/doc.md") + ",\"content\":\"hi\"}");
  EXPECT_FALSE(second.IsError) << second.Text;
  auto back = Call("read", "{\"path\":" + J(m_.root2_path() + "/doc.md") + "}");
  EXPECT_EQ(back.Text, "hi");

  // The user refusing an "ask" call means nothing is written.
  drv_.approve = false;
  EXPECT_TRUE(Call("write", R"({"path":"refused.txt","content":"x"})").IsError);
  EXPECT_FALSE(std::filesystem::exists(m_.ws_path() + "/refused.txt"));
}

TEST_F(AgentFiles, LinksLeadingOutsideAreRefusedByTheKernel) {
  const std::string ws = m_.ws_path();
  std::filesystem::create_symlink("/etc/hostname", ws + "/etc-link");
  std::filesystem::create_symlink("/etc", ws + "/etc-dir");
  std::filesystem::create_symlink(ws + "/inside.txt", ws + "/abs-link");
  std::filesystem::create_symlink("hop2", ws + "/hop1");
  std::filesystem::create_symlink("../outside.txt", ws + "/hop2");
  std::filesystem::create_symlink("inside.txt", ws + "/rel-link");
  m_.Put("inside.txt", "in\n");
  { std::ofstream(m_.base() + "/outside.txt") << "secret\n"; }
  for (const std::string p : {"etc-link", "etc-dir/hostname", "abs-link", "hop1"}) {
    SCOPED_TRACE(p);
    auto r = Call("read", "{\"path\":" + J(p) + "}");
    EXPECT_TRUE(r.IsError);
    EXPECT_TRUE(r.Text.starts_with("read " + p + ": ")) << r.Text;
    EXPECT_EQ(r.Text.find("secret"), std::string::npos);
    auto w = Call("write", "{\"path\":" + J(p) + ",\"content\":\"pwned\"}");
    EXPECT_TRUE(w.IsError) << w.Text;
  }
  EXPECT_EQ(agentstest::Shell("cat " + ShQuote(m_.base() + "/outside.txt")), "secret\n");
  EXPECT_FALSE(std::filesystem::exists("/etc/hostname") &&
               agentstest::Shell("cat /etc/hostname") == "pwned");
  // A link that stays inside is followed.
  EXPECT_EQ(Call("read", R"({"path":"rel-link"})").Text, "in\n");
}

TEST_F(AgentFiles, EditAppliesHunksAtomically) {
  struct Case {
    const char* name;
    std::string file;
    std::string args;  // without the path
    std::string want_text;
    std::string want_file;  // empty: unchanged
    bool is_error = false;
  };
  const std::vector<Case> cases = {
      {"one exact match", "a\nfoo\nb\n", R"("old":"foo","new":"bar")", "edited f.txt (1 replacement(s))",
       "a\nbar\nb\n"},
      {"three matches refused", "x x x", R"("old":"x","new":"y")",
       "edit f.txt: hunk 1: old text matches 3 times; include more surrounding context or set replaceAll", "", true},
      {"three matches replaced", "x x x", R"("old":"x","new":"y","replaceAll":true)",
       "edited f.txt (3 replacement(s))", "y y y"},
      {"indentation 2 against 4, new indented 2", "def f():\n    a = 1\n    b = 2\n",
       R"("old":"  a = 1\n  b = 2","new":"  a = 10\n  b = 20")",
       "edited f.txt (1 replacement(s))\n[matched with indentation normalization at line 2]",
       "def f():\n    a = 10\n    b = 20\n"},
      {"new indented like the file stays", "def f():\n    a = 1\n    b = 1\n",
       R"("old":"  a = 1\n  b = 1","new":"    a = 2\n    b = 2")",
       "edited f.txt (1 replacement(s))\n[matched with indentation normalization at line 2]",
       "def f():\n    a = 2\n    b = 2\n"},
      {"tab file, four-space old and new", "x\n\tcall()\n", R"~("old":"    call()","new":"    call(1)\n      more()")~",
       "edited f.txt (1 replacement(s))\n[matched with indentation normalization at line 2]",
       "x\n call(1)\n   more()\n"},
      {"blank lines of new come out empty", "  a1x\n  b2x\n", R"("old":"a1x\nb2x","new":"a2\n   \nz")",
       "edited f.txt (1 replacement(s))\n[matched with indentation normalization at line 1]", "  a2\n\n  z\n"},
      {"several normalised matches", "  q1\n  w\n    q1\n", R"("old":"q1  ","new":"r","replaceAll":true)",
       "edited f.txt (2 replacement(s))\n[2 replacements matched with indentation normalization, first at line 1]",
       "  r\n  w\n  r\n"},
      {"several normalised matches without replaceAll", "  q1\n    q1\n", R"("old":"q1  ","new":"r")",
       "edit f.txt: hunk 1: old text matches 2 times after ignoring indentation; include more surrounding context or "
       "set replaceAll",
       "", true},
      {"second hunk fails, nothing written", "one\ntwo\n",
       R"("edits":[{"old":"one","new":"1"},{"old":"zzz","new":"2"}])",
       "edit f.txt: hunk 2: old text not found. ", "", true},
      {"first hunk fails", "one\n", R"("edits":[{"old":"nope","new":"1"},{"old":"one","new":"2"}])",
       "edit f.txt: hunk 1: old text not found. ", "", true},
      {"hunks in order", "a\n", R"("edits":[{"old":"a","new":"bb"},{"old":"bb","new":"ccc"}])",
       "edited f.txt (2 replacement(s) across 2 hunks)", "ccc\n"},
      {"hint names the closest line", "func computeTotal(items []Item) int {\n",
       R"("old":"func computeTotals(items []Item) int {","new":"x")",
       "edit f.txt: hunk 1: old text not found. Closest lines: L1 (66%): func computeTotal(items []Item) int {", "",
       true},
      {"both forms", "a", R"("old":"a","new":"b","edits":[{"old":"a","new":"c"}])",
       "edit: use either old/new or edits, not both", "", true},
      {"empty old", "a", R"("old":"","new":"b")", "edit: hunk 1: old must not be empty", "", true},
      {"identical", "a", R"("old":"a","new":"a")", "edit: hunk 1: old and new are identical", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_.Put("f.txt", c.file);
    ASSERT_FALSE(Call("read", R"({"path":"f.txt"})").IsError);
    auto r = Call("edit", "{\"path\":\"f.txt\"," + c.args + "}");
    EXPECT_EQ(r.Text, c.want_text);
    EXPECT_EQ(r.IsError, c.is_error);
    EXPECT_EQ(m_.Slurp("f.txt"), c.want_file.empty() ? c.file : c.want_file);
  }
  // The session may edit again after its own edit.
  m_.Put("f.txt", "k1\n");
  ASSERT_FALSE(Call("read", R"({"path":"f.txt"})").IsError);
  EXPECT_FALSE(Call("edit", R"({"path":"f.txt","old":"k1","new":"k2"})").IsError);
  EXPECT_FALSE(Call("edit", R"({"path":"f.txt","old":"k2","new":"k3"})").IsError);
  // Unread and missing files.
  m_.Put("unread.txt", "u");
  EXPECT_EQ(Call("edit", R"({"path":"unread.txt","old":"u","new":"v"})").Text,
            "unread.txt exists but was never read in this session — read it with the read tool, then retry");
  EXPECT_TRUE(Call("edit", R"({"path":"missing.txt","old":"u","new":"v"})").IsError);
  EXPECT_FALSE(std::filesystem::exists(m_.ws_path() + "/missing.txt"));
  // The 8 MiB cap: exactly 8 MiB is edited, one byte more is not.
  std::string cap(8 * 1024 * 1024, 'z');
  cap.replace(0, 5, "HEAD\n");
  m_.Put("cap.txt", cap);
  ASSERT_FALSE(Call("read", R"({"path":"cap.txt","limit":1})").IsError);
  EXPECT_EQ(Call("edit", R"({"path":"cap.txt","old":"HEAD","new":"TOP!"})").Text, "edited cap.txt (1 replacement(s))");
  m_.Put("cap.txt", cap + "z");
  ASSERT_FALSE(Call("read", R"({"path":"cap.txt","limit":1})").IsError);
  EXPECT_EQ(Call("edit", R"({"path":"cap.txt","old":"HEAD","new":"TOP!"})").Text,
            "edit cap.txt: file too large for edit (cap 8 MiB) — use shell + sed");
}

TEST(AgentEditHunks, HintsAndShifts) {
  EXPECT_EQ(NormEditLine(" \t x  y \t\r\r"), "x  y");
  EXPECT_EQ(ShiftLeadingWS("\tx", 2), "  \tx");
  EXPECT_EQ(ShiftLeadingWS("    x", -3), " x");
  EXPECT_EQ(ShiftLeadingWS("  x", -5), "x");
  EXPECT_EQ(ShiftLeadingWS("  x", 0), "  x");
  // Nothing longer than 5 bytes in old: no hint at all.
  auto miss = ApplyEditHunk("alpha beta gamma\n", "abc", "x", false);
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(miss.error().Text(), "old text not found. ");
  // A long hint line is cut at 80 bytes.
  const std::string long_line = "shared words here " + std::string(100, 'q');
  const std::vector<std::string_view> lines = {long_line};
  EXPECT_EQ(NearestEditHint(lines, "shared words here " + std::string(100, 'q') + " extra"),
            "Closest lines: L1 (80%): " + long_line.substr(0, 80) + "…");
  // At most three hits, best first.
  const std::vector<std::string_view> many = {"one two three four", "one two three", "one two three four five",
                                              "unrelated text here", "one two three four"};
  const std::string hint = NearestEditHint(many, "one two three four five");
  EXPECT_TRUE(hint.starts_with("Closest lines: L3 (100%): one two three four five · ")) << hint;
  EXPECT_EQ(std::count(hint.begin(), hint.end(), 'L'), 3);
}

}  // namespace
