#include "acpclient/update_reader.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "global/json.hpp"
#include "support/nested_json.hpp"

namespace acpclient {
namespace {

const std::string kHead = R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":)";
const std::string kTail = "}}";

std::string Update(const std::string& update) { return kHead + update + kTail; }
std::string Chunk(const std::string& content) {
  return Update(R"({"sessionUpdate":"agent_message_chunk","messageId":"m1","content":)" + content + "}");
}

// What the tree reader delivers for a line: the whole update object, when
// the line is a well-formed "session/update" notification.
std::optional<SessionUpdate> TreeRead(const std::string& line) {
  Json doc;
  try {
    if (json::OffsetPastMaxDepth(line) < line.size()) return std::nullopt;
    doc = Json::parse(line);
    if (!doc.is_object() || doc.value("method", Json()) != "session/update") return std::nullopt;
    if (doc.contains("id") && !doc["id"].is_null()) return std::nullopt;
    SessionUpdate u;
    Json& p = doc.at("params");
    if (auto s = p.find("sessionId"); s != p.end() && !s->is_null()) u.SessionID = s->get<std::string>();
    Json& up = p.at("update");
    if (!up.is_object()) return std::nullopt;
    if (auto k = up.find("sessionUpdate"); k != up.end() && !k->is_null()) u.Kind = k->get<std::string>();
    u.Parsed = std::make_shared<const Json>(up);
    return u;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

TEST(UpdateReaderTest, ChunkLinesDecodeAsTheTreeReaderDecodesThem) {
  struct Case {
    const char* name;
    std::string line;
    std::string kind, session, message, type, text;
  } cases[] = {
      {"compact", Chunk(R"({"type":"text","text":"hello"})"), "agent_message_chunk", "s1", "m1", "text", "hello"},
      {"spaced",
       " { \"method\" : \"session/update\" ,\r\n\t\"params\" : { \"update\" : { \"sessionUpdate\" : \"agent_thought_chunk\" , "
       "\"content\" : { \"text\" : \"hm\" , \"type\" : \"text\" } } , \"sessionId\" : \"s2\" } } ",
       "agent_thought_chunk", "s2", "", "text", "hm"},
      {"unknown members at every level are skipped",
       R"({"x":[1,-2.5e+3,true,false,null,{"y":[]}],"method":"session/update","jsonrpc":"2.0","params":{"_meta":{"a":{"b":"}"}},)"
       R"("update":{"content":{"type":"text","text":"t","annotations":{"k":[0.5,"]"]}},"sessionUpdate":"agent_message_chunk","extra":{}},"sessionId":"s1"},"z":0})",
       "agent_message_chunk", "s1", "", "text", "t"},
      {"an ID of null", R"({"jsonrpc":"2.0","id":null,"method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"n"}}}})",
       "agent_message_chunk", "s1", "", "text", "n"},
      {"escapes", Chunk(R"({"type":"text","text":"a\nb\t\"q\" \\ \/ \u00e9 \ud83d\ude00 \u0041\b\f\r"})"), "agent_message_chunk", "s1", "m1",
       "text", "a\nb\t\"q\" \\ / \u00e9 \U0001F600 A\b\f\r"},
      {"UTF-8 as sent", Chunk("{\"type\":\"text\",\"text\":\"\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80 \xef\xbf\xbd\"}"), "agent_message_chunk", "s1",
       "m1", "text", "\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80 \xef\xbf\xbd"},
      {"nulls read as empty",
       Update(R"({"sessionUpdate":"agent_message_chunk","messageId":null,"content":{"type":"text","text":null,"size":null,"resource":null}})"),
       "agent_message_chunk", "s1", "", "text", ""},
      {"no content", Update(R"({"sessionUpdate":"agent_message_chunk","messageId":"m2","content":null})"), "agent_message_chunk", "s1", "m2", "", ""},
      {"a session of null", R"({"method":"session/update","params":{"sessionId":null,"update":{"sessionUpdate":"agent_message_chunk"}}})",
       "agent_message_chunk", "", "", "", ""},
      {"an image block", Chunk(R"({"type":"image","data":"AAA=","mimeType":"image/png","size":-0})"), "agent_message_chunk", "s1", "m1", "image", ""},
      {"a resource link with size",
       Chunk(R"({"type":"resource_link","uri":"file:///a","name":"a","title":"A","description":"d","size":9223372036854775807})"),
       "agent_message_chunk", "s1", "m1", "resource_link", ""},
      {"512 levels in all",
       Update(R"({"sessionUpdate":"agent_message_chunk","deep":)" + testsupport::NestedText(testsupport::Nesting::kArrays, 509) + "}"),
       "agent_message_chunk", "s1", "", "", ""},
  };
  // One record read over and over keeps nothing of the line before.
  SessionUpdate reused;
  for (const auto& c : cases) {
    SessionUpdate got;
    ASSERT_EQ(ReadChunkUpdate(c.line, got), ChunkRead::kChunk) << c.name;
    ASSERT_EQ(ReadChunkUpdate(c.line, reused), ChunkRead::kChunk) << c.name;
    EXPECT_EQ(reused.RawJSON(), got.RawJSON()) << c.name;
    EXPECT_EQ(reused.SessionID, got.SessionID) << c.name;
    EXPECT_EQ(reused.Chunk->Content.Size, got.Chunk->Content.Size) << c.name;
    EXPECT_EQ(got.Kind, c.kind) << c.name;
    EXPECT_EQ(got.SessionID, c.session) << c.name;
    ASSERT_TRUE(got.Chunk.has_value()) << c.name;
    EXPECT_FALSE(got.Parsed) << c.name;
    AgentMessageChunk chunk;
    ASSERT_FALSE(got.Decode(chunk)) << c.name;
    EXPECT_EQ(chunk.MessageID, c.message) << c.name;
    EXPECT_EQ(chunk.Content.Type, c.type) << c.name;
    EXPECT_EQ(chunk.Content.Text, c.text) << c.name;

    // The tree reader's record, field by field.
    auto tree = TreeRead(c.line);
    ASSERT_TRUE(tree.has_value()) << c.name;
    EXPECT_EQ(tree->Kind, got.Kind) << c.name;
    EXPECT_EQ(tree->SessionID, got.SessionID) << c.name;
    AgentMessageChunk want;
    ASSERT_FALSE(tree->Decode(want)) << c.name;
    EXPECT_EQ(Marshal(want.Content), Marshal(chunk.Content)) << c.name;
    EXPECT_EQ(want.Content.Size, chunk.Content.Size) << c.name;
    EXPECT_EQ(want.Content.Resource.has_value(), chunk.Content.Resource.has_value()) << c.name;
    EXPECT_EQ(want.MessageID, chunk.MessageID) << c.name;
  }
}

TEST(UpdateReaderTest, EveryKindOfByteAtEveryOffsetOfAStringReadsAsTheTreeReaderReadsIt) {
  // The string scan takes many bytes a step: a byte that ends the plain run
  // (or one just outside what ends it) must count wherever it falls.
  const struct {
    const char* name;
    std::string bytes;
  } kinds[] = {
      {"the closing quote", ""},        {"an escape", R"(\n)"},          {"an escaped quote", R"(\")"},
      {"a raw control byte", "\x1f"},   {"a raw NUL", std::string(1, '\0')}, {"a space", " "},
      {"DEL", "\x7f"},                  {"two-byte UTF-8", "\xc3\xa9"},  {"four-byte UTF-8", "\xf0\x9f\x98\x80"},
      {"a lone continuation byte", "\x80"}, {"a byte never in UTF-8", "\xff"}, {"a tilde", "~"},
  };
  for (const auto& kind : kinds) {
    for (std::size_t offset = 0; offset <= 40; ++offset) {
      for (std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{17}}) {
        const std::string text = std::string(offset, 'a') + kind.bytes + std::string(after, 'b');
        const std::string line = Chunk(R"({"type":"text","text":")" + text + R"("})");
        const std::string where = std::string(kind.name) + " at " + std::to_string(offset) + ", " +
                                  std::to_string(after) + " after";
        auto tree = TreeRead(line);
        SessionUpdate got;
        const ChunkRead read = ReadChunkUpdate(line, got);
        if (!tree) {
          EXPECT_EQ(read, ChunkRead::kOther) << where;
          continue;
        }
        ASSERT_EQ(read, ChunkRead::kChunk) << where;
        AgentMessageChunk want, chunk;
        ASSERT_FALSE(tree->Decode(want)) << where;
        ASSERT_FALSE(got.Decode(chunk)) << where;
        EXPECT_EQ(chunk.Content.Text, want.Content.Text) << where;
      }
    }
  }
}

TEST(UpdateReaderTest, LinesItCannotReadExactlyGoToTheTreeReader) {
  const std::string deep = testsupport::NestedText(testsupport::Nesting::kObjects, 510);
  struct Case {
    const char* name;
    std::string line;
  } cases[] = {
      // Not a chunk notification.
      {"a request", R"({"jsonrpc":"2.0","id":1,"method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk"}}})"},
      {"an ID of 0", R"({"id":0,"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk"}}})"},
      {"another method", R"({"method":"session/other","params":{"update":{"sessionUpdate":"agent_message_chunk"}}})"},
      {"a response", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"a result beside the method", R"({"method":"session/update","result":1,"params":{"update":{"sessionUpdate":"agent_message_chunk"}}})"},
      {"an error beside the method", R"({"method":"session/update","error":1,"params":{"update":{"sessionUpdate":"agent_message_chunk"}}})"},
      {"a tool call", Update(R"({"sessionUpdate":"tool_call","toolCallId":"t"})")},
      {"no kind", Update(R"({"content":{"type":"text","text":"x"}})")},
      {"a kind of null", Update(R"({"sessionUpdate":null})")},
      {"no update", R"({"method":"session/update","params":{"sessionId":"s1"}})"},
      {"no params", R"({"method":"session/update"})"},
      {"an array", R"([{"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk"}}}])"},
      // Types the records refuse or keep differently.
      {"a method of another type", R"({"method":1,"params":{"update":{"sessionUpdate":"agent_message_chunk"}}})"},
      {"params not an object", R"({"method":"session/update","params":[]})"},
      {"an update that is text", Update(R"("agent_message_chunk")")},
      {"a session ID that is a number", R"({"method":"session/update","params":{"sessionId":1,"update":{"sessionUpdate":"agent_message_chunk"}}})"},
      {"a kind that is a number", Update(R"({"sessionUpdate":1})")},
      {"a message ID that is a number", Update(R"({"sessionUpdate":"agent_message_chunk","messageId":7})")},
      {"text that is a number", Chunk(R"({"type":"text","text":1})")},
      {"content that is a list", Chunk("[]")},
      {"a size with a fraction", Chunk(R"({"type":"text","size":1.5})")},
      {"a size with an exponent", Chunk(R"({"type":"text","size":1e2})")},
      {"a size past 64 bits", Chunk(R"({"type":"text","size":9223372036854775808})")},
      {"a size that is text", Chunk(R"({"type":"text","size":"1"})")},
      {"a block type kept raw", Chunk(R"({"type":"widget","text":"x"})")},
      {"a resource", Chunk(R"({"type":"resource","resource":{"uri":"file:///a","text":"x"}})")},
      // Members a tree would read differently.
      {"a repeated text", Chunk(R"({"type":"text","text":"a","text":"b"})")},
      {"a repeated content", Update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text"},"content":null})")},
      {"a repeated kind", Update(R"({"sessionUpdate":"agent_message_chunk","sessionUpdate":"tool_call"})")},
      {"a repeated method", R"({"method":"session/update","method":"x","params":{"update":{"sessionUpdate":"agent_message_chunk"}}})"},
      {"a repeated update", R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk"},"update":{}}})"},
      {"an escaped member name", Chunk(R"({"type":"text","te\u0078t":"a"})")},
  };
  for (const auto& c : cases) {
    SessionUpdate got;
    EXPECT_EQ(ReadChunkUpdate(c.line, got), ChunkRead::kOther) << c.name;
  }
  // Malformed text, refused by the tree reader too, which names the fault.
  Case malformed[] = {
      {"not JSON", "not json"},
      {"text after the object", Chunk(R"({"type":"text","text":"a"})") + " x"},
      {"two objects", Chunk(R"({"type":"text"})") + "{}"},
      {"a trailing comma", Chunk(R"({"type":"text",})")},
      {"a missing colon", Chunk(R"({"type" "text"})")},
      {"an unclosed object", kHead + R"({"sessionUpdate":"agent_message_chunk")"},
      {"an unclosed string", Chunk(R"({"type":"text","text":"a)")},
      {"a raw tab in a string", Chunk("{\"type\":\"text\",\"text\":\"a\tb\"}")},
      {"a raw NUL in a string", Chunk(std::string("{\"type\":\"text\",\"text\":\"a") + '\0' + "b\"}")},
      {"an unknown escape", Chunk(R"({"type":"text","text":"\x41"})")},
      {"a short \\u escape", Chunk(R"({"type":"text","text":"\u00e"})")},
      {"a lone high surrogate", Chunk(R"({"type":"text","text":"\ud83d"})")},
      {"a high surrogate before a letter", Chunk(R"({"type":"text","text":"\ud83d\u0041"})")},
      {"a lone low surrogate", Chunk(R"({"type":"text","text":"\ude00"})")},
      {"an overlong UTF-8 sequence", Chunk("{\"type\":\"text\",\"text\":\"\xc0\xaf\"}")},
      {"an encoded surrogate", Chunk("{\"type\":\"text\",\"text\":\"\xed\xa0\x80\"}")},
      {"a stray continuation byte", Chunk("{\"type\":\"text\",\"text\":\"\x80\"}")},
      {"a cut sequence", Chunk("{\"type\":\"text\",\"text\":\"\xe2\x82\"}")},
      {"past U+10FFFF", Chunk("{\"type\":\"text\",\"text\":\"\xf4\x90\x80\x80\"}")},
      {"a leading zero", Update(R"({"sessionUpdate":"agent_message_chunk","n":01})")},
      {"a bare minus", Update(R"({"sessionUpdate":"agent_message_chunk","n":-})")},
      {"a point without digits", Update(R"({"sessionUpdate":"agent_message_chunk","n":1.})")},
      {"an exponent without digits", Update(R"({"sessionUpdate":"agent_message_chunk","n":1e+})")},
      {"a misspelt literal", Update(R"({"sessionUpdate":"agent_message_chunk","n":nul})")},
      {"513 levels in all", Update(R"({"sessionUpdate":"agent_message_chunk","deep":)" + deep + "}")},
      {"200,000 levels", Update(R"({"sessionUpdate":"agent_message_chunk","deep":)" +
                                testsupport::NestedText(testsupport::Nesting::kArrays, 200000) + "}")},
  };
  for (const auto& c : malformed) {
    SessionUpdate got;
    EXPECT_EQ(ReadChunkUpdate(c.line, got), ChunkRead::kOther) << c.name;
    EXPECT_FALSE(TreeRead(c.line).has_value()) << c.name;
    EXPECT_FALSE(json::Parse(c.line).ok()) << c.name;
  }
}

// A chunk line as agents stream them: `value` is the text's raw JSON value,
// `after` what follows it inside the content block.
std::string Streamed(const std::string& session, const std::string& kind, const std::string& message,
                     const std::string& value, const std::string& after = "") {
  return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":")" + session +
         R"(","update":{"sessionUpdate":")" + kind + R"(","messageId":")" + message +
         R"(","content":{"type":"text","text":)" + value + after + "}}}}";
}

TEST(UpdateReaderTest, LinesReadOneAfterAnotherComeOutAsEachReadWholeWould) {
  const std::string msg = "agent_message_chunk", thought = "agent_thought_chunk";
  const auto line = [&](const std::string& value) { return Streamed("s1", msg, "m1", value); };
  struct Case {
    const char* name;
    std::vector<std::string> lines;
  } cases[] = {
      {"only the text changes",
       {line(R"("a")"), line(R"("bc")"), line(R"("")"), line("null"), line(R"("d\n\u00e9\"")"),
        line("\"\xf0\x9f\x98\x80\""), line(R"("e")")}},
      {"the text holds the bytes after it", {line(R"("a")"), line(R"("x\"}}}}")"), line(R"("\"}}}}")")}},
      {"the message changes", {line(R"("a")"), Streamed("s1", msg, "m2", R"("b")"), Streamed("s1", msg, "m2", R"("c")")}},
      {"the session changes", {line(R"("a")"), Streamed("s2", msg, "m1", R"("b")")}},
      {"message and thought in turn",
       {line(R"("a")"), Streamed("s1", thought, "m1", R"("b")"), line(R"("c")"), Streamed("s1", thought, "m1", R"("d")")}},
      {"a member after the text comes and goes",
       {line(R"("a")"), Streamed("s1", msg, "m1", R"("b")", R"(,"size":3)"), Streamed("s1", msg, "m1", R"("c")", R"(,"size":3)"),
        line(R"("d")")}},
      {"the bytes after the text change",
       {Streamed("s1", msg, "m1", R"("a")", R"(,"size":3)"), Streamed("s1", msg, "m1", R"("b")", R"(,"size":4)"),
        Streamed("s1", msg, "m1", R"("c")", R"(,"size":4)"), Streamed("s1", msg, "m1", R"("d")", R"(,"type":"text")")}},
      {"a repeated text where the text was", {line(R"("a")"), line(R"("b","text":"c")"), line(R"("d")")}},
      {"two values where the text was", {line(R"("a")"), line(R"("b" "c")"), line(R"("b",)")}},
      {"space around the text", {line(R"("a")"), line(R"( "b")"), line(R"("c" )"), line(R"("d")")}},
      {"text of another type", {line(R"("a")"), line("1"), line("{}"), line("nul"), line(R"("b")")}},
      {"malformed text", {line(R"("a")"), line(R"("b)"), line("\"\x01\""), line(R"("\q")"), line("\"\xc0\xaf\""), line(R"("c")")}},
      {"a line cut short", {line(R"("a")"), line(R"("a")").substr(0, 40), line(R"("b")")}},
      {"lines of other kinds between",
       {line(R"("a")"), Update(R"({"sessionUpdate":"tool_call","toolCallId":"t"})"), line(R"("b")"),
        Chunk(R"({"type":"image","data":"AAA="})"), line(R"("c")"), Chunk(R"({"type":"text"})"), line(R"("d")")}},
  };
  for (const auto& c : cases) {
    ChunkLines lines;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      const std::string where = std::string(c.name) + ", line " + std::to_string(i + 1);
      SessionUpdate whole;
      const ChunkRead want = ReadChunkUpdate(c.lines[i], whole);
      ASSERT_EQ(lines.Read(c.lines[i]), want) << where;
      if (want != ChunkRead::kChunk) continue;
      const SessionUpdate& got = lines.Update();
      EXPECT_EQ(got.Kind, whole.Kind) << where;
      EXPECT_EQ(got.SessionID, whole.SessionID) << where;
      EXPECT_EQ(got.RawJSON(), whole.RawJSON()) << where;
      ASSERT_TRUE(got.Chunk.has_value()) << where;
      EXPECT_EQ(got.Chunk->Content.Size, whole.Chunk->Content.Size) << where;
      EXPECT_FALSE(got.Parsed) << where;
    }
  }
}

TEST(UpdateReaderTest, AChunkUpdateWritesAndDecodesFromItsRecord) {
  const std::string line =
      Update(R"({"sessionUpdate":"agent_message_chunk","messageId":"m1","extra":[1],"content":{"text":"hi","type":"text","x":2}})");
  SessionUpdate u;
  ASSERT_EQ(ReadChunkUpdate(line, u), ChunkRead::kChunk);
  EXPECT_EQ(u.RawJSON(), R"({"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"text","text":"hi"}})");
  // Another record decodes from that text: a chunk carries no plan entries.
  PlanUpdate plan{.Entries = {{"left over", "", ""}}};
  ASSERT_FALSE(u.Decode(plan));
  EXPECT_TRUE(plan.Entries.empty());
  // A record that wants the content as a list refuses it as the tree does.
  auto tree = TreeRead(line);
  ASSERT_TRUE(tree.has_value());
  ToolCallUpdate tool, tree_tool;
  auto err = u.Decode(tool);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), tree->Decode(tree_tool).Text());
  EXPECT_EQ(err.Text().rfind(R"(acp: decode session update "agent_message_chunk": )", 0), 0u) << err.Text();
}

}  // namespace
}  // namespace acpclient
