#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "global/time.hpp"
#include "notifications/message/message_builder.hpp"

namespace {

using notifications::BuiltMessage;
using notifications::MessageContext;

const global::Time kMarch1 = global::Time::Date(2024, 3, 1, 14, 30, 0, 0, global::Location::UTC());
const global::Time kMarch1Berlin = global::Time::Date(2024, 3, 1, 15, 30, 0, 0, global::FixedZone("CET", 3600));

MessageContext Context() {
  return {{"version", "1.2"},
          {"currentVersion", "1.1"},
          {"count", 3},
          {"ratio", 0.25},
          {"ok", true},
          {"list", json::Value::array({"a", "b"})},
          {"eventTime", kMarch1},
          {"berlin", kMarch1Berlin}};
}

TEST(ApplyTemplate, RendersActionsOverTheContextAndLeavesFailingTextsAsWritten) {
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"key", "Update {{.version}} is out", "Update 1.2 is out"},
      {"two keys", "{{.currentVersion}} -> {{.version}}", "1.1 -> 1.2"},
      {"escaped line break", "first\\nsecond", "first\nsecond"},
      {"escape after an action", "v{{.version}}\\n\\nbye", "v1.2\n\nbye"},
      {"backslash before another letter", "C:\\temp", "C:\\temp"},
      {"missing key", "Session {{.sessionID}} waits", "Session <no value> waits"},
      {"number and condition", "{{.count}} {{if gt .count 2}}many{{else}}few{{end}}", "3 many"},
      {"float", "{{.ratio}}", "0.25"},
      {"loop", "{{range $i, $v := .list}}{{$i}}={{$v}};{{end}}", "0=a;1=b;"},
      {"printf", "{{printf \"%05.1f\" .ratio}}", "000.2"},
      {"time as it is", "{{.eventTime}}", "2024-03-01 14:30:00 +0000 UTC"},
      {"datetime", "{{formatDateTime .eventTime \"datetime\" false}}", "2024-03-01 14:30:00"},
      {"short", "on {{formatDateTime .eventTime \"short\" false}}", "on 2024-03-01"},
      {"time of day", "{{formatDateTime .eventTime \"TIME\" false}}", "14:30:00"},
      {"iso", "{{formatDateTime .eventTime \"iso\" false}}", "2024-03-01T14:30:00Z"},
      {"human pattern", "{{formatDateTime .eventTime \"DD.MM.YYYY HH:mm\" false}}", "01.03.2024 14:30"},
      {"own zone kept", "{{formatDateTime .berlin \"rfc3339\" false}}", "2024-03-01T15:30:00+01:00"},
      {"unclosed action", "Update {{.version\\nnow", "Update {{.version\\nnow"},
      {"unknown function", "{{nope .version}}\\n", "{{nope .version}}\\n"},
      {"time function on a text", "At {{formatDateTime .version \"iso\" false}}\\n", "At {{formatDateTime .version \"iso\" false}}\\n"},
      {"time function on a missing key", "{{formatDateTime .nope \"iso\" false}}", "{{formatDateTime .nope \"iso\" false}}"},
      {"time function with a text flag", "{{formatDateTime .eventTime \"iso\" \"yes\"}}", "{{formatDateTime .eventTime \"iso\" \"yes\"}}"},
      {"time function with a number format", "{{formatDateTime .eventTime 7 false}}", "{{formatDateTime .eventTime 7 false}}"},
      {"time function short of arguments", "{{formatDateTime .eventTime \"iso\"}}", "{{formatDateTime .eventTime \"iso\"}}"},
      {"execution error drops partial output", "Hi {{.version}} {{index .list 5}}", "Hi {{.version}} {{index .list 5}}"},
      {"empty", "", ""},
      {"plain", "no actions here", "no actions here"},
  };
  const MessageContext ctx = Context();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(notifications::ApplyTemplate(tc.text, ctx), tc.want);
  }
}

TEST(ApplyTemplate, LocalFlagMovesTheTimeIntoTheServersZone) {
  const MessageContext ctx = Context();
  const global::Time local = kMarch1Berlin.In(global::Location::Local());
  const std::string moved = notifications::ApplyTemplate("{{formatDateTime .berlin \"datetime\" true}}", ctx);
  EXPECT_EQ(moved, local.Format("2006-01-02 15:04:05"));
  if (local.Zone().offset != 3600) {
    EXPECT_NE(moved, notifications::ApplyTemplate("{{formatDateTime .berlin \"datetime\" false}}", ctx));
  }
}

TEST(ApplyTemplate, ARenderingPastItsBoundsLeavesTheTextAsWritten) {
  const std::string half(notifications::kMaxOutputBytes / 2 + 1, 'x');
  const MessageContext ctx = {{"half", half}, {"ten", json::Value::array({0, 1, 2, 3, 4, 5, 6, 7, 8, 9})}};
  struct Case {
    std::string name, text, want;  // want empty: the text as written
  } cases[] = {
      {"output at half the bound", "{{.half}}", half},
      {"output past the bound", "{{.half}}{{.half}}", ""},
      {"a thousand steps", "{{range .ten}}{{range $.ten}}{{range $.ten}}.{{end}}{{end}}{{end}}", std::string(1000, '.')},
      {"steps past the bound",
       "{{range .ten}}{{range $.ten}}{{range $.ten}}{{range $.ten}}{{range $.ten}}.{{end}}{{end}}{{end}}{{end}}{{end}}", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(notifications::ApplyTemplate(tc.text, ctx), tc.want.empty() ? tc.text : tc.want);
  }
}

TEST(MessageBuilder, RendersEachTextOnItsOwnOnlyWhenAContextIsSet) {
  struct Case {
    std::string name;
    bool with_context;
    MessageContext context;
    BuiltMessage want;
  } cases[] = {
      {"no context: texts as set, escapes included", false, {},
       {.title = "Update {{.version}}", .message = "a\\nb", .rcpt = "{{.chat"}},
      {"empty context still renders", true, {},
       {.title = "Update <no value>", .message = "a\nb", .rcpt = "{{.chat"}},
      {"each text on its own", true, {{"version", "2.0"}, {"chat", "-100"}},
       {.title = "Update 2.0", .message = "a\nb", .rcpt = "{{.chat"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto b = notifications::NewMessage().SetTitle("Update {{.version}}").SetMessage("a\\nb").SetRcpt("{{.chat");
    if (tc.with_context) b.SetContext(tc.context);
    EXPECT_EQ(b.Build(), tc.want);
  }
  auto rcpt = notifications::NewMessage().SetRcpt("{{.chat}}").SetContext({{"chat", "-100"}}).Build();
  EXPECT_EQ(rcpt, (BuiltMessage{.title = "", .message = "", .rcpt = "-100"}));
}

TEST(MessageBuilder, ConcurrentBuildsRenderIndependently) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 200; ++i) {
        auto built = notifications::NewMessage()
                         .SetTitle("{{.n}}")
                         .SetMessage("{{formatDateTime .at \"short\" false}}")
                         .SetContext({{"n", t * 1000 + i}, {"at", kMarch1.AddDate(0, 0, t)}})
                         .Build();
        const std::string day = "2024-03-0" + std::to_string(1 + t);
        if (built.title != std::to_string(t * 1000 + i) || built.message != day) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace
