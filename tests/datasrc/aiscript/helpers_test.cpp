// The helper library as scripts see it: decimals (checked against Python's
// decimal module), dates, collections, number formatting and HTTP.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "context/context.hpp"
#include "datasrc/aiscript/aiscript.hpp"
#include "scripting/runtime.hpp"
#include "support/temp_dir.hpp"

namespace {

using aiscript::HTTPFn;
using aiscript::HTTPResponse;

class HelpersTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(scripting::InitPlatform()); }

  // The [result] section of `expr`, or the run's error.
  static std::string Val(const std::string& expr, const HTTPFn& http = {}) {
    auto out = aiscript::RunScript(context::Background(), expr, {}, http);
    if (!out.ok()) return "ERROR " + out.error().Text();
    const std::string& s = *out;
    if (s.rfind("[result]\n", 0) != 0) return "NO RESULT " + s;
    return s.substr(9, s.size() - 10);
  }
  // The message of the Error that `expr` throws.
  static std::string Thrown(const std::string& expr, const HTTPFn& http = {}) {
    auto out = aiscript::RunScript(context::Background(),
                                   "try { " + expr + "; console.log('no error') } catch (e) { console.log((e instanceof "
                                   "Error ? '' : 'not an Error: ') + e.message) }",
                                   {}, http);
    if (!out.ok()) return "ERROR " + out.error().Text();
    if (out->rfind("[console]\n", 0) != 0 || out->size() < 12) return "NO CONSOLE " + *out;
    return out->substr(10, out->size() - 12);
  }
};

struct Case {
  const char* expr;
  const char* want;
};

TEST_F(HelpersTest, Decimals) {
  const Case cases[] = {
      {"add('0.1', '0.2')", "\"0.3\""},
      {"add(0.1, 0.2)", "\"0.3\""},
      {"sub('1', '1.0001')", "\"-0.0001\""},
      {"mul('1.10', '2')", "\"2.2\""},
      {"mul('123456789012345678', '10')", "\"1234567890123456780\""},
      // a number argument is the double the script holds
      {"mul(123456789012345678, '10')", "\"1234567890123456800\""},
      {"div('1', '3')", "\"0.3333333333333333\""},
      {"div('2', '3')", "\"0.6666666666666667\""},
      {"div(5, 0)", "\"0\""},
      {"div('-1', '8')", "\"-0.125\""},
      {"pct(1, 3)", "\"33.33333333333333\""},
      {"pct(5, 0)", "\"0\""},
      {"pct('25', '200')", "\"12.5\""},
      {"max('1.0', '1')", "\"1\""},
      {"max('2', '10')", "\"10\""},
      {"min('-1', '-1.5')", "\"-1.5\""},
      {"abs('-0.50')", "\"0.5\""},
      {"neg('0')", "\"0\""},
      {"neg(2)", "\"-2\""},
      {"round('2.345', 2)", "\"2.35\""},
      {"round('-2.345', 2)", "\"-2.35\""},
      {"round('1.50', 1)", "\"1.5\""},
      {"round('1250', -2)", "\"1300\""},
      {"round('2.5', NaN)", "\"3\""},
      {"round('2.4449', 2.9)", "\"2.44\""},
      {"toFixed('1.5', 3)", "\"1.500\""},
      {"toFixed('1234.5', 0)", "\"1235\""},
      {"toFixed('-0.004', 2)", "\"0.00\""},
      {"toFixed('1250', -2)", "\"1300\""},
      {"sum([])", "\"0\""},
      {"sum(['1.5', 2, '-0.25'])", "\"3.25\""},
      {"[eq('1.0', 1), neq('1.50', '1.5'), gt('10', '9'), lt('-1', '0'), gte('2', '2.00'), lte('3', '2')]",
       "[\n  true,\n  false,\n  true,\n  true,\n  true,\n  false\n]"},
      {"[isZero('0.000'), isNeg('-0.1'), isPos('0'), isPos(1e-7)]", "[\n  true,\n  true,\n  false,\n  true\n]"},
      {"add('1e3', '1')", "\"1001\""},
      {"add('1', '2', 'ignored')", "\"3\""},
  };
  for (const auto& tc : cases) EXPECT_EQ(Val(tc.expr), tc.want) << tc.expr;
}

TEST_F(HelpersTest, ArgumentFailures) {
  const Case cases[] = {
      {"add(true, 1)", "add() first argument: expected string or number, got bool"},
      {"mul(1, null)", "mul() second argument: expected string or number, got <nil>"},
      {"gt({}, 1)", "gt() first argument: expected string or number, got map[string]interface {}"},
      {"add(1)", "add() requires 2 arguments"},
      {"round('1')", "round() requires 2 arguments"},
      {"toFixed([], 1)", "toFixed() first argument: expected string or number, got []interface {}"},
      {"abs()", "abs() requires 1 argument"},
      {"isZero(false)", "isZero(): expected string or number, got bool"},
      {"sum()", "sum() requires an array argument"},
      {"sum('12')", "sum() argument must be an array, got string"},
      {"sum({})", "sum() argument must be an array, got map[string]interface {}"},
      {"sum(() => 1)", "sum() argument must be an array, got func"},
      {"toFixed('1', 1e9)", "toFixed() places must be at most 10000"},
  };
  for (const auto& tc : cases) EXPECT_EQ(Thrown(tc.expr), tc.want) << tc.expr;

  // The parser's own texts follow the helper's prefix.
  const Case prefixes[] = {
      {"add('abc', 1)", "add() first argument: "},
      {"div(1, '1.2.3')", "div() second argument: "},
      {"neg('--1')", "neg(): "},
      {"sum(['1', 'x'])", "sum() element 1: "},
      {"formatNumber('1,000')", "formatNumber(): "},
  };
  for (const auto& tc : prefixes) {
    const std::string got = Thrown(tc.expr);
    EXPECT_EQ(got.rfind(tc.want, 0), 0u) << tc.expr << " -> " << got;
  }
}

// Runs Python's decimal module over `lines` ("op a b") and returns its
// answers, one a line.
std::vector<std::string> PythonDecimal(const std::vector<std::string>& lines) {
  testsupport::TempDir dir;
  const std::string in = dir.Write("in.txt", [&] {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }());
  const std::string py = dir.Write("oracle.py", R"py(
import sys
from decimal import Decimal, getcontext, ROUND_HALF_UP
getcontext().prec = 400
def text(d):
    s = format(d, 'f')
    if '.' in s:
        s = s.rstrip('0').rstrip('.')
    if s in ('-0', ''):
        s = '0'
    return s
q16 = Decimal(1).scaleb(-16)
for line in open(sys.argv[1]):
    op, a, b = line.split()
    a, b = Decimal(a), Decimal(b)
    if op == 'add': r = text(a + b)
    elif op == 'sub': r = text(a - b)
    elif op == 'mul': r = text(a * b)
    elif op == 'div': r = '0' if b == 0 else text((a / b).quantize(q16, rounding=ROUND_HALF_UP))
    elif op == 'pct': r = '0' if b == 0 else text((a / b).quantize(q16, rounding=ROUND_HALF_UP) * 100)
    elif op == 'round':
        p = int(b)
        r = text(a) if -a.as_tuple().exponent <= p else text(a.quantize(Decimal(1).scaleb(-p), rounding=ROUND_HALF_UP))
    elif op == 'toFixed':
        p = int(b)
        r = format(a.quantize(Decimal(1).scaleb(-p), rounding=ROUND_HALF_UP), 'f')
    elif op == 'cmp': r = str((a > b) - (a < b))
    print(r)
)py");
  std::vector<std::string> out;
  FILE* f = ::popen(("/usr/bin/python3 " + py + " " + in).c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  std::string all;
  while (std::fgets(buf, sizeof buf, f) != nullptr) all += buf;
  ::pclose(f);
  std::istringstream ss(all);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

TEST_F(HelpersTest, DecimalsAgreeWithPython) {
  std::mt19937_64 rng(20240305);
  auto number = [&] {
    std::uniform_int_distribution<int> len(1, 22), frac(0, 12), digit(0, 9), sign(0, 3);
    std::string s = sign(rng) == 0 ? "-" : "";
    const int n = len(rng);
    for (int i = 0; i < n; ++i) s += static_cast<char>('0' + digit(rng));
    const int f = frac(rng);
    if (f > 0) {
      s += '.';
      for (int i = 0; i < f; ++i) s += static_cast<char>('0' + (i + 1 == f ? 5 : digit(rng)));  // ties to round
    }
    return s;
  };
  const char* ops[] = {"add", "sub", "mul", "div", "pct", "round", "toFixed", "cmp"};
  std::vector<std::string> lines;
  std::string script = "[";
  for (int i = 0; i < 400; ++i) {
    const std::string op = ops[i % 8];
    const std::string a = number();
    std::string b = number();
    if (op == "round" || op == "toFixed") b = std::to_string(std::uniform_int_distribution<int>(0, 9)(rng));
    if (op == "div" && i % 40 == 3) b = "0.000";
    lines.push_back(op + " " + a + " " + b);
    const std::string call = op == "cmp" ? "(gt('" + a + "', '" + b + "') ? '1' : lt('" + a + "', '" + b +
                                               "') ? '-1' : '0')"
                                         : op + "('" + a + "', '" + b + "')";
    script += (i ? "," : "") + call;
  }
  script += "].join('\\n')";
  const auto want = PythonDecimal(lines);
  ASSERT_EQ(want.size(), lines.size()) << "python3 did not answer every line";
  auto out = aiscript::RunScript(context::Background(), script, {}, {});
  ASSERT_TRUE(out.ok()) << out.error().Text();
  // the result is one JSON string with \n between the answers
  std::string joined = out->substr(10, out->size() - 12);
  std::vector<std::string> got;
  std::size_t pos = 0;
  while (true) {
    auto next = joined.find("\\n", pos);
    got.push_back(joined.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    if (next == std::string::npos) break;
    pos = next + 2;
  }
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << lines[i];
}

TEST_F(HelpersTest, Dates) {
  const Case cases[] = {
      {"parseDate('2024-03-05T23:30:00+02:00')",
       "{\n  \"day\": 5,\n  \"hour\": 21,\n  \"minute\": 30,\n  \"month\": 3,\n  \"second\": 0,\n  \"unix\": "
       "1709674200,\n  \"year\": 2024\n}"},
      {"Object.keys(parseDate('2024-03-05')).join()", "\"year,month,day,hour,minute,second,unix\""},
      {"parseDate('2024-03-05').unix", "1709596800"},
      {"parseDate('2024-03-05T10:00:00').hour", "10"},
      {"parseDate('2024-03-05T10:00:00.123456789Z').second", "0"},
      {"parseDate('2024-03-05T10:00:07.5').second", "7"},
      {"parseDate('1999-12-31T23:59:59-00:30').day", "1"},
      {"formatDate('2024-03-05', 'yearmonth')", "\"2024-03\""},
      {"formatDate('2024-03-05T23:30:00+02:00', 'datetime')", "\"2024-03-05 21:30:00\""},
      {"['date', 'year', 'month', 'time'].map(l => formatDate('2024-03-05T07:08:09Z', l)).join('|')",
       "\"2024-03-05|2024|03|07:08:09\""},
      {"formatDate('2024-03-05', 'Jan 2006')", "\"Mar 2024\""},
      {"formatDate('2024-03-05T15:04:05Z', 'Monday 2 January 3:04PM MST')", "\"Tuesday 5 March 3:04PM UTC\""},
      {"formatDate('2024-03-05', 'week')", "\"week\""},
  };
  for (const auto& tc : cases) EXPECT_EQ(Val(tc.expr), tc.want) << tc.expr;

  const Case failures[] = {
      {"parseDate()", "parseDate() requires a date string argument"},
      {"formatDate('2024-03-05')", "formatDate() requires (isoString, layout) arguments"},
      {"parseDate('2024-03-05 10:00:00')", "cannot parse date \"2024-03-05 10:00:00\""},
      {"formatDate('05.03.2024', 'date')", "cannot parse date \"05.03.2024\""},
      {"parseDate('2024-03-05T10:00:00 UTC')", "cannot parse date \"2024-03-05T10:00:00 UTC\""},
      {"parseDate('2024-3-5')", "cannot parse date \"2024-3-5\""},
  };
  for (const auto& tc : failures) EXPECT_EQ(Thrown(tc.expr), tc.want) << tc.expr;
}

TEST_F(HelpersTest, Collections) {
  const Case cases[] = {
      {"JSON.stringify(groupBy([{a: 'x', n: 1}, {n: 2}, {a: 'x', n: 3}, {a: null, n: 4}, {a: true, n: 5}], 'a'))",
       R"("{\"x\":[{\"a\":\"x\",\"n\":1},{\"a\":\"x\",\"n\":3}],\"\u003cnil\u003e\":[{\"n\":2},{\"a\":null,\"n\":4}],\"true\":[{\"a\":true,\"n\":5}]}")"},
      {"Object.keys(groupBy([{k: 'b'}, {k: 'a'}, {k: 'b'}], 'k')).join()", "\"b,a\""},
      {"sortBy([{v: '10'}, {v: 'x'}, {v: '9'}], 'v').map(o => o.v).join()", "\"9,10,x\""},
      {"sortBy([{v: '10'}, {v: 'x'}, {v: '9'}], 'v', 'DESC').map(o => o.v).join()", "\"9,10,x\""},
      {"sortBy([{v: '10'}, {v: 'x'}, {v: '9'}], 'v', 'desc').map(o => o.v).join()", "\"x,10,9\""},
      {"sortBy([{v: 2.5}, {v: -1}, {v: '2.49'}, {v: 100}], 'v').map(o => o.v).join()", "\"-1,2.49,2.5,100\""},
      // ascending keeps equal keys in input order
      {"sortBy([{k: 1, i: 0}, {k: 0, i: 1}, {k: 1, i: 2}, {k: 0, i: 3}, {k: 1, i: 4}], 'k').map(o => o.i).join()",
       "\"1,3,0,2,4\""},
      {"const a = [{v: 2}, {v: 1}]; const s = sortBy(a, 'v'); [a[0].v, s[0].v, s !== a]", "[\n  2,\n  1,\n  true\n]"},
      // a non-object is neither less nor greater than anything: no failure, and
      // the objects around it still get ordered by the merges they meet in
      {"sortBy([{v: 2}, 7, {v: 1}], 'v').map(o => typeof o === 'object' ? o.v : 'n').join()", "\"1,2,n\""},
      {"sortBy([], 'v').length", "0"},
      {"formatNumber(1234567.891)", "\"1,234,567.89\""},
      {"formatNumber('-1234.5', 0)", "\"-1,235\""},
      {"formatNumber(999.999)", "\"1,000.00\""},
      {"formatNumber('123')", "\"123.00\""},
      {"formatNumber('123456', 1)", "\"123,456.0\""},
      {"formatNumber('0.5', 0)", "\"1\""},
  };
  for (const auto& tc : cases) EXPECT_EQ(Val(tc.expr), tc.want) << tc.expr;

  const Case failures[] = {
      {"groupBy([{a: 1}])", "groupBy() requires (array, key) arguments"},
      {"groupBy('x', 'a')", "groupBy() first argument must be an array, got string"},
      {"groupBy([{a: 1}, 2], 'a')", "groupBy() array elements must be objects"},
      {"sortBy([])", "sortBy() requires (array, key) arguments"},
      {"sortBy({}, 'a')", "sortBy() first argument must be an array, got map[string]interface {}"},
      {"formatNumber()", "formatNumber() requires a number argument"},
      {"formatNumber(true)", "formatNumber(): expected string or number, got bool"},
  };
  for (const auto& tc : failures) EXPECT_EQ(Thrown(tc.expr), tc.want) << tc.expr;
}

struct Sent {
  std::string method, url, body;
  std::map<std::string, std::string> headers;
};

TEST_F(HelpersTest, HTTP) {
  std::vector<Sent> sent;
  HTTPFn http = [&](std::string_view method, std::string_view url, const std::map<std::string, std::string>& headers,
                    std::string_view body) -> global::Result<HTTPResponse> {
    sent.push_back({std::string(method), std::string(url), std::string(body), headers});
    if (url.find("refused") != std::string_view::npos) return global::Error::New("user denied the request");
    if (url.find("missing") != std::string_view::npos) return HTTPResponse{404, "no such page"};
    return HTTPResponse{201, "{\"ok\":true}"};
  };
  EXPECT_EQ(Val("httpGet('https://a.example/missing')", http), "\"no such page\"");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].body, "");

  sent.clear();
  EXPECT_EQ(Val("httpRequest({url: 'https://a.example/x', method: 'post', headers: {'X-N': 5, 'X-S': 's'}, "
                "body: {a: 1}})",
                http),
            "{\n  \"body\": \"{\\\"ok\\\":true}\",\n  \"status\": 201\n}");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body, "") << "a body that is not a string is sent as none";
  EXPECT_EQ(sent[0].headers, (std::map<std::string, std::string>{{"X-N", "5"}, {"X-S", "s"}}));

  sent.clear();
  EXPECT_EQ(Val("httpRequest({url: 'https://a.example/y', method: 7, headers: 'x', body: 'raw'}).status", http),
            "201");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].body, "raw");
  EXPECT_TRUE(sent[0].headers.empty());

  const Case failures[] = {
      {"httpGet()", "httpGet() requires a URL argument"},
      {"httpGet('')", "httpGet() URL must not be empty"},
      {"httpRequest()", "httpRequest() requires an options object"},
      {"httpRequest('https://a.example')", "httpRequest() argument must be an options object"},
      {"httpRequest([])", "httpRequest() argument must be an options object"},
      {"httpRequest({method: 'GET'})", "httpRequest() requires a 'url' field"},
      {"httpRequest({url: ''})", "httpRequest() requires a 'url' field"},
      {"httpRequest({url: 5})", "httpRequest() requires a 'url' field"},
      {"httpGet('https://a.example/refused')",
       "HTTP request to https://a.example/refused failed: user denied the request"},
      {"httpRequest({url: 'https://a.example/refused'})",
       "HTTP request to https://a.example/refused failed: user denied the request"},
  };
  for (const auto& tc : failures) EXPECT_EQ(Thrown(tc.expr, http), tc.want) << tc.expr;
}

}  // namespace
