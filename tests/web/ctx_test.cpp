#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "web/app.hpp"
#include "web/internal/file_util.hpp"
#include "web/test_client.hpp"

namespace web {
namespace {

namespace fs = std::filesystem;

using testsupport::TempDir;

TEST(Ctx, BodyCanBeReadAgainByLaterHandlers) {
  App app;
  app.Use([](Ctx& c) {
    c.SetLocals("first", std::string(c.Body()));
    c.Next();
  });
  app.Post("/echo", [](Ctx& c) { c.SendString(*c.LocalsAs<std::string>("first") + "|" + std::string(c.Body())); });
  TestClient client(app);
  EXPECT_EQ(client.Post("/echo", "{\"a\":1}").body, "{\"a\":1}|{\"a\":1}");
}

TEST(Ctx, QueryHeadersAndDecodedPath) {
  App app;
  app.Get("/q/:p", [](Ctx& c) {
    c.SendString(std::string(c.Path()) + "|" + std::string(c.OriginalURL()) + "|" + std::string(c.Query("a")) + "|" +
                 std::string(c.Query("b", "def")) + "|" + std::string(c.Query("sp")) + "|" +
                 std::string(c.Header("x-custom")) + "|" + std::string(c.Param("p")) + "|" + c.RequestedPath());
  });
  TestClient client(app);
  auto res = client.Get("/q//x/../a%20b%25?a=1&a=2&sp=x+y%21", {{"X-Custom", "v"}});
  EXPECT_EQ(res.body, "/q/a b%|/q//x/../a%20b%25?a=1&a=2&sp=x+y%21|1|def|x y!|v|a b%|/q//x/../a b%");
  // An encoded slash has no one form: refused before any handler runs.
  EXPECT_EQ(client.Get("/q/a%2Fb").status, 400);
}

TEST(Ctx, ARequestFieldIsFoundInAnyCaseAsTheFirstOfItsNameAmongFewOrMany) {
  App app;
  app.Get("/h", [](Ctx& c) {
    std::string out;
    for (const char* name : {"x-dup", "X-LATE", "x-fill-3", "X-None", "host"}) out += std::string(c.Header(name)) + "|";
    c.SendString(out);
  });
  TestClient client(app);
  struct Case {
    const char* what;
    int fillers;  // fields before the late pair
    const char* want;
  };
  const Case cases[] = {
      {"a few fields", 5, "first|yes|f3||test.local|"},
      {"past the fields walked one by one", 30, "first|yes|f3||test.local|"},
  };
  for (const Case& k : cases) {
    std::vector<std::pair<std::string, std::string>> headers = {{"X-Dup", "first"}, {"X-Dup", "second"}};
    for (int i = 0; i < k.fillers; ++i) headers.emplace_back("X-Fill-" + std::to_string(i), "f" + std::to_string(i));
    headers.emplace_back("X-Late", "yes");
    headers.emplace_back("x-late", "no");
    auto res = client.Get("/h", headers);
    EXPECT_EQ(res.body, k.want) << k.what;
  }
}

TEST(Ctx, CookiesAreReadSetAndKeptByTheJar) {
  App app;
  app.Get("/login", [](Ctx& c) {
    c.SetCookie({.name = "sid", .value = "abc", .max_age = 3600, .secure = true, .http_only = true,
                 .same_site = SameSite::kLax});
    c.SendString("in");
  });
  app.Get("/whoami", [](Ctx& c) { c.SendString(std::string(c.Cookies("sid"))); });
  app.Get("/logout", [](Ctx& c) {
    c.SetCookie({.name = "sid", .max_age = -1});
    c.SendString("out");
  });
  TestClient client(app);
  auto login = client.Get("/login");
  EXPECT_EQ(login.Header("Set-Cookie"), "sid=abc; Path=/; Max-Age=3600; HttpOnly; Secure; SameSite=Lax");
  EXPECT_EQ(client.Get("/whoami").body, "abc");
  client.Get("/logout");
  EXPECT_EQ(client.Cookie("sid"), "");
  EXPECT_EQ(client.Get("/whoami").body, "");
  // Several cookies in one header, with spaces and quotes.
  client.SetCookie("other", "1");
  EXPECT_EQ(client.Get("/whoami", {{"Cookie", "a=1;  sid=\"q\" ; b=2"}}).body, "q");
}

TEST(Ctx, ResponseHeadersWithLineBreaksAreRefused) {
  App app;
  app.Get("/r", [](Ctx& c) {
    c.Set("X-Bad", "a\r\nInjected: 1");
    c.Redirect("/next\r\nX: y");
  });
  TestClient client(app);
  auto res = client.Get("/r");
  EXPECT_EQ(res.Header("X-Bad"), "");
  EXPECT_EQ(res.Header("Injected"), "");
  EXPECT_EQ(res.Header("Location"), "");
  EXPECT_EQ(res.status, 302);
}

TEST(Ctx, ALineBreakOrNulAnywhereInAFieldIsRefusedAndOtherBytesPass) {
  // Every offset of a value read eight bytes at a time and of its tail, and
  // neighbours of the refused bytes (form feed, 0x0E, high bytes) that pass.
  struct Case {
    std::string value;
    bool kept;
  };
  std::vector<Case> cases;
  for (char bad : {'\r', '\n', '\0'}) {
    for (std::size_t at = 0; at < 20; ++at) {
      std::string v(20, 'a');
      v[at] = bad;
      cases.push_back({v, false});
    }
  }
  cases.push_back({std::string("\x0c\x0e\x0b\x09\x01\x7f\x80\xff\xfe\x0c\x0e", 11), true});
  cases.push_back({std::string(17, '\x0e'), true});
  cases.push_back({"", true});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    App app;
    const std::string value = cases[i].value;
    app.Get("/r", [&value](Ctx& c) {
      c.Set("X-Set", value);
      c.Append("X-Append", value);
      c.SendString("ok");
    });
    TestClient client(app);
    auto res = client.Get("/r");
    EXPECT_EQ(res.Headers("X-Set").size(), cases[i].kept ? 1U : 0U);
    EXPECT_EQ(res.Headers("X-Append").size(), cases[i].kept ? 1U : 0U);
    if (cases[i].kept) EXPECT_EQ(res.Header("X-Set"), value);
  }
}

TEST(Ctx, ResponseFieldsAreSetAppendedReadAndRemovedByNameInAnyCase) {
  App app;
  std::vector<std::string> seen;
  app.Get("/f", [&seen](Ctx& c) {
    c.Set("Cache-Control", "no-store");
    c.Append("Vary", "Cookie");
    c.Append("vary", "Accept-Encoding");
    seen.emplace_back(c.ResponseHeader("VARY"));  // the first of the name
    c.Set("cache-control", "private");
    seen.emplace_back(c.ResponseHeader("Cache-Control"));
    c.Set("X-Gone", "1");
    c.RemoveHeader("x-gone");
    seen.emplace_back(c.ResponseHeader("X-Gone"));
    // A value read before it is replaced by a longer one stays readable.
    std::string_view before = c.ResponseHeader("Cache-Control");
    for (int i = 0; i < 40; ++i) c.Append("X-Many", std::string(100, static_cast<char>('a' + i % 26)));
    seen.emplace_back(before);
    c.SendString("ok");
  });
  TestClient client(app);
  auto res = client.Get("/f");
  EXPECT_EQ(seen, (std::vector<std::string>{"Cookie", "private", "", "private"}));
  EXPECT_EQ(res.Headers("Cache-Control"), (std::vector<std::string>{"private"}));
  auto vary = res.Headers("Vary");
  EXPECT_NE(std::find(vary.begin(), vary.end(), "Cookie"), vary.end());
  EXPECT_NE(std::find(vary.begin(), vary.end(), "Accept-Encoding"), vary.end());
  EXPECT_TRUE(res.Headers("X-Gone").empty());
  auto many = res.Headers("X-Many");
  ASSERT_EQ(many.size(), 40U);
  EXPECT_EQ(many[39], std::string(100, static_cast<char>('a' + 39 % 26)));
}

TEST(Ctx, ClientAddressResolverHook) {
  App app;
  app.Get("/ip", [](Ctx& c) { c.SendString(c.ClientIP() + "|" + std::string(c.RemoteAddr())); });
  TestClient client(app);
  EXPECT_EQ(client.Do({.target = "/ip", .remote_addr = "10.0.0.1"}).body, "10.0.0.1|10.0.0.1");
  app.SetClientAddressResolver([](Ctx& c) {
    auto fwd = c.Header("X-Forwarded-For");
    return fwd.empty() ? std::string(c.RemoteAddr()) : std::string(fwd);
  });
  EXPECT_EQ(client.Do({.target = "/ip", .headers = {{"X-Forwarded-For", "1.2.3.4"}}, .remote_addr = "10.0.0.1"}).body,
            "1.2.3.4|10.0.0.1");
}

// The date of cookies and Last-Modified, as strftime writes it in the C
// locale, and read back; around leap days, year ends, before 1970 and
// past the four-digit years.
TEST(HttpDate, WritesWhatStrftimeWritesAndReadsItBack) {
  for (std::time_t t : {std::time_t{0}, std::time_t{-1}, std::time_t{-86400 * 366}, std::time_t{951782400},
                        std::time_t{1709164799}, std::time_t{1709251199}, std::time_t{1735689599},
                        std::time_t{1798446257}, std::time_t{2147483648}, std::time_t{4102444800},
                        std::time_t{253402300799}, std::time_t{253402300800}}) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char want[64];
    std::size_t n = std::strftime(want, sizeof want, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    EXPECT_EQ(internal::HttpDate(t), std::string(want, n)) << t;
    // Reading takes four-digit years only.
    if (t < std::time_t{253402300800}) EXPECT_EQ(internal::ParseHttpDate(internal::HttpDate(t)), t) << t;
  }
}

TEST(Multipart, FieldsAndFiles) {
  App app;
  app.Post("/up", [](Ctx& c) {
    auto form = c.Multipart();
    if (!form.ok()) return c.Status(400).SendString(form.error().Text());
    const FormFile* f = (*form)->File("doc");
    c.SendString(*(*form)->Value("title") + "|" + f->filename + "|" + f->content_type + "|" + f->data + "|" +
                 std::to_string((*form)->fields.size()));
  });
  const std::string body =
      "preamble\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"title\"\r\n\r\n"
      "Hello\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"doc\"; filename=\"a \\\"b\\\".txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n"
      "line1\r\nline2 --XyZ not a boundary\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"empty\"\r\n\r\n"
      "\r\n"
      "--XyZ--\r\n";
  TestClient client(app);
  auto res = client.Post("/up", body, "multipart/form-data; boundary=\"XyZ\"");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "Hello|a \"b\".txt|text/plain|line1\r\nline2 --XyZ not a boundary|2");
}

TEST(Multipart, MalformedBodiesFailWithoutEchoingInput) {
  struct Case {
    std::string name, content_type, body, want;
  } cases[] = {
      {"no boundary", "multipart/form-data", "x", "multipart: missing boundary"},
      {"not multipart", "application/json", "{}", "multipart: not a multipart/form-data body"},
      {"unterminated", "multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv",
       "multipart: malformed body"},
      {"no disposition", "multipart/form-data; boundary=b", "--b\r\nX-Secret: s3cret\r\n\r\nv\r\n--b--",
       "multipart: part without form-data disposition"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = ParseMultipart(tc.content_type, tc.body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), tc.want);
  }
  std::string many = "";
  for (int i = 0; i < 5; ++i) many += "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n";
  many += "--b--";
  auto r = ParseMultipart("multipart/form-data; boundary=b", many, {.max_parts = 4});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "multipart: too many parts");
  EXPECT_TRUE(ParseMultipart("multipart/form-data; boundary=b", many, {.max_parts = 5}).ok());
}

TEST(Multipart, APartIsAFileOnlyWithAFilenameParameter) {
  struct Case {
    std::string disposition;
    bool file;
    std::string name, filename;
  } cases[] = {
      {"form-data; name=\"my_filename\"", false, "my_filename", ""},
      {"form-data; name=\"note\"; comment=\"filename\"", false, "note", ""},
      {"form-data; name=\"a; filename=b\"", false, "a; filename=b", ""},
      {"form-data; name=filename", false, "filename", ""},
      {"form-data; name=\"f\"; filename=\"\"", true, "f", ""},
      {"form-data; name=\"f\"; FileName=\"r.txt\"", true, "f", "r.txt"},
      // A backslash escapes a quote or a backslash; any other stays.
      {R"(form-data; name="f"; filename="C:\dir\a.txt")", true, "f", R"(C:\dir\a.txt)"},
      {R"(form-data; name="f"; filename="C:\\dir\\a.txt")", true, "f", R"(C:\dir\a.txt)"},
      {R"(form-data; name="a\"b\c"; filename="x\"y")", true, R"(a"b\c)", R"(x"y)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.disposition);
    auto r = ParseMultipart("multipart/form-data; boundary=b",
                            "--b\r\nContent-Disposition: " + tc.disposition + "\r\n\r\nv\r\n--b--");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    if (tc.file) {
      ASSERT_EQ(r->files.size(), 1u);
      EXPECT_TRUE(r->fields.empty());
      EXPECT_EQ(r->files[0].field, tc.name);
      EXPECT_EQ(r->files[0].filename, tc.filename);
      EXPECT_EQ(r->files[0].data, "v");
    } else {
      ASSERT_EQ(r->fields.size(), 1u);
      EXPECT_TRUE(r->files.empty());
      EXPECT_EQ(r->fields[0].first, tc.name);
      EXPECT_EQ(r->fields[0].second, "v");
    }
  }
}

TEST(SendFile, RangesAndConditionalRequests) {
  TempDir dir;
  const std::string path = dir.Write("data.txt", "0123456789");
  App app;
  app.Get("/f", [&](Ctx& c) { c.SendFile(path); });
  app.Get("/missing", [&](Ctx& c) { c.SendFile(dir.Path() + "/nope"); });
  TestClient client(app);

  auto full = client.Get("/f");
  ASSERT_EQ(full.status, 200);
  EXPECT_EQ(full.body, "0123456789");
  EXPECT_EQ(full.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(full.Header("Accept-Ranges"), "bytes");
  const std::string etag(full.Header("ETag"));
  const std::string modified(full.Header("Last-Modified"));
  ASSERT_FALSE(etag.empty());

  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body, content_range;
  } cases[] = {
      {"first bytes", {{"Range", "bytes=0-3"}}, 206, "0123", "bytes 0-3/10"},
      {"open end", {{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
      {"suffix", {{"Range", "bytes=-2"}}, 206, "89", "bytes 8-9/10"},
      {"end past size", {{"Range", "bytes=5-100"}}, 206, "56789", "bytes 5-9/10"},
      {"unsatisfiable", {{"Range", "bytes=10-"}}, 416, "Range Not Satisfiable", "bytes */10"},
      {"several ranges: whole file", {{"Range", "bytes=0-1,3-4"}}, 200, "0123456789", ""},
      {"malformed: whole file", {{"Range", "lines=1-2"}}, 200, "0123456789", ""},
      {"stale If-Range: whole file", {{"Range", "bytes=0-1"}, {"If-Range", "\"old\""}}, 200, "0123456789", ""},
      {"matching If-Range", {{"Range", "bytes=0-1"}, {"If-Range", etag}}, 206, "01", "bytes 0-1/10"},
      {"etag matches", {{"If-None-Match", "\"x\", " + etag}}, 304, "", ""},
      {"weak etag matches", {{"If-None-Match", "W/" + etag}}, 304, "", ""},
      {"etag differs", {{"If-None-Match", "\"x\""}}, 200, "0123456789", ""},
      {"not modified since", {{"If-Modified-Since", modified}}, 304, "", ""},
      {"modified since", {{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200, "0123456789", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = client.Get("/f", tc.headers);
    EXPECT_EQ(res.status, tc.status);
    EXPECT_EQ(res.body, tc.body);
    EXPECT_EQ(res.Header("Content-Range"), tc.content_range);
  }
  EXPECT_EQ(client.Get("/missing").status, 404);
}

}  // namespace
}  // namespace web
