#include "global/readjson.hpp"

#include <gtest/gtest.h>

#include "global/package_log.hpp"
#include "support/nested_json.hpp"

namespace global {
namespace {

// A minimal request context with the members ReadJSON and ReplyWith use.
struct FakeCtx {
  std::string body;
  int status = 200;
  std::string sent;
  bool stopped = false;
  std::string_view Body() const { return body; }
  std::string_view Path() const { return "/api/user/signup"; }
  std::string ClientIP() const { return "10.1.2.3"; }
  void SendJSON(std::string s) { sent = std::move(s); }
  FakeCtx& Status(int code) {
    status = code;
    return *this;
  }
  void StopExecution() { stopped = true; }
};

struct SignUpBody {
  std::string Username;
  std::string Password;
  std::string Email;
  static void Describe(rec::Record<SignUpBody>& r) {
    r.Field("Username", &SignUpBody::Username).Json("username").Rules("required,username");
    r.Field("Password", &SignUpBody::Password).Json("password").Rules("required,password");
    r.Field("Email", &SignUpBody::Email).Json("email").Rules("required,min=6,email");
  }
};

TEST(ReadJSON, UndecodableBodyIs400WithoutBodyAndNoEcho) {
  const char* bodies[] = {"", "{", R"({"password":"hunter2Secret!",)", R"({"username":5})"};
  for (const char* b : bodies) {
    SCOPED_TRACE(b);
    logging::Capture cap;
    FakeCtx c{.body = b};
    SignUpBody req;
    EXPECT_FALSE(ReadJSON(c, req));
    EXPECT_EQ(c.status, 400);
    EXPECT_TRUE(c.stopped);
    EXPECT_TRUE(c.sent.empty());
    auto text = cap.Text();
    EXPECT_NE(text.find("Failed to parse input sent to /api/user/signup by 10.1.2.3: "), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << "the body must not reach the log";
  }
}

struct AnyBody {
  json::Value Extra;
  static void Describe(rec::Record<AnyBody>& r) { r.Field("Extra", &AnyBody::Extra).Json("extra"); }
};

TEST(ReadJSON, NestingBeyondTheCapIsAnUndecodableBody) {
  for (const auto& c : testsupport::kNestingCases) {
    SCOPED_TRACE(testsupport::CaseName(c));
    // The body's own object is the first level.
    const std::string body = R"({"extra":)" + testsupport::NestedText(c.shape, c.depth - 1) + "}";
    logging::Capture cap;
    FakeCtx ctx{.body = body};
    AnyBody req;
    EXPECT_EQ(ReadJSON(ctx, req), c.accepted);
    EXPECT_TRUE(ctx.sent.empty());
    if (c.accepted) {
      EXPECT_EQ(ctx.status, 200);
      EXPECT_EQ(json::Depth(req.Extra), c.depth - 1);
      continue;
    }
    EXPECT_EQ(ctx.status, 400);
    EXPECT_TRUE(ctx.stopped);
    auto text = cap.Text();
    EXPECT_NE(text.find("Failed to parse input sent to /api/user/signup by 10.1.2.3: JSON nesting deeper than 512 "
                        "levels at offset "),
              std::string::npos)
        << text.substr(0, 300);
    EXPECT_EQ(text.find("[[[["), std::string::npos) << "the body must not reach the log";
    EXPECT_EQ(text.find(R"({"a":{"a")"), std::string::npos) << "the body must not reach the log";
  }
}

TEST(ReadJSON, RuleFailuresAnswerTheList) {
  FakeCtx c{.body = R"({"username":"al","password":"Abcdef1!","email":"a@b.c","extra":true})"};
  SignUpBody req;
  EXPECT_FALSE(ReadJSON(c, req));
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(c.sent, R"({"result":false,"data":[{"field":"Username","tag":"username"},)"
                    R"({"field":"Email","tag":"min"}],"code":1009})");
}

TEST(ReadJSON, ValidBodyAndSkipFlag) {
  FakeCtx c{.body = R"({"username":"alice","password":"Abcdef1!","email":"alice@b.co"})"};
  SignUpBody req;
  EXPECT_TRUE(ReadJSON(c, req));
  EXPECT_EQ(req.Username, "alice");
  EXPECT_TRUE(c.sent.empty());

  FakeCtx list{.body = R"(["a","b"])"};
  std::vector<std::string> items;
  EXPECT_TRUE(ReadJSON(list, items, {.skip_validation = true}));
  EXPECT_EQ(items.size(), 2u);
  FakeCtx unchecked{.body = R"(["a"])"};
  EXPECT_FALSE(ReadJSON(unchecked, items));
  EXPECT_NE(unchecked.sent.find(R"("code":1009)"), std::string::npos);
}

TEST(ReplyWith, EnvelopeOfTheRecordOrOfCode1000) {
  FakeCtx c;
  ReplyWith(NewExtError(kCodeNotFound), c);
  EXPECT_EQ(c.sent, R"({"result":false,"data":"","code":1018})");

  logging::Capture cap;
  ReplyError(c, logging::Tagged("brimel_plugin_repo"),
             NewExtError(kCodeAlreadyExists, Error::New("dup key"), "Slug already in use."));
  EXPECT_EQ(c.sent, R"({"result":false,"data":"Slug already in use.","code":1017})");
  ReplyError(c, logging::Tagged("brimel_taxes"), Error::New("disk full"), "Restore failed.");
  EXPECT_EQ(c.sent, R"({"result":false,"data":"Restore failed.","code":1000})");
  EXPECT_EQ(cap.Text(), "[brimel_plugin_repo] dup key\n[brimel_taxes] disk full\n");
  ReplyOK(c);
  EXPECT_EQ(c.sent, R"({"result":true,"data":null,"code":0})");
}

// A failed reply is logged by the caller's own logger: the line carries that
// logger's tag and its app ID (so the backend log store files it under the
// app), and the envelope is the same whichever logger is given.
TEST(ReplyFail, LogsWithTheCallersLogger) {
  struct Case {
    const char* name;
    logging::Logger log;
    Error cause;
    std::string want_message;
    std::string want_app_id;
  };
  const Case cases[] = {
      {"package logger", logging::PackageLogger<"markets">(), Error::New("no such market"), "[markets] no such market",
       ""},
      {"app logger", logging::Tagged("brimel_journal").WithAppID("brimel_journal"), Error::New("disk full"),
       "[brimel_journal] disk full", "brimel_journal"},
      {"untagged logger", logging::Default(), Error::New("plain"), "plain", ""},
      {"sentence as cause", logging::PackageLogger<"themes">(), Error{}, "[themes] Theme not found.", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeCtx c;
    logging::Capture cap;
    ReplyFail(c, tc.log, kCodeNotFound, "Theme not found.", tc.cause);
    EXPECT_EQ(c.sent, R"({"result":false,"data":"Theme not found.","code":1018})");
    auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, logging::Level::kError);
    EXPECT_EQ(lines[0].message, tc.want_message);
    EXPECT_EQ(lines[0].app_id, tc.want_app_id);
  }
}

TEST(ReplyError, CarriesTheAppIDOfTheCallersLogger) {
  FakeCtx c;
  logging::Capture cap;
  ReplyError(c, logging::Tagged("brimel_taxes").WithAppID("brimel_taxes"), Error::New("disk full"));
  EXPECT_EQ(c.sent, R"({"result":false,"data":"Internal error.","code":1000})");
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "[brimel_taxes] disk full");
  EXPECT_EQ(lines[0].app_id, "brimel_taxes");
}

}  // namespace
}  // namespace global
