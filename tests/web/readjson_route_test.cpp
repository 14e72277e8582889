// Request decoding through the real chain: a bare 400 for undecodable JSON,
// the code-1009 list for rule failures.
#include <gtest/gtest.h>

#include "global/readjson.hpp"
#include "web/app.hpp"
#include "web/ctx.hpp"
#include "web/test_client.hpp"
#include "support/nested_json.hpp"

namespace web {
namespace {

struct Greeting {
  std::string Name;
  std::string Email;
  static void Describe(rec::Record<Greeting>& r) {
    r.Field("Name", &Greeting::Name).Json("name").Rules("required,min=3");
    r.Field("Email", &Greeting::Email).Json("email").Rules("required,email");
  }
};

TEST(ReadJSONRoute, BareBadRequestAndRuleList) {
  App app;
  app.Use([](Ctx& c) {
    c.Set("X-Seen", "1");
    c.Next();
  });
  app.Post("/json", [](Ctx& c) {
    Greeting g;
    if (!global::ReadJSON(c, g)) return;
    global::ReplyOK(c, g);
  });
  TestClient client(app);

  auto bad = client.Post("/json", "{");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "");
  EXPECT_EQ(bad.Header("X-Seen"), "1") << "middleware that ran before keeps its headers";

  auto rules = client.Post("/json", R"({"name":"al","email":"nope"})");
  EXPECT_EQ(rules.status, 200);
  EXPECT_EQ(rules.body, R"({"result":false,"data":[{"field":"Name","tag":"min"},{"field":"Email","tag":"email"}],"code":1009})");

  auto ok = client.Post("/json", R"({"name":"alice","email":"a@b.co","extra":1})");
  EXPECT_EQ(ok.body, R"({"result":true,"data":{"name":"alice","email":"a@b.co"},"code":0})");
}

struct AnyValue {
  json::Value Extra;
  static void Describe(rec::Record<AnyValue>& r) { r.Field("Extra", &AnyValue::Extra).Json("extra"); }
};

TEST(ReadJSONRoute, NestingBeyondTheCapIsABareBadRequest) {
  App app;
  app.Post("/json", [](Ctx& c) {
    AnyValue v;
    if (!global::ReadJSON(c, v)) return;
    global::ReplyOK(c, v);
  });
  TestClient client(app);
  for (const auto& c : testsupport::kNestingCases) {
    SCOPED_TRACE(testsupport::CaseName(c));
    // The body's own object is the first level.
    const std::string body = R"({"extra":)" + testsupport::NestedText(c.shape, c.depth - 1) + "}";
    auto res = client.Post("/json", body);
    if (c.accepted) {
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.body, R"({"result":true,"data":)" + body + R"(,"code":0})");
    } else {
      EXPECT_EQ(res.status, 400);
      EXPECT_EQ(res.body, "");
    }
  }
}

}  // namespace
}  // namespace web
