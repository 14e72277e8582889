// The kind catalogue: the bit each kind needs, body limits, the derived
// kind lists and the plain text the content policy scans.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/chat/message_kinds.hpp"
#include "apps/chat/permissions.hpp"

namespace {

using namespace chat;

TEST(ChatKinds, EachKindNeedsItsBitAndSendabilityFollowsTheTable) {
  struct Case {
    const char* kind;
    bool sendable;
    std::int64_t bit;
    std::size_t limit;
  } cases[] = {
      {"message", true, perm::kSendMessages, 1048576},   {"reaction", true, perm::kAddReactions, 1048576},
      {"edit", false, perm::kSendMessages, 1048576},     {"delete", false, perm::kSendMessages, 1048576},
      {"media", true, perm::kAttachFiles, 1048576},      {"poll", true, perm::kCreatePoll, 1048576},
      {"link-preview", true, perm::kEmbedLinks, 1048576}, {"code-block", true, perm::kSendMessages, 1048576},
      {"trade-card", true, perm::kSendMessages, 1048576}, {"kb-article", true, perm::kSendMessages, 1048576},
      {"kb-pin", true, perm::kPinMessages, 1048576},     {"chart", true, perm::kSendMessages, 262144},
      {"chart-op", true, perm::kSendMessages, 32768},    {"whiteboard", true, perm::kSendMessages, 262144},
      {"whiteboard-op", true, perm::kSendMessages, 65536}, {"call", false, perm::kSendMessages, 1048576},
      {"system", false, perm::kSendMessages, 1048576},
  };
  ASSERT_EQ(KindNames().size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& k = cases[i];
    EXPECT_EQ(KindNames()[i], k.kind) << "catalogue order";
    const KindSpec* spec = LookupKind(k.kind);
    ASSERT_NE(spec, nullptr) << k.kind;
    EXPECT_EQ(spec->sendable, k.sendable) << k.kind;
    EXPECT_EQ(KindPermission(k.kind), k.bit) << k.kind;
    EXPECT_EQ(KindMaxBodyBytes(k.kind), k.limit) << k.kind;
  }
  EXPECT_EQ(LookupKind("Message"), nullptr);
  EXPECT_EQ(LookupKind(""), nullptr);
  EXPECT_EQ(KindPermission("nonsense"), perm::kSendMessages);
  EXPECT_EQ(KindMaxBodyBytes("nonsense"), 1048576u);
  EXPECT_FALSE(LookupKind("trade-card")->policy_scanned);
}

TEST(ChatKinds, NotifyableAndSearchableKindsAreTheSameNineInOrder) {
  const std::vector<std::string_view> nine = {"message",    "media",      "poll",  "link-preview", "code-block",
                                              "trade-card", "kb-article", "chart", "whiteboard"};
  EXPECT_EQ(std::vector<std::string_view>(NotifyableKinds().begin(), NotifyableKinds().end()), nine);
  EXPECT_EQ(std::vector<std::string_view>(SearchableKinds().begin(), SearchableKinds().end()), nine);
}

TEST(ChatKinds, ThePlainTextOfEachKindIsReadFromItsRecord) {
  struct Case {
    const char* kind;
    const char* body;
    const char* text;
  } cases[] = {
      {"message", R"({"text":"hi there","mentions":["x"]})", "hi there"},
      {"media", R"({"text":"caption","blobId":"b"})", "caption"},
      {"system", R"({"event":"member-join","text":"@ann joined the server"})", "@ann joined the server"},
      {"poll", R"({"question":"Q?","options":["a","b"],"multi":true})", "Q?\na\nb"},
      {"link-preview", R"({"url":"https://x.example"})", "https://x.example\n\n"},
      {"link-preview", R"({"url":"u","title":"t","description":"d","thumbnail":"p"})", "u\nt\nd"},
      {"code-block", R"({"language":"go","code":"x := 1"})", "x := 1"},
      {"chart", R"({"v":1,"note":"breakout"})", "breakout"},
      {"whiteboard", R"({"v":1,"name":"plan"})", "plan"},
      {"kb-article", R"({"title":"A","folder":"F","tags":["x",{"label":"y","color":"#fff"}],"doc":{}})",
       "A\nF\nx\ny"},
      {"edit", R"({"targetSeq":3,"text":"t","article":{"title":"A","folder":"F","tags":["x","y"]}})",
       "t\nA\nF\nx\ny"},
      {"edit", R"({"targetSeq":3,"text":"t"})", "t"},
      {"edit", R"({"targetSeq":3,"text":"t","chart":{"note":"n"}})", "t"},
      // No text: kinds without an extractor, unknown kinds, empty bodies and
      // bodies that do not read as the kind's record.
      {"trade-card", R"({"text":"hidden"})", ""},
      {"reaction", R"({"emoji":"x"})", ""},
      {"nonsense", R"({"text":"x"})", ""},
      {"message", "", ""},
      {"message", R"({"text":5})", ""},
      {"message", R"(["text"])", ""},
      {"poll", R"({"question":"Q","options":"a"})", ""},
      {"kb-article", R"({"title":"A","tags":[1]})", ""},
      {"message", "{not json", ""},
  };
  for (const Case& k : cases) EXPECT_EQ(AllTextFields(k.kind, k.body), k.text) << k.kind << " " << k.body;
}

}  // namespace
