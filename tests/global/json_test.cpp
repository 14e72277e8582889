// The nesting cap on every walk over a JSON value, the source digits that
// parsed documents keep for numbers a double cannot hold, and the leaf
// writers of the stable form.
#include "global/json.hpp"
#include "global/json_valid.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "global/format.hpp"
#include "global/mapstruct.hpp"
#include "global/rec.hpp"
#include "global/validate.hpp"
#include "support/nested_json.hpp"

namespace {

using testsupport::CaseName;
using testsupport::kNestingCases;
using testsupport::NestedText;
using testsupport::NestedValue;
using testsupport::Nesting;
using testsupport::OpenerWidth;

// The refusal for a document whose level 513 opens `prefix_width` bytes and
// `prefix_levels` levels in, followed by openers of `shape`.
std::string TooDeep(Nesting shape, std::size_t prefix_width = 0, std::size_t prefix_levels = 0) {
  const std::size_t offset = prefix_width + (json::kMaxDepth - prefix_levels) * OpenerWidth(shape);
  return global::Sprintf("JSON nesting deeper than 512 levels at offset %d", offset);
}

struct Holder {
  json::Value Extra;
  static void Describe(rec::Record<Holder>& r) { r.Field("Extra", &Holder::Extra).Json("extra"); }
};

TEST(NestedJSON, ParseAcceptsTheCapAndRefusesDeeperWithTheOffset) {
  for (const auto& c : kNestingCases) {
    SCOPED_TRACE(CaseName(c));
    const std::string text = NestedText(c.shape, c.depth);
    auto parsed = json::Parse(text);
    auto doc = json::ParseDocument(text);
    if (c.accepted) {
      ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
      ASSERT_TRUE(doc.ok()) << doc.error().Text();
      EXPECT_EQ(json::Depth(*parsed), c.depth);
      EXPECT_EQ(json::Dump(*parsed), text);
      EXPECT_EQ(json::Dump(doc->Root()), text);
    } else {
      ASSERT_FALSE(parsed.ok());
      ASSERT_FALSE(doc.ok());
      EXPECT_EQ(parsed.error().Text(), TooDeep(c.shape));
      EXPECT_EQ(doc.error().Text(), TooDeep(c.shape));
    }
  }
}

TEST(NestedJSON, BracketsInsideStringsDoNotCount) {
  // 600 brackets of text at level 1, then 512 real levels: accepted.
  const std::string quoted = "\"" + std::string(600, '[') + "\\\"{\"";
  std::string text = "[" + quoted + "," + NestedText(Nesting::kArrays, 511) + "]";
  auto parsed = json::Parse(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
  EXPECT_EQ(json::Depth(*parsed), 512u);
  // One level more: the offset skips the string and names the real bracket.
  text = "[" + quoted + "," + NestedText(Nesting::kArrays, 512) + "]";
  EXPECT_EQ(json::Parse(text).error().Text(), TooDeep(Nesting::kArrays, 1 + quoted.size() + 1, 1));
}

TEST(NestedJSON, SyntaxErrorsKeepTheirOwnMessages) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {std::string(512, '['), "unexpected end of JSON input"},
      {"[1,x]", "invalid JSON at offset 3"},
      {"{\"a\":1}}", "invalid JSON at offset 7"},
      {"1e999", "invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    auto parsed = json::Parse(c.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().Text(), c.want);
  }
}

TEST(NestedJSON, RecordFieldDecodesWithinTheCapOnly) {
  // The record's own object is level 1, so the field holds depth - 1 levels.
  const std::string prefix = R"({"extra":)";
  for (const auto& c : kNestingCases) {
    SCOPED_TRACE(CaseName(c));
    const std::string body = prefix + NestedText(c.shape, c.depth - 1) + "}";
    Holder h;
    auto err = rec::FromJSON(body, h);
    if (c.accepted) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(json::Depth(h.Extra), c.depth - 1);
      EXPECT_EQ(rec::ToJSON(h), body);
      EXPECT_EQ(json::Depth(rec::ToValue(h)), c.depth);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), TooDeep(c.shape, prefix.size(), 1));
      EXPECT_TRUE(h.Extra.is_null()) << "nothing is decoded from a refused document";
    }
  }
}

TEST(NestedJSON, ValuesBuiltByCodeDumpAtAnyDepthAndDecodeWithinTheCap) {
  for (const auto& c : kNestingCases) {
    SCOPED_TRACE(CaseName(c));
    {
      const json::Value deep = NestedValue(c.shape, c.depth);
      EXPECT_EQ(json::Depth(deep), c.depth);
      EXPECT_EQ(json::Dump(deep), NestedText(c.shape, c.depth));
      EXPECT_EQ(static_cast<bool>(json::CheckDepth(deep)), !c.accepted);

      json::Value copy;
      auto err = rec::FromJSONValue(deep, copy);
      EXPECT_EQ(static_cast<bool>(err), !c.accepted);
      if (err) EXPECT_EQ(err.Text(), "JSON nesting deeper than 512 levels");
      if (!err) EXPECT_EQ(json::Dump(copy), NestedText(c.shape, c.depth));
    }  // the deep value is destroyed here
    {
      // An option map is itself a level: its field holds depth - 1 more.
      json::Value m = json::Value::object();
      m["Extra"] = NestedValue(c.shape, c.depth - 1);
      Holder h;
      auto err = global::MapToStruct(m, h);
      EXPECT_EQ(static_cast<bool>(err), !c.accepted);
      if (err) EXPECT_EQ(err.Text(), "failed to parse map into struct: JSON nesting deeper than 512 levels");
      if (!err) EXPECT_EQ(json::Depth(h.Extra), c.depth - 1);
    }
  }
}

// A record that holds itself: each node is two levels, an object and the
// array of its children.
struct TreeNode {
  std::string Name;
  std::vector<TreeNode> Children;
  static void Describe(rec::Record<TreeNode>& r) {
    r.Field("Name", &TreeNode::Name).Json("name").Rules("required");
    r.Field("Children", &TreeNode::Children).Json("children").Rules("dive");
  }
};

// A chain of `nodes` nodes built from the root down; the node at `unnamed`
// (0-based) has no name.
TreeNode Chain(std::size_t nodes, std::size_t unnamed) {
  TreeNode root;
  TreeNode* at = &root;
  for (std::size_t i = 0; i < nodes; ++i) {
    if (i != unnamed) at->Name = "n";
    if (i + 1 < nodes) at = &at->Children.emplace_back();
  }
  return root;
}

std::string ChainText(std::size_t nodes) {
  std::string out;
  for (std::size_t i = 0; i < nodes; ++i) out += R"({"name":"n","children":[)";
  for (std::size_t i = 0; i < nodes; ++i) out += "]}";
  return out;
}

TEST(NestedJSON, RecursiveRecordsDecodeAndValidateWithinTheCap) {
  // 256 nodes are 512 levels: decoded and checked through to the last node.
  TreeNode tree;
  auto err = rec::FromJSON(ChainText(256), tree);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(global::Validator::Shared().Struct(tree).empty());
  EXPECT_EQ(rec::ToJSON(tree), ChainText(256));
  // 257 nodes are 514 levels; level 513 is the object of node 257, each node
  // opening 24 bytes of text.
  EXPECT_EQ(rec::FromJSON(ChainText(257), tree).Text(),
            global::Sprintf("JSON nesting deeper than 512 levels at offset %d", 256 * 24));
}

TEST(NestedJSON, ValidationDescendsUpToTheCapAndReportsDeeperRecords) {
  struct Case {
    std::size_t nodes;
    std::size_t unnamed;
    std::string want_tag;  // the one failure expected
  };
  const Case cases[] = {
      {300, 299, "required"},   // the last node of a long chain is still checked
      {600, 599, "max_depth"},  // deeper than any decoded record: refused, not walked
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nodes);
    const TreeNode tree = Chain(c.nodes, c.unnamed);
    auto failures = global::Validator::Shared().Struct(tree);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].tag, c.want_tag);
  }
}

// ---- source digits of numbers ----

TEST(JSONDocument, KeepsTheTextOfNumbersADoubleCannotHold) {
  struct Case {
    std::string number;
    bool kept;
  };
  const Case cases[] = {
      {"123456789012345678901234567.891", true},
      {"1180591620717411303424", true},  // 2^70: beyond 64 bits, lexed as a float
      {"-1180591620717411303424", true},
      {"0.10000000000000000001", true},
      {"1e-400", true},  // underflows to 0
      {"0.1", false},
      {"1.5e300", false},
      {"123456789012345", false},  // 15 digits and a fraction-free integer
      {"0.0", false},
  };
  // Each number as the root, as an object member, and among enough array
  // elements that the array reallocates after it was read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    std::string list = "[" + c.number;
    for (int i = 0; i < 40; ++i) list += ",0.5," + c.number;
    list += "]";
    const std::string text = R"({"k":)" + c.number + R"(,"list":)" + list + "}";
    auto doc = json::ParseDocument(text);
    ASSERT_TRUE(doc.ok()) << doc.error().Text();
    const std::string want = c.kept ? c.number : "";
    EXPECT_EQ(doc->NumberText(doc->Root()["k"]), want);
    const auto& items = doc->Root()["list"];
    ASSERT_EQ(items.size(), 81u);
    for (std::size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(doc->NumberText(items[i]), i % 2 == 0 ? want : "") << "element " << i;
    }
    auto root = json::ParseDocument(c.number);
    ASSERT_TRUE(root.ok());
    json::Document moved = std::move(root).value();
    EXPECT_EQ(moved.NumberText(moved.Root()), want) << "the root's text survives a move";
  }
}

TEST(JSONDocument, ARepeatedKeyDropsTheTextOfTheValueItReplaces) {
  auto doc = json::ParseDocument(
      R"({"k":123456789012345678901234567.891,"k":123.5,)"
      R"("l":[123456789012345678901234567.891],"l":2.5,"m":{"x":1180591620717411303424},"m":{"x":0.25}})");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->NumberText(doc->Root()["k"]), "");
  EXPECT_EQ(doc->NumberText(doc->Root()["l"]), "");
  EXPECT_EQ(doc->NumberText(doc->Root()["m"]["x"]), "");
  EXPECT_EQ(doc->Root()["k"].get<double>(), 123.5);
}

TEST(JSONDocument, OnlyItsOwnNodesHaveTexts) {
  auto doc = json::ParseDocument("[1180591620717411303424]");
  ASSERT_TRUE(doc.ok());
  const json::Value copy = doc->Root()[0];
  EXPECT_EQ(doc->NumberText(copy), "");
  EXPECT_EQ(doc->NumberText(doc->Root()[0]), "1180591620717411303424");
  EXPECT_TRUE(json::Parse("[1180591620717411303424]").ok());
}

// Fields read from peers: a member of an unexpected type gives the fallback
// instead of throwing out of the reader.
TEST(JSONFields, MembersOfAnotherTypeGiveTheFallback) {
  auto v = json::Parse(R"({"s":"x","o":{"a":1},"n":7,"f":2.5,"b":true,"z":null,"l":[1]})");
  ASSERT_TRUE(v.ok());
  struct Case {
    const char* key;
    std::string want_string;
    long long want_int;
    bool want_bool;
  };
  const Case cases[] = {
      {"s", "x", -1, false},  {"o", "-", -1, false}, {"n", "-", 7, false},  {"f", "-", 2, false},
      {"b", "-", -1, true},   {"z", "-", -1, false}, {"l", "-", -1, false}, {"missing", "-", -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(json::StringOr(*v, c.key, "-"), c.want_string);
    EXPECT_EQ(json::ValueOr<long long>(*v, c.key, -1), c.want_int);
    EXPECT_EQ(json::ValueOr(*v, c.key, false), c.want_bool);
  }
  EXPECT_EQ(json::ValueOr(*v, "o", json::Value()), (json::Value{{"a", 1}}));
  EXPECT_TRUE(json::ValueOr(*v, "missing", json::Value()).is_null());
  for (const char* not_object : {"[]", "\"s\"", "3", "null"}) {
    auto doc = json::Parse(not_object);
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(json::StringOr(*doc, "s", "fb"), "fb") << not_object;
  }
}

// Leaf writers that show where they were used: texts in angle brackets,
// every float as "f".
void MarkText(std::string& out, std::string_view s) {
  out += '<';
  out += s;
  out += '>';
}
void MarkFloat(std::string& out, double) { out += 'f'; }

TEST(StableForm, LeafWritersSpellTextsAndFloatsAndNothingElse) {
  auto v = json::Parse(R"({"b":[1,-2,2.5,true,null,"x",[]],"a":{"k":18446744073709551615,"e":{}}})");
  ASSERT_TRUE(v.ok());
  std::string out = "=";  // appended to, not replaced
  json::AppendValueWith(out, *v, {.text = &MarkText, .real = &MarkFloat});
  EXPECT_EQ(out, "={<a>:{<e>:{},<k>:18446744073709551615},<b>:[1,-2,f,true,null,<x>,[]]}");

  std::string plain;
  json::AppendValueWith(plain, *v, {});
  EXPECT_EQ(plain, json::Dump(*v)) << "the default writers are the stable form's";
}

}  // namespace

namespace {

// What Parse accepts at the given nesting, as the reference for Valid.
bool ParsesWithin(const std::string& text, std::size_t depth) {
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) return false;  // Valid refuses a byte order mark
  auto v = json::Parse(text);
  return v.ok() && json::Depth(*v) <= depth;
}

TEST(JSONValid, AgreesWithTheParserOnEdgeCases) {
  const std::string cases[] = {
      "", " ", "0", "-0", "-", "01", "1.", ".5", "1.5e", "1e+", "1E-7", "-12.50e+03", "1e400", "-1e400", "1e-400",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
      std::string(400, '9'), std::string(308, '9'), "tru", "true", "truex", "nul", "null", "false", " [ ] ", "[,]",
      "[1,]", "[1 2]", "{}", "{,}", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{\"a\":1 \"b\":2}", "{1:2}", "{\"a\":1}}",
      "[[]]]", "[", "{", "\"", "\"abc", "\"a\\\"\"", "\"\\q\"", "\"\\u00e9\"", "\"\\u00G9\"", "\"\\ud83d\\ude00\"",
      "\"\\ud83d\"", "\"\\ude00\"", "\"\\ud83d\\u0041\"", "\"\\ud83dx\"", "\"tab\there\"", std::string("\"nul\0\"", 6),
      "\"\xC3\xA9\"", "\"\xC3\"", "\"\xC0\xAF\"", "\"\xE0\x80\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"",
      "\"\xF0\x9F\x98\x80\"", "\"\xFF\"", "\xEF\xBB\xBF{}", "1 2", "{} x", "\t{\"k\" :\n[true,false,null]}\r\n",
      "[1,\"2\",{\"3\":[4.5e1]}]", "/*c*/1", "1//c", std::string("{}\0", 3), std::string("{}\0x", 4),
      std::string("1\0 2", 4), std::string("\0", 1), std::string(" \0{}", 4),
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c.substr(0, 30));
    EXPECT_EQ(json::Valid(c), ParsesWithin(c, json::kMaxDepth));
  }
  EXPECT_FALSE(json::Valid("\xEF\xBB\xBF{}"));
  EXPECT_TRUE(json::Valid("\"\xF0\x9F\x98\x80\""));
  EXPECT_FALSE(json::Valid("1e400"));
  EXPECT_TRUE(json::Valid("[[1]]", 2));
  EXPECT_FALSE(json::Valid("[[1]]", 1));
  EXPECT_FALSE(json::Valid("[{\"a\":[]}]", 2));
  EXPECT_TRUE(json::Valid(std::string(512, '[') + std::string(512, ']')));
  EXPECT_FALSE(json::Valid(std::string(513, '[') + std::string(513, ']')));
}

// The parser underneath takes a NUL byte for the end of the input; what
// follows one must not be dropped unread, or two byte strings (one signed,
// one not) would read as the same document.
TEST(JSONParse, RefusesANulByteAndWhatFollowsIt) {
  const std::string signed_record = R"({"kind":"edit","sender":"s"})";
  for (const std::string& text : {signed_record + std::string("\0", 1), signed_record + std::string("\0 3", 3),
                                  std::string("[1]\0,2]", 7), std::string("\0", 1)}) {
    SCOPED_TRACE(text.size());
    auto v = json::Parse(text);
    EXPECT_FALSE(v.ok());
    if (!v.ok()) EXPECT_NE(v.error().Text().find("invalid JSON"), std::string::npos) << v.error().Text();
    EXPECT_FALSE(json::ParseDocument(text).ok());
  }
  EXPECT_TRUE(json::Parse(signed_record).ok());
}

TEST(JSONValid, AgreesWithTheParserOnMutatedDocuments) {
  const std::string seeds[] = {
      R"({"kind":"text","body":{"text":"h\u00e9 \"x\"","n":[1,-2.5e3,true,null]},"seq":3})",
      "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\",{\"a\":[[],{}]},0,1e5]",
      R"("\ud83d\ude00\n\t\\/")",
  };
  const std::string alphabet = "{}[]\":,\\ \t\n0123456789-+.eEtrufalsn\xC3\xA9\xED\xA0\xF0\x9F\x80\xFF\x01u";
  std::mt19937 rng(20261220);
  int valid = 0, invalid = 0;
  for (const std::string& seed : seeds) {
    for (int round = 0; round < 4000; ++round) {
      std::string text = seed;
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits && !text.empty(); ++e) {
        const std::size_t at = rng() % text.size();
        const char ch = alphabet[rng() % alphabet.size()];
        switch (rng() % 3) {
          case 0: text[at] = ch; break;
          case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), ch); break;
          default: text.erase(at, 1); break;
        }
      }
      const bool want = ParsesWithin(text, json::kMaxDepth);
      ASSERT_EQ(json::Valid(text), want) << text;
      (want ? valid : invalid)++;
    }
  }
  // Both verdicts were exercised.
  EXPECT_GT(valid, 100);
  EXPECT_GT(invalid, 100);
}

TEST(JSONValid, HandsOverTheOutermostMembersAsWritten) {
  using Members = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string text;
    bool valid;
    Members members;
  };
  const Case cases[] = {
      {R"({"a":1,"b":"x","c":{"d":[1,{"e":2}]},"f":[],"g":{}})", true,
       {{R"("a")", "1"}, {R"("b")", R"("x")"}, {R"("c")", R"({"d":[1,{"e":2}]})"}, {R"("f")", "[]"}, {R"("g")", "{}"}}},
      {" { \"a\" :\t-1.5e3 , \"\\u0062\" : [ true ] }\n", true, {{R"("a")", "-1.5e3"}, {R"("\u0062")", "[ true ]"}}},
      {R"({"a":"}\"{","a":null})", true, {{R"("a")", R"("}\"{")"}, {R"("a")", "null"}}},
      {"{}", true, {}},
      {"[1,{\"a\":2}]", false, {}},
      {"\"{}\"", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Members got;
    const bool valid = json::ValidObject(c.text, [&got](std::string_view name, std::string_view value) {
      got.emplace_back(std::string(name), std::string(value));
    });
    EXPECT_EQ(valid, c.valid);
    EXPECT_EQ(got, c.members);
  }
  // An invalid document after its first members: false, whatever was seen.
  EXPECT_FALSE(json::ValidObject(R"({"a":1,"b":})", [](std::string_view, std::string_view) {}));
  EXPECT_FALSE(json::ValidObject("{\"a\":" + std::string(512, '[') + std::string(512, ']') + "}",
                                 [](std::string_view, std::string_view) {}));
}

TEST(JSONValid, RawMemberIsTheLastTopLevelMemberOfThatNameAsWritten) {
  struct Case {
    std::string text, key;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"({"a":1,"v":{"x":"}\"{","y":[1, 2]},"b":2})", "v", R"({"x":"}\"{","y":[1, 2]})"},
      {R"({"a":{"v":1},"b":2})", "v", std::nullopt},  // a nested member is not the object's own
      {R"({"v":1,"v":[ 2 ]})", "v", "[ 2 ]"},          // the last one, as a decoder keeps it
      {R"({"\u0076":"x"})", "v", R"("x")"},           // a name written with escapes
      {R"({"v" : "spaced" })", "v", R"("spaced")"},
      {R"({"w":1})", "v", std::nullopt},
      {R"({"v":1,)", "v", std::nullopt},  // not valid JSON: nothing
      {R"(["v",1])", "v", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = json::RawMember(c.text, c.key);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.want);
  }
}

}  // namespace
