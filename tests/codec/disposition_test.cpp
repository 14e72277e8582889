#include "codec/disposition.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/percent.hpp"

namespace {

// The parameters of a disposition value as a client splits them: at ";"
// outside a quoted string, with quoted-pair escapes honoured.
std::vector<std::string> Params(const std::string& v) {
  std::vector<std::string> out(1);
  bool quoted = false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char ch = v[i];
    if (quoted && ch == '\\' && i + 1 < v.size()) {
      out.back() += v.substr(i, 2);
      ++i;
    } else if (ch == '"') {
      quoted = !quoted;
      out.back() += ch;
    } else if (ch == ';' && !quoted) {
      out.emplace_back();
    } else {
      out.back() += ch;
    }
  }
  return out;
}

TEST(AttachmentDisposition, HostileNamesStayOneValueWithTheirBytesEncoded) {
  struct Case {
    const char* name;
    std::string file;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "report.csv", "attachment; filename=\"report.csv\"; filename*=UTF-8''report.csv"},
      {"non-ASCII, one stand-in per character", "Bericht M\xc3\xa4rz \xe2\x82\xac.csv",
       "attachment; filename=\"Bericht M_rz _.csv\"; filename*=UTF-8''Bericht%20M%C3%A4rz%20%E2%82%AC.csv"},
      {"quotes and backslash", "a\"b\\c.txt",
       "attachment; filename=\"a_b_c.txt\"; filename*=UTF-8''a%22b%5Cc.txt"},
      {"CR LF header injection", "x.txt\r\nSet-Cookie: a=b",
       "attachment; filename=\"x.txt__Set-Cookie: a=b\"; filename*=UTF-8''x.txt%0D%0ASet-Cookie%3A%20a%3Db"},
      {"parameter injection", "a.txt\"; filename=evil.exe",
       "attachment; filename=\"a.txt_; filename=evil.exe\"; filename*=UTF-8''a.txt%22%3B%20filename%3Devil.exe"},
      {"path separators", "../../etc/passwd", "attachment; filename=\".._.._etc_passwd\"; filename*=UTF-8''..%2F..%2Fetc%2Fpasswd"},
      {"windows path", "C:\\x\\y.bat", "attachment; filename=\"C:_x_y.bat\"; filename*=UTF-8''C%3A%5Cx%5Cy.bat"},
      {"apostrophe and semicolon", "quote';.zip",
       "attachment; filename=\"quote';.zip\"; filename*=UTF-8''quote%27%3B.zip"},
      {"percent", "100%.txt", "attachment; filename=\"100_.txt\"; filename*=UTF-8''100%25.txt"},
      {"attr-char kept", "a!#$&+-.^_`|~b", "attachment; filename=\"a!#$&+-.^_`|~b\"; filename*=UTF-8''a!#$&+-.^_`|~b"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "attachment; filename=\"a_b_\"; filename*=UTF-8''a%00b%7F"},
      {"empty", "", "attachment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string v = codec::AttachmentDisposition(c.file);
    EXPECT_EQ(v, c.want);
    for (unsigned char ch : v) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << static_cast<int>(ch);
    if (c.file.empty()) continue;
    // Exactly "attachment", filename and filename*, whatever the name holds,
    // and filename* reads back as the name's bytes.
    const auto params = Params(v);
    ASSERT_EQ(params.size(), 3u) << v;
    EXPECT_EQ(params[0], "attachment");
    EXPECT_EQ(params[1].rfind(" filename=\"", 0), 0u) << params[1];
    const std::string mark = " filename*=UTF-8''";
    ASSERT_EQ(params[2].rfind(mark, 0), 0u) << params[2];
    auto back = codec::PercentDecode(params[2].substr(mark.size()), codec::kPathSegment);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.file);
  }
}

}  // namespace
