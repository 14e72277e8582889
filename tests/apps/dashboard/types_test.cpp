// Which widget configs link an AI job: the weakly typed "jobId" of an
// "aiJob" widget, and nothing for any other widget.

#include <gtest/gtest.h>

#include "apps/dashboard/types/types.hpp"
#include "global/json.hpp"

namespace {

using dashboard::types::LinkedJobID;
using dashboard::types::Widget;

TEST(DashboardWidget, LinkedJobIsTheNonZeroJobIDOfAnAIJobWidget) {
  struct Case {
    const char* name;
    const char* type;
    const char* config;  // JSON text, or "null"
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"integer", "aiJob", R"({"jobId": 42})", 42},
      {"float", "aiJob", R"({"jobId": 42.0})", 42},
      {"string", "aiJob", R"({"jobId": "42"})", 42},
      {"key in other case", "aiJob", R"({"JobId": 7})", 7},
      {"other keys beside", "aiJob", R"({"title": "x", "jobId": 9})", 9},
      {"zero", "aiJob", R"({"jobId": 0})", std::nullopt},
      {"no job ID", "aiJob", R"({"title": "x"})", std::nullopt},
      {"null config", "aiJob", "null", std::nullopt},
      {"not a number", "aiJob", R"({"jobId": "abc"})", std::nullopt},
      {"negative", "aiJob", R"({"jobId": -3})", std::nullopt},
      {"another kind", "sessionBell", R"({"jobId": 42})", std::nullopt},
      {"type differs in case", "aijob", R"({"jobId": 42})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Widget w{.ID = 1, .UserID = 2, .Type = c.type};
    auto parsed = json::Parse(c.config);
    ASSERT_TRUE(parsed.ok());
    if (!parsed->is_null()) w.Config = parsed->get<std::map<std::string, json::Value>>();
    EXPECT_EQ(LinkedJobID(w), c.want);
  }
}

}  // namespace
