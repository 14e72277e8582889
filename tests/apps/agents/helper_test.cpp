// The agent-helper: its frames against python3's struct, json and base64,
// the path scope and environment rules in the process, and the static
// program driven over pipes by a python3 script.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/agents/remote/helper/server.hpp"
#include "apps/agents/remote/helper/wire.hpp"
#include "support/run_process.hpp"

namespace helper = agents::remote::helper;
namespace fs = std::filesystem;

namespace {

const std::string kFrames = TERMINAL_SOURCE_DIR "/tests/apps/agents/helper_frames.py";
const std::string kDriver = TERMINAL_SOURCE_DIR "/tests/apps/agents/helper_driver.py";

// Reads from a string and counts what was taken.
class StringReader : public helper::ByteReader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  global::Result<std::size_t> Read(char* buf, std::size_t n) override {
    const std::size_t take = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, take, buf);
    pos_ += take;
    return take;
  }
  std::size_t consumed() const { return pos_; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

class StringWriter : public helper::ByteWriter {
 public:
  global::Error Write(std::string_view data) override {
    ++writes;
    out.append(data);
    return {};
  }
  std::string out;
  int writes = 0;
};

std::string PythonFrames(const std::vector<std::string>& args, const std::string& input = "") {
  std::vector<std::string> argv = {"/usr/bin/python3", kFrames};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testsupport::RunProcess(argv, input);
  EXPECT_EQ(r.status, 0) << r.out;
  return r.out;
}

// Decodes `body` as record T and writes it again.
template <class T>
std::string Reencode(const std::string& body) {
  T v;
  if (auto err = rec::FromJSON(body, v); err) return "decode error: " + err.Text();
  return rec::ToJSON(v);
}

// Reads `body` as one frame with `read` and writes the envelope again.
template <class T>
std::string ReencodeFramed(const std::string& body, global::Result<T> (*read)(helper::ByteReader&)) {
  StringWriter w;
  if (auto err = helper::WriteFrame(w, body); err) return err.Text();
  StringReader r(w.out);
  auto v = read(r);
  return v.ok() ? rec::ToJSON(*v) : "decode error: " + v.error().Text();
}

const std::map<std::string, std::function<std::string(const std::string&)>>& Recoders() {
  static const std::map<std::string, std::function<std::string(const std::string&)>> m = {
      {"Hello", [](const std::string& b) { return ReencodeFramed(b, helper::ReadHello); }},
      {"Request", [](const std::string& b) { return ReencodeFramed(b, helper::ReadRequest); }},
      {"Response", [](const std::string& b) { return ReencodeFramed(b, helper::ReadResponse); }},
      {"RegisterParams", Reencode<helper::RegisterParams>},
      {"StatParams", Reencode<helper::StatParams>},
      {"GrepParams", Reencode<helper::GrepParams>},
      {"WriteParams", Reencode<helper::WriteParams>},
      {"ExecParams", Reencode<helper::ExecParams>},
      {"ShellParams", Reencode<helper::ShellParams>},
      {"SnapshotParams", Reencode<helper::SnapshotParams>},
      {"FileInfo", Reencode<helper::FileInfo>},
      {"ReadResult", Reencode<helper::ReadResult>},
      {"GrepMatch", Reencode<helper::GrepMatch>},
      {"ExecResult", Reencode<helper::ExecResult>},
      {"FileState", Reencode<helper::FileState>},
  };
  return m;
}

// The record type of each frame that helper_frames.py emits, in order.
const std::vector<std::string> kKinds = {
    "Hello",          "Request",     "Request",    "Response",   "Response",   "Response",
    "RegisterParams", "RegisterParams", "StatParams", "GrepParams", "GrepParams", "WriteParams",
    "ExecParams",     "ExecParams",  "ShellParams", "ShellParams", "ShellParams", "SnapshotParams",
    "FileInfo",       "ReadResult",  "GrepMatch",  "ExecResult", "ExecResult", "FileState",
};

TEST(HelperFrames, PythonFramesDecodeHereAndOursDecodeThereByteForByte) {
  StringReader in(PythonFrames({"emit"}));
  StringWriter ours;
  for (const auto& kind : kKinds) {
    auto body = helper::ReadFrame(in, helper::kMaxFrame);
    ASSERT_TRUE(body.ok()) << kind << ": " << body.error().Text();
    const std::string again = Recoders().at(kind)(*body);
    EXPECT_EQ(again, *body) << kind;
    ASSERT_FALSE(helper::WriteFrame(ours, again));
  }
  EXPECT_TRUE(helper::ReadFrame(in, helper::kMaxFrame).error().Is(helper::kEOF));
  // Python reads our frames back and compares them with its own table.
  auto r = testsupport::RunProcess({"/usr/bin/python3", kFrames, "check"}, ours.out);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "checked 24 frames, 0 wrong");
}

TEST(HelperFrames, BytesDecodeToTheirValues) {
  StringReader in(PythonFrames({"emit"}));
  auto hello = helper::ReadHello(in);
  ASSERT_TRUE(hello.ok()) << hello.error().Text();
  EXPECT_EQ(hello->ProtocolVersion, 1);
  auto req = helper::ReadRequest(in);
  ASSERT_TRUE(req.ok());
  helper::WriteParams wp;
  ASSERT_FALSE(rec::FromJSON(req->Params.text, wp));
  std::string all(256, '\0');
  for (int i = 0; i < 256; ++i) all[i] = static_cast<char>(i);
  EXPECT_EQ(wp.Data.data, all);
  EXPECT_EQ(wp.Mode, 0755u);
  auto big_id = helper::ReadRequest(in);
  ASSERT_TRUE(big_id.ok());
  EXPECT_EQ(big_id->ID, 9007199254740993LL);
  EXPECT_TRUE(big_id->Params.text.empty());
}

TEST(HelperFrames, EnvelopesKeepTheirPayloadAsWritten) {
  struct Case {
    std::string body, params;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"op":"params","params" : {"b":1,"a":"}\"params\""} ,"id":2})", R"({"b":1,"a":"}\"params\""})"},
           {R"({"id":1,"params":[3, 2,1],"op":"x"})", "[3, 2,1]"},
           {R"({"id":1,"op":"x","params":"{\"z\":1}"})", R"("{\"z\":1}")"},
           {R"({"id":1,"op":"x"})", ""},
       }) {
    StringWriter w;
    ASSERT_FALSE(helper::WriteFrame(w, c.body));
    StringReader r(w.out);
    auto req = helper::ReadRequest(r);
    ASSERT_TRUE(req.ok()) << c.body << ": " << req.error().Text();
    EXPECT_EQ(req->Params.text, c.params) << c.body;
  }
}

TEST(HelperFrames, LengthLimits) {
  struct Case {
    std::int64_t announced;
    bool accepted;
  };
  for (const Case c : {Case{0, false}, Case{8388608, true}, Case{8388609, false}}) {
    StringReader in(PythonFrames({"length", std::to_string(c.announced)}));
    auto hello = helper::ReadHello(in);
    if (c.accepted) {
      ASSERT_TRUE(hello.ok()) << hello.error().Text();
      EXPECT_EQ(hello->BinaryVersion.size(), 8388608u - 54u);
      EXPECT_EQ(in.consumed(), 4u + 8388608u);
    } else {
      ASSERT_FALSE(hello.ok());
      EXPECT_EQ(hello.error().Text(),
                "helper: frame length " + std::to_string(c.announced) + " out of range (max 8388608)");
      EXPECT_EQ(in.consumed(), 4u) << "the body must not be read";
    }
  }
  StringWriter w;
  EXPECT_FALSE(helper::WriteFrame(w, std::string(8388608, 'x')));
  EXPECT_EQ(w.out.size(), 4u + 8388608u);
  EXPECT_EQ(w.writes, 2);
  StringWriter refused;
  EXPECT_EQ(helper::WriteFrame(refused, std::string(8388609, 'x')).Text(), "helper: frame length 8388609 out of range");
  EXPECT_EQ(helper::WriteFrame(refused, "").Text(), "helper: frame length 0 out of range");
  EXPECT_EQ(refused.writes, 0);
}

TEST(HelperFrames, EndsOfStreamAndBadBodies) {
  StringReader empty("");
  EXPECT_TRUE(helper::ReadFrame(empty, helper::kMaxFrame).error().Is(helper::kEOF));
  for (const std::string cut : {std::string("\0\0", 2), std::string("\0\0\0\5{}", 6)}) {
    StringReader r(cut);
    auto got = helper::ReadFrame(r, helper::kMaxFrame);
    EXPECT_TRUE(got.error().Is(helper::kUnexpectedEOF)) << got.error().Text();
  }
  for (const std::string body : {"[1]", "null", "{\"id\":\"x\"}", "{"}) {
    StringWriter w;
    ASSERT_FALSE(helper::WriteFrame(w, body));
    StringReader r(w.out);
    auto resp = helper::ReadResponse(r);
    ASSERT_FALSE(resp.ok()) << body;
    EXPECT_TRUE(resp.error().Text().starts_with("helper: decode response: ")) << resp.error().Text();
  }
}

TEST(HelperScope, LexicalRules) {
  struct Case {
    std::string root, path;
    bool inside;
  };
  for (const auto& c : std::vector<Case>{{"/a/b", "/a/b", true},
                                         {"/a/b", "/a/b/c", true},
                                         {"/a/b", "/a/bc", false},
                                         {"/a/b", "/a", false},
                                         {"/", "/proc", true}}) {
    EXPECT_EQ(helper::Inside(c.root, c.path), c.inside) << c.root << " " << c.path;
  }
  struct Clean {
    std::string base, path, want;
  };
  for (const auto& c : std::vector<Clean>{{"/h/p", "src//a/./b", "/h/p/src/a/b"},
                                          {"/h/p", "../x", "/h/x"},
                                          {"/h/p", "/../../etc", "/etc"},
                                          {"/h/p", "/x/", "/x"}}) {
    EXPECT_EQ(helper::CleanAbs(c.base, c.path), c.want) << c.path;
  }
}

class HelperServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("agent-helper-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "data/p");
    fs::create_directories(dir_ / "home");
    fs::create_directory_symlink(dir_ / "data", dir_ / "home/u");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(HelperServer, LinkedRootRefusesTheLinkedSpelling) {
  helper::Server srv("");
  // The root resolves to data/p; home/u/p names it through a link.
  ASSERT_FALSE(srv.Register("s", (dir_ / "home/u/p").string(), {(dir_ / "home/u/p").string()}));
  std::ofstream(dir_ / "data/p/f.txt") << "x";
  auto linked = srv.OpStat({"s", (dir_ / "home/u/p/f.txt").string()});
  ASSERT_FALSE(linked.ok());
  EXPECT_TRUE(linked.error().Is(helper::kErrOutsideRoots)) << linked.error().Text();
  auto real = srv.OpStat({"s", (dir_ / "data/p/f.txt").string()});
  ASSERT_TRUE(real.ok()) << real.error().Text();
  EXPECT_EQ(real->Size, 1);
}

TEST_F(HelperServer, TheHelpersOwnTreeIsDeniedDirectlyAndThroughLinksInsideARoot) {
  // The home is the root, so its .brimel-agent lies inside it and only the
  // denied tree keeps it out; links in the root point into it.
  const fs::path home = dir_ / "data/p";
  fs::create_directories(home / ".brimel-agent");
  fs::create_directories(home / "work");
  std::ofstream(home / ".brimel-agent/key") << "secret";
  fs::create_symlink(home / ".brimel-agent/key", home / "work/key-link");
  fs::create_directory_symlink(home / ".brimel-agent", home / "work/dir-link");
  helper::Server srv(home.string());
  ASSERT_FALSE(srv.Register("s", home.string(), {home.string()}));
  const std::string direct = (home / ".brimel-agent/key").string(), linked = (home / "work/key-link").string(),
                    dir = (home / ".brimel-agent").string(), dir_linked = (home / "work/dir-link").string();
  for (const std::string& p : {direct, linked}) {
    auto read = srv.OpRead({"s", p});
    ASSERT_FALSE(read.ok()) << p << " read " << read->Data.data;
    EXPECT_TRUE(read.error().Is(helper::kErrDenied)) << p << ": " << read.error().Text();
    auto st = srv.OpStat({"s", p});
    ASSERT_FALSE(st.ok()) << p;
    EXPECT_TRUE(st.error().Is(helper::kErrDenied)) << p << ": " << st.error().Text();
  }
  for (const std::string& p : {dir, dir_linked}) {
    auto list = srv.OpList({"s", p});
    ASSERT_FALSE(list.ok()) << p << " listed " << list->size();
    EXPECT_TRUE(list.error().Is(helper::kErrDenied)) << p << ": " << list.error().Text();
  }
  // The rest of the root stays readable.
  std::ofstream(home / "work/notes.txt") << "ok";
  auto fine = srv.OpRead({"s", (home / "work/notes.txt").string()});
  ASSERT_TRUE(fine.ok()) << fine.error().Text();
  EXPECT_EQ(fine->Data.data, "ok");
}

TEST_F(HelperServer, ReadCapIsEightMiB) {
  helper::Server srv("");
  ASSERT_FALSE(srv.Register("", (dir_ / "data/p").string(), {}));
  std::ofstream(dir_ / "data/p/cap.bin").close();
  fs::resize_file(dir_ / "data/p/cap.bin", 8388608);
  std::ofstream(dir_ / "data/p/over.bin").close();
  fs::resize_file(dir_ / "data/p/over.bin", 8388609);
  auto cap = srv.OpRead({"", "cap.bin"});
  ASSERT_TRUE(cap.ok()) << cap.error().Text();
  EXPECT_EQ(cap->Data.data.size(), 8388608u);
  auto over = srv.OpRead({"", "over.bin"});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Text(), (dir_ / "data/p/over.bin").string() + ": file exceeds read cap (8388609 bytes)");
}

TEST(HelperEnv, MergeKeepsBaseOrderAndTheLastOverride) {
  struct Case {
    std::vector<std::string> base, overrides, want;
  };
  for (const auto& c : std::vector<Case>{
           {{"A=1", "B=2"}, {}, {"A=1", "B=2"}},
           {{"A=1", "B=2", "C=3"}, {"B=x"}, {"A=1", "C=3", "B=x"}},
           {{"A=1", "NOEQ"}, {"NOEQ=v", "A=2", "A=3"}, {"NOEQ=v", "A=2", "A=3"}},
           {{"PATH=/bin"}, {"PATH="}, {"PATH="}},
       }) {
    EXPECT_EQ(helper::MergeEnv(c.base, c.overrides), c.want);
  }
  EXPECT_EQ(helper::KvKey("A=b=c"), "A");
  EXPECT_EQ(helper::KvKey("NOEQ"), "NOEQ");
}

TEST(HelperRun, TheRequestContextEndsTheCommand) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = helper::RunProcess(ctx, "/", {"/bin/sh", "-c", "echo begun; sleep 20"}, {}, 60);
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Output, "begun\n");
  EXPECT_EQ(r->ExitCode, -1);
  EXPECT_TRUE(r->TimedOut);
  EXPECT_LT(took, std::chrono::seconds(5));
  auto empty = helper::RunProcess(context::Background(), "/", {}, {}, 1);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(), "empty argv");
}

TEST(HelperProgram, IsStaticAndPassesTheDriverTables) {
  auto file = testsupport::RunProcess({"/usr/bin/file", "-L", AGENT_HELPER_PATH});
  EXPECT_NE(file.out.find("statically linked"), std::string::npos) << file.out;
  const std::string work = (fs::temp_directory_path() / ("agent-helper-drive-" + std::to_string(::getpid()))).string();
  auto r = testsupport::RunProcess({"/usr/bin/python3", kDriver, AGENT_HELPER_PATH, work});
  fs::remove_all(work);
  EXPECT_EQ(r.status, 0) << r.out;
  const auto last = r.out.substr(r.out.rfind('\n') + 1);
  EXPECT_TRUE(last.ends_with(" passed, 0 failed")) << r.out;
  EXPECT_GE(std::atoi(last.c_str()), 90) << "the driver ran fewer cases than it holds: " << r.out;
}

}  // namespace
