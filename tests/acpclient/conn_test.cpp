#include "acpclient/conn.hpp"
#include "support/nested_json.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "global/format.hpp"
#include "support/temp_dir.hpp"

namespace acpclient {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// The agent's side of a connection made with New over two pipes.
struct Peer {
  int to_client = -1, from_client = -1;
  std::shared_ptr<Conn> conn;
  std::string pending;

  explicit Peer(std::vector<Option> opts = {}) {
    int a[2], b[2];
    EXPECT_EQ(pipe2(a, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(b, O_CLOEXEC), 0);
    to_client = a[1];
    from_client = b[0];
    conn = Conn::New(FdStream(a[0], b[1]), opts);
  }
  ~Peer() {
    conn.reset();
    close(to_client);
    close(from_client);
  }
  void Send(const std::string& line) { ASSERT_EQ(write(to_client, line.data(), line.size()), static_cast<ssize_t>(line.size())); }
  // The next line the client wrote, without its line feed.
  std::string Line() {
    for (;;) {
      auto nl = pending.find('\n');
      if (nl != std::string::npos) {
        std::string l = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return l;
      }
      char buf[4096];
      ssize_t n = read(from_client, buf, sizeof buf);
      if (n <= 0) return "<eof>";
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }
};

// Runs `fn` on another thread; the future holds its result.
template <class F>
auto Async(F fn) {
  return std::async(std::launch::async, std::move(fn));
}

TEST(ConnTest, RequestIdsCountFromOneAndAnswersMatchByIntegerId) {
  Peer p;
  auto first = Async([&] {
    std::string raw;
    auto err = p.conn->Call(context::Background(), "x/one", Json{{"a", 1}}, &raw);
    return err ? err.Text() : raw;
  });
  EXPECT_EQ(p.Line(), R"({"jsonrpc":"2.0","id":1,"method":"x/one","params":{"a":1}})");
  auto [ctx, cancel] = context::WithCancel(context::Background());
  auto second = Async([&, ctx = ctx] { return p.conn->Call(ctx, "x/two", Json::object(), nullptr); });
  EXPECT_EQ(p.Line(), R"({"jsonrpc":"2.0","id":2,"method":"x/two","params":{}})");
  // A string holding the digits is not the integer ID; the call keeps waiting.
  p.Send("{\"jsonrpc\":\"2.0\",\"id\":\"2\",\"result\":{}}\n");
  p.Send("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"ok\":true}}\n");
  EXPECT_EQ(first.get(), R"({"ok":true})");
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  cancel();
  EXPECT_TRUE(second.get().Is(global::errs::kCanceled));
  EXPECT_EQ(p.Line(), R"({"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":2}})");
  // The late answer is dropped; the connection goes on.
  p.Send("{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n");
  auto third = Async([&] { return p.conn->Call(context::Background(), "x/three", Json::object(), nullptr); });
  EXPECT_EQ(p.Line(), R"({"jsonrpc":"2.0","id":3,"method":"x/three","params":{}})");
  p.Send("{\"jsonrpc\":\"2.0\",\"id\":3,\"error\":{\"code\":-32000,\"message\":\"sign in\",\"data\":{\"u\": 1}}}\n");
  auto err = third.get();
  EXPECT_TRUE(err.Is(ErrAuthRequired));
  EXPECT_EQ(err.Text(), R"(acp: rpc error -32000 (sign in): {"u":1})");
  ASSERT_NE(err.As<RPCError>(), nullptr);
  EXPECT_EQ(err.As<RPCError>()->Code, -32000);
  EXPECT_FALSE(p.conn->Done());
}

TEST(ConnTest, MalformedLinesEndTheConnection) {
  struct Case {
    const char* name;
    std::string lines;
    std::string want_prefix;
  } cases[] = {
      {"not json", "  \n\t\nnot json\n", "acp: connection closed: malformed message: "},
      {"a batch", "[{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}]\n", "acp: connection closed: malformed message: "},
      {"the end of the stream", "", "acp: connection closed: unexpected EOF"},
      // Decoding or writing out such a tree would recurse 200,000 deep.
      {"an update nested past 512 levels",
       R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"tool_call","toolCallId":"t","rawInput":)" +
           testsupport::NestedText(testsupport::Nesting::kArrays, 200000) + "}}}\n",
       "acp: connection closed: malformed message: JSON nesting deeper than 512 levels"},
      {"513 levels in all",
       R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"tool_call","toolCallId":"t","rawInput":)" +
           testsupport::NestedText(testsupport::Nesting::kObjects, 510) + "}}}\n",
       "acp: connection closed: malformed message: JSON nesting deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    Peer p;
    auto call = Async([&] { return p.conn->Call(context::Background(), "x", Json::object(), nullptr); });
    (void)p.Line();
    if (c.lines.empty()) {
      close(p.to_client);
      p.to_client = open("/dev/null", O_WRONLY | O_CLOEXEC);
    } else {
      p.Send(c.lines);
    }
    auto err = call.get();
    EXPECT_TRUE(err.Is(ErrConnectionClosed)) << c.name;
    EXPECT_THAT(err.Text(), StartsWith(c.want_prefix)) << c.name;
    EXPECT_TRUE(p.conn->Done()) << c.name;
    // Later calls get the stored error at once.
    EXPECT_EQ(p.conn->Call(context::Background(), "y", Json::object(), nullptr).Text(), err.Text()) << c.name;
  }
}

TEST(ConnTest, NestingUpToTheCapIsRead) {
  // 512 levels in all, brackets inside strings not counted.
  std::vector<std::string> kinds;
  Peer p({WithOnUpdate([&](const SessionUpdate& u) { kinds.push_back(u.Kind); })});
  const std::string head =
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"tool_call","toolCallId":"t","title":"[[[{{{","rawInput":)";
  p.Send(head + testsupport::NestedText(testsupport::Nesting::kObjects, 509) + "}}}\n");
  auto call = Async([&] { return p.conn->Call(context::Background(), "x", Json::object(), nullptr); });
  (void)p.Line();
  p.Send(R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n");
  EXPECT_FALSE(call.get());
  EXPECT_THAT(kinds, testing::ElementsAre("tool_call"));
  EXPECT_FALSE(p.conn->Done());
}

TEST(ConnTest, UpdatesArriveBeforeTheAnswerThatFollowsThem) {
  std::vector<SessionUpdate> seen;
  Peer p({WithOnUpdate([&](const SessionUpdate& u) { seen.push_back(u); })});
  auto call = Async([&] { return p.conn->Prompt(context::Background(), "s1", {}); });
  EXPECT_EQ(p.Line(), R"({"jsonrpc":"2.0","id":1,"method":"session/prompt","params":{"sessionId":"s1","prompt":[]}})");
  p.Send(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}}})" "\n");
  p.Send(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":"not an object"}})" "\n");
  p.Send(R"({"jsonrpc":"2.0","id":null,"method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"plan","entries":[]}}})" "\n");
  p.Send(R"({"jsonrpc":"2.0","id":1,"result":{"stopReason":"end_turn","usage":{"inputTokens":5,"outputTokens":3}}})" "\n");
  auto res = call.get();
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->StopReason, "end_turn");
  ASSERT_TRUE(res->Usage.has_value());
  EXPECT_EQ(res->Usage->InputTokens, 5);
  EXPECT_EQ(res->Usage->OutputTokens, 3);
  ASSERT_EQ(seen.size(), 2u) << "the undecodable update is dropped; id null is a notification";
  EXPECT_EQ(seen[0].SessionID, "s1");
  EXPECT_EQ(seen[0].Kind, "agent_message_chunk");
  AgentMessageChunk chunk;
  ASSERT_FALSE(seen[0].Decode(chunk));
  EXPECT_EQ(chunk.Content.Text, "hi");
  EXPECT_EQ(seen[1].Kind, "plan");
}

TEST(ConnTest, ChunkUpdatesAndOtherLinesKeepTheirWireOrder) {
  std::vector<SessionUpdate> seen;
  Peer p({WithOnUpdate([&](const SessionUpdate& u) { seen.push_back(u); })});
  const std::string big(1 << 20, 'x');
  p.Send(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"text","text":"one \u00e9"}}}})" "\n");
  p.Send(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"tool_call","toolCallId":"t1","title":"Read"}}})" "\n");
  p.Send(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"widget","w":1}}}})" "\n");
  p.Send(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s2","update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":")" + big + R"("}}}})" "\n");
  auto call = Async([&] { return p.conn->Call(context::Background(), "x", Json::object(), nullptr); });
  (void)p.Line();
  p.Send(R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n");
  ASSERT_FALSE(call.get());
  ASSERT_EQ(seen.size(), 4u);
  struct Want {
    const char* kind;
    const char* session;
    bool chunk;
  } want[] = {{"agent_message_chunk", "s1", true}, {"tool_call", "s1", false}, {"agent_message_chunk", "s1", false}, {"agent_thought_chunk", "s2", true}};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].Kind, want[i].kind) << i;
    EXPECT_EQ(seen[i].SessionID, want[i].session) << i;
    EXPECT_EQ(seen[i].Chunk.has_value(), want[i].chunk) << i;
  }
  AgentMessageChunk first, raw_block, thought;
  ASSERT_FALSE(seen[0].Decode(first));
  EXPECT_EQ(first.Content.Text, "one \u00e9");
  ToolCall tool;
  ASSERT_FALSE(seen[1].Decode(tool));
  EXPECT_EQ(tool.Title, "Read");
  // A block type kept raw still comes whole through the tree reader.
  ASSERT_FALSE(seen[2].Decode(raw_block));
  EXPECT_EQ(raw_block.Content.Raw, R"({"type":"widget","w":1})");
  ASSERT_FALSE(seen[3].Decode(thought));
  EXPECT_EQ(thought.Content.Text, big);
}

TEST(ConnTest, AStreamOfChunksOfOneShapeDeliversEachTextInTurn) {
  const std::string head =
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"text","text":)";
  const std::string tail = "}}}}\n";
  std::vector<SessionUpdate> seen;
  Peer p({WithOnUpdate([&](const SessionUpdate& u) { seen.push_back(u); })});
  for (const char* value : {R"("one")", R"("two \u00e9")", "null", R"("")"}) p.Send(head + value + tail);
  p.Send(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"tool_call","toolCallId":"t1"}}})" "\n");
  p.Send(head + R"("three")" + tail);
  // The same bytes around a value that is no string: the line is the tree
  // reader's, which ends the connection with the parser's text.
  const std::string bad = head + "\"a\tb\"" + tail;
  std::string parser_text;
  try {
    (void)Json::parse(bad);
  } catch (const std::exception& e) {
    parser_text = e.what();
  }
  ASSERT_FALSE(parser_text.empty());
  auto call = Async([&] { return p.conn->Call(context::Background(), "x", Json::object(), nullptr); });
  (void)p.Line();
  p.Send(bad);
  auto err = call.get();
  EXPECT_EQ(err.Text(), "acp: connection closed: malformed message: " + parser_text);
  std::vector<std::string> got;
  for (const auto& u : seen) {
    AgentMessageChunk chunk;
    if (u.Kind != "agent_message_chunk" || u.Decode(chunk)) {
      got.push_back(u.Kind);
      continue;
    }
    got.push_back(chunk.MessageID + ":" + chunk.Content.Text);
  }
  EXPECT_THAT(got, testing::ElementsAre("m1:one", "m1:two \u00e9", "m1:", "m1:", "tool_call", "m1:three"));
}

TEST(ConnTest, WithUpdateTextKeepsEveryMemberOfAChunkUpdate) {
  std::vector<SessionUpdate> seen;
  Peer p({WithOnUpdate([&](const SessionUpdate& u) { seen.push_back(u); }), WithUpdateText()});
  p.Send(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk", "extra":[1],"content":{"type":"text","text":"hi"}}}})" "\n");
  auto call = Async([&] { return p.conn->Call(context::Background(), "x", Json::object(), nullptr); });
  (void)p.Line();
  p.Send(R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n");
  ASSERT_FALSE(call.get());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].Chunk.has_value());
  EXPECT_EQ(seen[0].RawJSON(), R"({"sessionUpdate":"agent_message_chunk","extra":[1],"content":{"type":"text","text":"hi"}})");
}

TEST(ConnTest, MalformedChunkLinesEndTheConnectionWithTheParsersText) {
  const std::string head =
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":)";
  struct Case {
    const char* name;
    std::string line;
  } cases[] = {
      {"a raw tab", head + "\"a\tb\"}}}}"},
      {"a lone surrogate", head + R"("\ud800"}}}})"},
      {"invalid UTF-8", head + "\"\xc0\xaf\"}}}}"},
      {"a missing brace", head + R"("a"}}})"},
      {"text after the object", head + R"("a"}}}} x)"},
  };
  for (const auto& c : cases) {
    std::string parser_text;
    try {
      (void)Json::parse(c.line);
    } catch (const std::exception& e) {
      parser_text = e.what();
    }
    ASSERT_FALSE(parser_text.empty()) << c.name;
    int updates = 0;
    Peer p({WithOnUpdate([&](const SessionUpdate&) { ++updates; })});
    auto call = Async([&] { return p.conn->Call(context::Background(), "x", Json::object(), nullptr); });
    (void)p.Line();
    p.Send(c.line + "\n");
    auto err = call.get();
    EXPECT_TRUE(err.Is(ErrConnectionClosed)) << c.name;
    EXPECT_EQ(err.Text(), "acp: connection closed: malformed message: " + parser_text) << c.name;
    EXPECT_EQ(updates, 0) << c.name;
  }
}

TEST(ConnTest, ALineLongerThanTheCapEndsTheConnection) {
  int updates = 0;
  Peer p({WithOnUpdate([&](const SessionUpdate&) { ++updates; })});
  auto call = Async([&] { return p.conn->Call(context::Background(), "x", Json::object(), nullptr); });
  (void)p.Line();
  const std::string head =
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")";
  // The reader stops reading at the cap; the writer ends when the
  // connection's read end closes.
  signal(SIGPIPE, SIG_IGN);
  std::thread writer([&, line = head + std::string(kMaxLine, 'x') + "\"}}}}\n"] {
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t n = write(p.to_client, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  });
  auto err = call.get();
  p.conn.reset();
  writer.join();
  EXPECT_TRUE(err.Is(ErrConnectionClosed));
  EXPECT_EQ(err.Text(), "acp: connection closed: token too long");
  EXPECT_EQ(updates, 0);
}

// A chunk update whose whole line, without its line feed, is `size` bytes.
std::string ChunkLineOfSize(std::size_t size, char fill) {
  const std::string head =
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")";
  const std::string tail = R"("}}}})";
  return head + std::string(size - head.size() - tail.size(), fill) + tail;
}

// Writes `bytes` in pieces of `piece` bytes (all at once for 0), ignoring a
// closed read end.
void WriteInPieces(int fd, std::string_view bytes, std::size_t piece) {
  while (!bytes.empty()) {
    const std::size_t n = piece == 0 ? bytes.size() : std::min(piece, bytes.size());
    const ssize_t got = write(fd, bytes.data(), n);
    if (got <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(got));
  }
}

TEST(ConnTest, LinesAcrossReadsAndPastTheBufferComeWhole) {
  // Lines of many sizes, some longer than the reader's first buffer, with
  // blank and CRLF lines between them, written in pieces that cut lines,
  // line feeds and UTF-8 sequences at every kind of place.
  const std::size_t sizes[] = {200, 65535, 65536, 65537, 300, 150000, 1000, 70000, 250};
  std::string bytes;
  std::vector<std::string> texts;
  char fill = 'a';
  for (std::size_t size : sizes) {
    std::string line = ChunkLineOfSize(size, fill);
    // One two-byte character inside each text.
    line.replace(line.size() - 8, 2, "\xc3\xa9");
    texts.push_back(line.substr(line.find(R"("text":")") + 8, line.size() - line.find(R"("text":")") - 8 - 5));
    bytes += line + (fill % 2 == 0 ? "\r\n" : "\n") + (fill == 'c' ? "\n  \n" : "");
    ++fill;
  }
  for (std::size_t piece : {std::size_t{0}, std::size_t{3}, std::size_t{4093}, std::size_t{65537}}) {
    std::vector<std::string> seen;
    Peer p({WithOnUpdate([&](const SessionUpdate& u) {
      AgentMessageChunk c;
      seen.push_back(u.Decode(c) ? "<undecoded>" : c.Content.Text);
    })});
    signal(SIGPIPE, SIG_IGN);
    std::thread writer([&] { WriteInPieces(p.to_client, bytes, piece); });
    writer.join();
    auto call = Async([&] { return p.conn->Call(context::Background(), "x", Json::object(), nullptr); });
    (void)p.Line();
    p.Send(R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n");
    ASSERT_FALSE(call.get()) << piece;
    ASSERT_EQ(seen.size(), texts.size()) << piece;
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(seen[i], texts[i]) << "piece " << piece << ", line " << i;
  }
}

TEST(ConnTest, ALineOfTheCapIsReadAndOneByteMoreEndsTheConnection) {
  struct Case {
    std::size_t cap;
    std::size_t size;
    std::size_t piece;
    bool read;
  } cases[] = {
      {300, 300, 0, true},           {300, 301, 0, false},           {300, 300, 1, true},
      {300, 301, 1, false},          {100000, 100000, 4096, true},   {100000, 100001, 4096, false},
      {65536, 65536, 0, true},       {65536, 65537, 0, false},       {131072, 131073, 65536, false},
  };
  signal(SIGPIPE, SIG_IGN);
  for (const auto& c : cases) {
    const std::string where = "cap " + std::to_string(c.cap) + ", line " + std::to_string(c.size) + ", pieces of " +
                              std::to_string(c.piece);
    int updates = 0;
    Peer p({WithOnUpdate([&](const SessionUpdate&) { ++updates; }), WithMaxLine(c.cap)});
    auto call = Async([&] { return p.conn->Call(context::Background(), "x", Json::object(), nullptr); });
    (void)p.Line();
    std::thread writer([&] {
      WriteInPieces(p.to_client, ChunkLineOfSize(c.size, 'x') + "\n" + R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n",
                    c.piece);
    });
    auto err = call.get();
    p.conn.reset();
    writer.join();
    if (c.read) {
      EXPECT_FALSE(err) << where << ": " << err.Text();
      EXPECT_EQ(updates, 1) << where;
    } else {
      EXPECT_EQ(err.Text(), "acp: connection closed: token too long") << where;
      EXPECT_EQ(updates, 0) << where;
    }
  }
}

TEST(ConnTest, AgentRequestsAreServedOrRefused) {
  std::promise<void> permission_started;
  std::vector<std::string> reads;
  Peer p({
      WithReadTextFileHandler([&](const context::Context&, const std::string& sid, const std::string& path,
                                  std::int64_t line, std::int64_t limit) -> global::Result<std::string> {
        reads.push_back(global::Sprintf("%s %s %d %d", sid, path, line, limit));
        return std::string("text of ") + path;
      }),
      WithWriteTextFileHandler([](const context::Context&, const std::string&, const std::string& path,
                                  const std::string&) -> global::Error {
        return path == "/deny" ? MakeRPCError({-32002, "denied", "{\"p\":1}"}) : global::Error();
      }),
      WithPermissionHandler([&](const context::Context& ctx, const PermissionRequest& req)
                                -> global::Result<PermissionOutcome> {
        EXPECT_EQ(req.ToolCall.ToolCallID, "t1");
        permission_started.set_value();
        ctx.Wait(std::chrono::hours(1));
        return ctx.Err();
      }),
  });
  p.Send(R"({"jsonrpc":"2.0","id":"r1","method":"fs/read_text_file","params":{"sessionId":"s","path":"/a"}})" "\n");
  EXPECT_EQ(p.Line(), R"({"jsonrpc":"2.0","id":"r1","result":{"content":"text of /a"}})");
  EXPECT_EQ(reads, std::vector<std::string>{"s /a 0 0"});
  p.Send(R"({"jsonrpc":"2.0","id":2,"method":"fs/write_text_file","params":{"sessionId":"s","path":"/b","content":"x"}})" "\n");
  EXPECT_EQ(p.Line(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  p.Send(R"({"jsonrpc":"2.0","id":3,"method":"fs/write_text_file","params":{"sessionId":"s","path":"/deny","content":"x"}})" "\n");
  EXPECT_EQ(p.Line(), R"({"jsonrpc":"2.0","id":3,"error":{"code":-32002,"message":"denied","data":{"p":1}}})");
  p.Send(R"({"jsonrpc":"2.0","id":4,"method":"terminal/create","params":{}})" "\n");
  EXPECT_EQ(p.Line(), R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"method \"terminal/create\" not supported by client"}})");
  p.Send(R"({"jsonrpc":"2.0","id":[5],"method":"session/request_permission","params":{"sessionId":"s","toolCall":{"toolCallId":"t1"},"options":[]}})" "\n");
  permission_started.get_future().wait();
  p.Send(R"({"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":[5]}})" "\n");
  EXPECT_EQ(p.Line(), R"({"jsonrpc":"2.0","id":[5],"error":{"code":-32800,"message":"request cancelled"}})");
}

TEST(ConnTest, AgentRequestsPastTheHandlerCapAreRefused) {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  Peer p({
      WithPermissionHandler([&](const context::Context& ctx, const PermissionRequest&)
                                -> global::Result<PermissionOutcome> {
        {
          std::lock_guard lk(mu);
          ++started;
        }
        cv.notify_all();
        ctx.Wait(std::chrono::hours(1));
        return ctx.Err();
      }),
  });
  for (int i = 0; i < 64; ++i) {
    p.Send(global::Sprintf(R"({"jsonrpc":"2.0","id":%d,"method":"session/request_permission","params":{"sessionId":"s","toolCall":{"toolCallId":"t"},"options":[]}})", i) + "\n");
  }
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return started == 64; }));
  }
  p.Send(R"({"jsonrpc":"2.0","id":64,"method":"session/request_permission","params":{"sessionId":"s","toolCall":{"toolCallId":"t"},"options":[]}})" "\n");
  EXPECT_EQ(p.Line(), R"({"jsonrpc":"2.0","id":64,"error":{"code":-32000,"message":"too many agent requests in progress"}})");
  // A held request still ends at its cancel.
  p.Send(R"({"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":0}})" "\n");
  EXPECT_EQ(p.Line(), R"({"jsonrpc":"2.0","id":0,"error":{"code":-32800,"message":"request cancelled"}})");
  std::lock_guard lk(mu);
  EXPECT_EQ(started, 64);
}

TEST(ConnTest, AnAgentRequestReusingAnIDInProgressIsRefusedAndTheFirstStaysCancellable) {
  std::promise<void> started;
  Peer p({
      WithPermissionHandler([&](const context::Context& ctx, const PermissionRequest&)
                                -> global::Result<PermissionOutcome> {
        started.set_value();
        ctx.Wait(std::chrono::hours(1));
        return ctx.Err();
      }),
  });
  const std::string ask =
      R"({"jsonrpc":"2.0","id":"a","method":"session/request_permission","params":{"sessionId":"s","toolCall":{"toolCallId":"t"},"options":[]}})" "\n";
  p.Send(ask);
  started.get_future().wait();
  p.Send(ask);
  EXPECT_EQ(p.Line(), R"({"jsonrpc":"2.0","id":"a","error":{"code":-32600,"message":"request id \"a\" is already in progress"}})");
  p.Send(R"({"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":"a"}})" "\n");
  EXPECT_EQ(p.Line(), R"({"jsonrpc":"2.0","id":"a","error":{"code":-32800,"message":"request cancelled"}})");
}

TEST(ConnTest, DroppingTheConnectionEndsHeldAgentRequestsAndWaitsForThem) {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, finished = 0;
  auto p = std::make_unique<Peer>(std::vector<Option>{
      WithPermissionHandler([&](const context::Context& ctx, const PermissionRequest&)
                                -> global::Result<PermissionOutcome> {
        {
          std::lock_guard lk(mu);
          ++started;
        }
        cv.notify_all();
        ctx.Wait(std::chrono::hours(1));
        std::lock_guard lk(mu);
        ++finished;
        return ctx.Err();
      }),
  });
  for (int i = 0; i < 3; ++i) {
    p->Send(global::Sprintf(R"({"jsonrpc":"2.0","id":%d,"method":"session/request_permission","params":{"sessionId":"s","toolCall":{"toolCallId":"t"},"options":[]}})", i) + "\n");
  }
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return started == 3; }));
    EXPECT_EQ(finished, 0);
  }
  p->conn.reset();
  std::lock_guard lk(mu);
  EXPECT_EQ(finished, 3) << "every held request ended before the connection went";
}


// The owner may let go of the connection from inside an update it is given:
// the connection then ends on its reader, which reads nothing more of it.
TEST(ConnTest, TheLastReferenceMayGoInsideAnUpdate) {
  const struct {
    const char* name;
    std::string line;
  } cases[] = {
      {"chunk", R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}}})"},
      {"tool call", R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"tool_call","toolCallId":"t"}}})"},
  };
  for (const auto& c : cases) {
    std::shared_ptr<Conn>* owner = nullptr;
    std::atomic<int> updates = 0;
    Peer p({WithOnUpdate([&](const SessionUpdate&) {
      ++updates;
      owner->reset();
    })});
    owner = &p.conn;
    // Both lines in one write: the second is already read when the first
    // lets the connection go.
    p.Send(c.line + "\n" + c.line + "\n");
    // The connection's end closes its side of the stream.
    EXPECT_EQ(p.Line(), "<eof>") << c.name;
    EXPECT_EQ(updates, 1) << c.name;
  }
}
// The owner may let go of the connection inside an agent request's
// handler: the connection then ends on that handler's thread, which writes
// nothing more, after the other held requests were cancelled and ended.
TEST(ConnTest, TheLastReferenceMayGoInsideAnAgentRequest) {
  struct Shared {
    std::shared_ptr<Conn> owner;
    std::promise<void> held, released;
    std::atomic<bool> held_ended{false};
    bool held_ended_at_release = false;
  };
  auto sh = std::make_shared<Shared>();
  Peer p({WithPermissionHandler([sh](const context::Context& ctx, const PermissionRequest& req)
                                    -> global::Result<PermissionOutcome> {
    if (req.ToolCall.ToolCallID == "hold") {
      sh->held.set_value();
      ctx.Wait(std::chrono::hours(1));
      sh->held_ended = true;
      return ctx.Err();
    }
    sh->owner.reset();
    sh->held_ended_at_release = sh->held_ended;
    sh->released.set_value();
    return PermissionOutcome{"selected", "yes"};
  })});
  sh->owner = std::move(p.conn);
  const std::string ask =
      R"({"jsonrpc":"2.0","id":"%s","method":"session/request_permission","params":{"sessionId":"s","toolCall":{"toolCallId":"%s"},"options":[]}})" "\n";
  p.Send(global::Sprintf(ask, "1", "hold"));
  ASSERT_EQ(sh->held.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  p.Send(global::Sprintf(ask, "2", "drop"));
  // A deadlock fails here rather than hanging the suite; the stuck handler
  // holds all it uses.
  ASSERT_EQ(sh->released.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the connection's end waits for the handler it runs on";
  EXPECT_TRUE(sh->held_ended_at_release) << "the held request ended before the connection went";
  // The held request may have been answered as cancelled before the stream
  // closed; the one whose handler ended the connection is not.
  for (std::string line = p.Line(); line != "<eof>"; line = p.Line()) {
    EXPECT_THAT(line, Not(HasSubstr(R"("id":"2")"))) << "nothing is answered once the connection has ended";
  }
}

TEST(ConnTest, CloseFailsWaitingCallsOnce) {
  Peer p;
  auto call = Async([&] { return p.conn->Call(context::Background(), "x", Json::object(), nullptr); });
  (void)p.Line();
  EXPECT_FALSE(p.conn->Close());
  auto err = call.get();
  EXPECT_EQ(err.Text(), "acp: connection closed");
  EXPECT_TRUE(err.Is(ErrConnectionClosed));
  EXPECT_FALSE(p.conn->Close());
  EXPECT_TRUE(p.conn->Done());
  // An agent request after the end gets no reply: the client wrote nothing more.
  p.Send(R"({"jsonrpc":"2.0","id":9,"method":"terminal/create"})" "\n");
  EXPECT_EQ(p.Line(), "<eof>");
}

TEST(ConnTest, InitializeParamsAndProtocolVersion) {
  for (std::int64_t version : {1, 2}) {
    Peer p;
    auto init = Async([&] { return p.conn->Initialize(context::Background(), true, true); });
    EXPECT_EQ(p.Line(),
              R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":true,"writeTextFile":true}},"clientInfo":{"name":"brimel-terminal","version":"0.1.0"}}})");
    p.Send(global::Sprintf(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":%d,"agentInfo":{"name":"a","version":"2.0"}}})", version) + "\n");
    auto res = init.get();
    if (version == 1) {
      ASSERT_TRUE(res.ok()) << res.error().Text();
      EXPECT_EQ(p.conn->AgentInfo(), (std::pair<std::string, std::string>{"a", "2.0"}));
    } else {
      ASSERT_FALSE(res.ok());
      EXPECT_TRUE(res.error().Is(ErrUnsupportedProtocol));
      EXPECT_EQ(res.error().Text(), "acp: agent negotiated protocol version 2, want 1: acp: unsupported protocol version");
      EXPECT_EQ(p.conn->AgentInfo().first, "") << "nothing is stored";
      EXPECT_FALSE(p.conn->Done()) << "the owner closes it";
    }
  }
}

TEST(ConnTest, SessionCallsReadModelStateFromTheConfigOption) {
  Peer p;
  auto setup = Async([&] {
    return p.conn->NewSession(context::Background(), "/w", {}, Json{{"k", "v"}});
  });
  EXPECT_EQ(p.Line(), R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":{"cwd":"/w","mcpServers":[],"_meta":{"k":"v"}}})");
  p.Send(R"({"jsonrpc":"2.0","id":1,"result":{"sessionId":"S","models":{"currentModelId":"old","availableModels":[{"modelId":"old","name":"Old"}]},"configOptions":[{"id":"mode","category":"mode","type":"select","currentValue":"x","options":[]},{"id":"model","name":"Model","category":"model","type":"select","currentValue":"opus","options":[{"value":"opus","name":"Opus","description":"big"},{"value":"haiku","name":"Haiku"}]}]}})"
         "\n");
  auto s = setup.get();
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->SessionID, "S");
  ASSERT_TRUE(s->Models.has_value());
  EXPECT_EQ(s->Models->ConfigID, "model");
  EXPECT_EQ(s->Models->CurrentModelID, "opus");
  ASSERT_EQ(s->Models->AvailableModels.size(), 2u);
  EXPECT_EQ(s->Models->AvailableModels[0].Description, "big");

  auto load = Async([&] { return p.conn->LoadSession(context::Background(), "keep", "/w", {}, std::nullopt); });
  EXPECT_EQ(p.Line(), R"({"jsonrpc":"2.0","id":2,"method":"session/load","params":{"sessionId":"keep","cwd":"/w","mcpServers":[]}})");
  p.Send(R"({"jsonrpc":"2.0","id":2,"result":{}})" "\n");
  auto l = load.get();
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->SessionID, "keep");
  EXPECT_FALSE(l->Models.has_value());
  EXPECT_FALSE(l->Modes.has_value());

  auto bare = Async([&] { return p.conn->NewSession(context::Background(), "/w", {}, std::nullopt); });
  (void)p.Line();
  p.Send(R"({"jsonrpc":"2.0","id":3,"result":{"configOptions":[{"id":"m","type":"select","currentValue":1}]}})" "\n");
  EXPECT_THAT(bare.get().error().Text(), StartsWith("acp: decode session/new result: acp: config option \"m\": currentValue: "));
  auto noid = Async([&] { return p.conn->NewSession(context::Background(), "/w", {}, std::nullopt); });
  (void)p.Line();
  p.Send(R"({"jsonrpc":"2.0","id":4,"result":{}})" "\n");
  EXPECT_EQ(noid.get().error().Text(), "acp: agent answered session/new without a session id");
}

TEST(RingBufferTest, TailStartsOnAWholeLine) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  } cases[] = {
      {"short", "a\nb\n\n", "a\nb"},
      {"wrapped cuts to the first line feed", std::string(8000, 'x') + "\nkept\n" + std::string(300, 'y') + "\n",
       "kept\n" + std::string(300, 'y')},
      {"wrapped without line feed is whole", std::string(9000, 'z'), std::string(8192, 'z')},
  };
  for (const auto& c : cases) {
    RingBuffer r(kStderrCap);
    r.Write(c.input);
    EXPECT_EQ(r.Tail(), c.want) << c.name;
  }
}

TEST(ErrorsTest, TextsAndIdentity) {
  EXPECT_EQ(MakeRPCError({-32601, "nope", ""}).Text(), "acp: rpc error -32601 (nope)");
  EXPECT_FALSE(MakeRPCError({-32601, "nope", ""}).Is(ErrAuthRequired));
  auto closed = MakeClosedError({global::Error::New("unexpected EOF"), "l1\nl2"});
  EXPECT_EQ(closed.Text(), "acp: connection closed: unexpected EOF \u2014 agent stderr tail: l1\nl2");
  EXPECT_TRUE(closed.Is(ErrConnectionClosed));
  ASSERT_NE(closed.As<ClosedError>(), nullptr);
  EXPECT_EQ(closed.As<ClosedError>()->StderrTail, "l1\nl2");
  EXPECT_EQ(MakeClosedError({}).Text(), "acp: connection closed");
}

// --- Against the scripted agent process ---

class FakeAgentTest : public testing::Test {
 protected:
  testsupport::TempDir dir;
  std::string log = dir / "log";
  std::vector<std::string> Env(std::vector<std::string> extra = {}) {
    extra.push_back("PATH=/usr/bin:/bin");
    return extra;
  }
  std::shared_ptr<Conn> Start(const std::string& mode, std::vector<std::string> env = {},
                              std::vector<Option> opts = {}) {
    auto c = Command(nullptr, FAKE_AGENT, {mode, log}, Env(std::move(env)), opts);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? *c : nullptr;
  }
  std::string Log() {
    std::ifstream f(log);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
};

bool Gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close_paren = line.rfind(')');
  return close_paren != std::string::npos && line.size() > close_paren + 2 && line[close_paren + 2] == 'Z';
}

TEST_F(FakeAgentTest, ATurnThroughTheProcess) {
  std::vector<std::string> texts;
  auto c = Start("normal", {}, {WithOnUpdate([&](const SessionUpdate& u) {
                   AgentMessageChunk m;
                   if (!u.Decode(m)) texts.push_back(m.Content.Text);
                 })});
  ASSERT_TRUE(c);
  auto init = c->Initialize(context::Background(), true, true);
  ASSERT_TRUE(init.ok()) << init.error().Text();
  EXPECT_TRUE(init->Capabilities.LoadSession);
  EXPECT_TRUE(init->Capabilities.Session.Resume);
  EXPECT_EQ(c->AgentInfo().second, "9.9.9");
  auto sid = c->SessionNew(context::Background(), "/", {McpServer{.Name = "terminal", .Command = "/bin/t"}});
  ASSERT_TRUE(sid.ok()) << sid.error().Text();
  auto res = c->Prompt(context::Background(), *sid, {ContentBlock{.Type = "text", .Text = "hi"}});
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(texts, std::vector<std::string>{"hello"});
  EXPECT_EQ(res->Usage->InputTokens, 5);
  EXPECT_THAT(Log(), HasSubstr(R"("mcpServers":[{"name":"terminal","command":"/bin/t","args":[],"env":[]}])"));
  EXPECT_FALSE(c->Close());
}

TEST_F(FakeAgentTest, DeathsCarryTheReasonAndTheStderrTail) {
  struct Case {
    const char* mode;
    std::string want;
  } cases[] = {
      {"exit", "acp: connection closed: unexpected EOF \u2014 agent stderr tail: first line\nlast words"},
      {"malformed", "acp: connection closed: malformed message: "},
  };
  for (const auto& c : cases) {
    auto conn = Start(c.mode);
    ASSERT_TRUE(conn);
    auto err = conn->Call(context::Background(), "x", Json::object(), nullptr);
    EXPECT_TRUE(err.Is(ErrConnectionClosed)) << c.mode;
    EXPECT_THAT(err.Text(), StartsWith(c.want)) << c.mode;
    if (std::string(c.mode) == "malformed") EXPECT_THAT(err.Text(), HasSubstr(" \u2014 agent stderr tail: agent is confused"));
    EXPECT_FALSE(conn->Close());
  }
}

TEST_F(FakeAgentTest, AuthErrorsAndRefusedProtocol) {
  auto auth = Start("auth");
  ASSERT_TRUE(auth);
  auto res = auth->Initialize(context::Background(), true, true);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Is(ErrAuthRequired));
  EXPECT_FALSE(auth->Close());

  auto v2 = Start("normal", {"FAKE_PROTOCOL=2"});
  ASSERT_TRUE(v2);
  auto init = v2->Initialize(context::Background(), true, true);
  ASSERT_FALSE(init.ok());
  EXPECT_TRUE(init.error().Is(ErrUnsupportedProtocol));
  EXPECT_FALSE(v2->Done());
  EXPECT_FALSE(v2->Close());
}

TEST_F(FakeAgentTest, CancelledCallTellsTheAgentAndDropsTheLateAnswer) {
  auto c = Start("silent");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Initialize(context::Background(), true, true).ok());
  auto [ctx, cancel] = context::WithCancel(context::Background());
  auto call = Async([&, ctx = ctx] { return c->Prompt(ctx, "s", {}); });
  auto reg = std::async(std::launch::async, [&, cancel = cancel] {
    // Cancel once the agent has the request.
    while (Log().find("session/prompt") == std::string::npos) std::this_thread::yield();
    cancel();
  });
  EXPECT_TRUE(call.get().error().Is(global::errs::kCanceled));
  reg.get();
  // The agent answers id 2 late; the next call still gets its own answer.
  auto init = c->Initialize(context::Background(), true, true);
  ASSERT_TRUE(init.ok()) << init.error().Text();
  EXPECT_THAT(Log(), HasSubstr(R"({"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":2}})"));
  EXPECT_FALSE(c->Close());
}

TEST_F(FakeAgentTest, AnAgentIgnoringClosedInputDiesWithItsGroup) {
  auto c = Start("stubborn");
  ASSERT_TRUE(c);
  const pid_t leader = c->Pid();
  // Wait for the child's pid file (the agent writes it before reading).
  std::string child_file = log + ".child";
  std::string pid_text;
  while (pid_text.empty()) {
    std::ifstream f(child_file);
    std::getline(f, pid_text);
  }
  const pid_t child = std::stoi(pid_text);
  EXPECT_FALSE(Gone(child));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(c->Close());
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(500)) << "the agent had its 500 ms";
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_TRUE(Gone(leader));
  // The child was killed with the group; its new parent reaps it.
  for (int i = 0; i < 200 && !Gone(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(Gone(child));
}

TEST_F(FakeAgentTest, TheEndOfTheCommandsContextClosesTheConnection) {
  for (bool before : {true, false}) {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    if (before) cancel();
    std::shared_ptr<Conn> conn;
    {
      auto c = Command(&ctx, FAKE_AGENT, {"normal", log}, Env());
      ASSERT_TRUE(c.ok()) << c.error().Text();
      conn = std::move(*c);
    }
    if (!before) cancel();
    // The close runs on a thread of the connection's; wait for what it does.
    while (!conn->Done()) std::this_thread::yield();
    EXPECT_TRUE(conn->Call(context::Background(), "x", Json::object(), nullptr).Is(ErrConnectionClosed)) << before;
    // The last reference may go while the close is still stopping the agent.
    conn.reset();
  }
}

TEST(CommandTest, StartFailureNamesTheAgent) {
  auto c = Command(nullptr, "no-such-agent-h41", {}, std::vector<std::string>{"PATH=/nonexistent"});
  ASSERT_FALSE(c.ok());
  EXPECT_THAT(c.error().Text(), StartsWith("acp: start agent \"no-such-agent-h41\": "));
  auto d = Command(nullptr, "/nonexistent/agent", {}, std::nullopt);
  ASSERT_FALSE(d.ok());
  EXPECT_THAT(d.error().Text(), StartsWith("acp: start agent \"/nonexistent/agent\": "));
}

}  // namespace
}  // namespace acpclient

namespace acpclient {
namespace {

// Every line the client writes in a full exchange, checked by ajv against
// the protocol's published schema (npm @agentclientprotocol/sdk).
TEST(WireSchemaTest, EveryLineTheClientWritesValidates) {
  const std::string modules = ACP_NODE_MODULES;
  ASSERT_TRUE(std::filesystem::exists(modules + "/ajv")) << "run scripts/install-deps.sh";
  std::vector<std::string> lines;
  Peer p({
      WithReadTextFileHandler([](const context::Context&, const std::string&, const std::string&, std::int64_t,
                                 std::int64_t) -> global::Result<std::string> { return std::string("body"); }),
      WithWriteTextFileHandler([](const context::Context&, const std::string&, const std::string&,
                                  const std::string&) { return global::Error(); }),
      WithPermissionHandler([](const context::Context& ctx, const PermissionRequest& req)
                                -> global::Result<PermissionOutcome> {
        if (req.ToolCall.ToolCallID == "wait") {
          ctx.Wait(std::chrono::hours(1));
          return ctx.Err();
        }
        return PermissionOutcome{"selected", req.Options.at(0).ID};
      }),
  });
  // The agent's requests and the client's replies.
  const char* requests[] = {
      R"({"jsonrpc":"2.0","id":1,"method":"fs/read_text_file","params":{"sessionId":"S","path":"/a","line":2,"limit":5}})",
      R"({"jsonrpc":"2.0","id":2,"method":"fs/write_text_file","params":{"sessionId":"S","path":"/a","content":"x"}})",
      R"({"jsonrpc":"2.0","id":3,"method":"session/request_permission","params":{"sessionId":"S","toolCall":{"toolCallId":"t"},"options":[{"optionId":"ok","name":"OK","kind":"allow_once"}]}})",
      R"({"jsonrpc":"2.0","id":4,"method":"terminal/create","params":{"sessionId":"S","command":"ls"}})",
  };
  for (const char* r : requests) {
    p.Send(std::string(r) + "\n");
    lines.push_back(p.Line());
  }
  p.Send(R"({"jsonrpc":"2.0","id":5,"method":"session/request_permission","params":{"sessionId":"S","toolCall":{"toolCallId":"wait"},"options":[]}})" "\n");
  p.Send(R"({"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":5}})" "\n");
  lines.push_back(p.Line());

  // The client's calls, answered by a small responder.
  std::mutex mu;
  std::thread responder([&] {
    for (;;) {
      std::string l = p.Line();
      if (l == "<eof>") return;
      {
        std::lock_guard lk(mu);
        lines.push_back(l);
      }
      Json m = Json::parse(l);
      if (!m.contains("id") || !m.contains("method")) continue;
      std::string method = m["method"];
      Json result = Json::object();
      if (method == "initialize") result = Json{{"protocolVersion", 1}};
      if (method == "session/new") result = Json{{"sessionId", "S"}};
      if (method == "session/prompt") {
        if (m["params"]["sessionId"] == "hang") continue;
        result = Json{{"stopReason", "end_turn"}};
      }
      p.Send(Json{{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", result}}.dump() + "\n");
    }
  });
  auto bg = context::Background();
  std::vector<McpServer> servers = {
      {.Type = "http", .Name = "web", .URL = "http://127.0.0.1:9/mcp", .Headers = {{"Authorization", "Bearer x"}}},
      {.Name = "terminal", .Command = "/usr/bin/terminal", .Args = {"__acp-mcp-shim__", "/tmp/s", "n"}, .Env = {{"A", "1"}}},
  };
  EXPECT_TRUE(p.conn->Initialize(bg, true, true).ok());
  EXPECT_TRUE(p.conn->Initialize(bg, false, false).ok());
  EXPECT_FALSE(p.conn->Authenticate(bg, "login"));
  EXPECT_TRUE(p.conn->NewSession(bg, "/work", servers, Json{{"k", "v"}}).ok());
  EXPECT_TRUE(p.conn->LoadSession(bg, "S", "/work", {}, std::nullopt).ok());
  EXPECT_TRUE(p.conn->ResumeSession(bg, "S", "/work", servers, std::nullopt).ok());
  EXPECT_TRUE(p.conn->SetSessionConfigOption(bg, "S", "model", "opus").ok());
  EXPECT_FALSE(p.conn->SetSessionModel(bg, "S", "opus"));
  EXPECT_FALSE(p.conn->SetSessionMode(bg, "S", "plan"));
  EXPECT_FALSE(p.conn->SessionClose(bg, "S"));
  std::vector<ContentBlock> blocks = {
      {.Type = "text", .Text = "hello"},
      {.Type = "image", .Data = "aGk=", .MimeType = "image/png"},
      {.Type = "resource_link", .URI = "file:///a.txt", .Name = "a.txt", .Size = 3},
      {.Type = "resource", .Resource = ResourceContents{.URI = "file:///b.txt", .MimeType = "text/plain", .Text = "b"}},
  };
  EXPECT_TRUE(p.conn->Prompt(bg, "S", blocks).ok());
  p.conn->SessionCancel("S");
  auto [ctx, cancel] = context::WithCancel(bg);
  auto hang = Async([&, ctx = ctx] { return p.conn->Prompt(ctx, "hang", {}); });
  for (bool seen = false; !seen; std::this_thread::yield()) {
    std::lock_guard lk(mu);
    seen = !lines.empty() && lines.back().find("\"hang\"") != std::string::npos;
  }
  cancel();
  EXPECT_FALSE(hang.get().ok());
  // The cancel line is the last one the client writes.
  p.conn->SessionCancel("S");
  p.conn.reset();
  responder.join();

  testsupport::TempDir dir;
  std::string file = dir / "lines";
  {
    std::ofstream f(file);
    for (const auto& l : lines) f << l << "\n";
  }
  std::string cmd = "node " + std::string(VALIDATOR) + " " + modules + " " + file + " 2>&1";
  FILE* out = popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, out)) text.append(buf, n);
  const int rc = pclose(out);
  EXPECT_EQ(rc, 0) << text;
  EXPECT_THAT(text, HasSubstr(std::to_string(lines.size()) + " lines valid"));
  EXPECT_GE(lines.size(), 18u);
}

}  // namespace
}  // namespace acpclient
