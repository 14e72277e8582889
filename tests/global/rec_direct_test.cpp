// Decoding straight from the text (FromJSONDirect) against the tree
// (FromJSON): the same values or the same error for every document, and the
// text read without the tree wherever the tree would read it the same way.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "global/json.hpp"
#include "global/rec.hpp"

namespace {

struct Leaf {
  std::string Name;
  std::int64_t Count = 0;
  static void Describe(rec::Record<Leaf>& r) {
    r.Field("Name", &Leaf::Name).Json("name");
    r.Field("Count", &Leaf::Count).Json("count");
  }
};

// Decodes itself: a bare string is its name.
struct Named {
  std::string Name;
  static void Describe(rec::Record<Named>& r) { r.Field("Name", &Named::Name).Json("name"); }
  static global::Error DecodeJSON(const json::Value& j, Named& out, const std::string& path) {
    if (j.is_string()) {
      out.Name = j.get<std::string>();
      return {};
    }
    return rec::DecodeRecord(j, out, path);
  }
};

struct Base {
  std::string Origin;
  static void Describe(rec::Record<Base>& r) { r.Field("Origin", &Base::Origin).Json("origin"); }
};

struct Doc {
  std::string Title;
  std::int64_t Seq = 0;
  std::uint64_t Size = 0;
  bool Open = false;
  double Ratio = 0;
  std::optional<double> Reserve;
  std::string Secret;
  std::vector<std::string> Tags;
  std::vector<bool> Flags;
  std::vector<Leaf> Leaves;
  std::optional<std::vector<Leaf>> Maybe;
  std::map<std::string, Leaf> ByKey;
  std::map<std::string, std::string> Paths;
  std::optional<Leaf> One;
  Named Who;
  json::Value Extra;
  static void Describe(rec::Record<Doc>& r) {
    r.Field("Title", &Doc::Title).Json("title");
    r.Field("Seq", &Doc::Seq).Json("seq");
    r.Field("Size", &Doc::Size).Json("size");
    r.Field("Open", &Doc::Open).Json("open");
    r.Field("Ratio", &Doc::Ratio).Json("ratio");
    r.Field("Reserve", &Doc::Reserve).Json("reserve");
    r.Field("Secret", &Doc::Secret).NoJson();
    r.Field("Tags", &Doc::Tags).Json("tags");
    r.Field("Flags", &Doc::Flags).Json("flags");
    r.Field("Leaves", &Doc::Leaves).Json("leaves");
    r.Field("Maybe", &Doc::Maybe).Json("maybe");
    r.Field("ByKey", &Doc::ByKey).Json("byKey");
    r.Field("Paths", &Doc::Paths).Json("paths");
    r.Field("One", &Doc::One).Json("one");
    r.Field("Who", &Doc::Who).Json("who");
    r.Field("Extra", &Doc::Extra).Json("extra");
  }
};

struct WithBase {
  Base B;
  std::string Own;
  static void Describe(rec::Record<WithBase>& r) {
    r.Field("B", &WithBase::B).Embedded();
    r.Field("Own", &WithBase::Own).Json("own");
  }
};

struct Case {
  const char* name;
  std::string text;
  bool direct;  // read without the tree
};

template <class T>
void ExpectSameAsTree(const Case& c) {
  T tree{};
  global::Error tree_err = rec::FromJSON(c.text, tree);
  T direct{};
  global::Error direct_err = rec::FromJSONDirect(c.text, direct);
  EXPECT_EQ(direct_err.Text(), tree_err.Text()) << c.name;
  if (!tree_err) EXPECT_EQ(rec::ToJSON(direct), rec::ToJSON(tree)) << c.name;
  T fresh{};
  EXPECT_EQ(rec::internal::DecodeDirect(c.text, rec::TypeOf<T>(), &fresh), c.direct) << c.name;
}

TEST(FromJSONDirect, GivesWhatTheTreeGivesAndReadsPlainDocumentsWithoutIt) {
  const std::string full =
      R"({"title":"t\u00e9\n\"x\"","seq":-7,"size":18446744073709551615,"open":true,"ratio":0.25,)"
      R"("reserve":1.5,"tags":["a","b\\c"],"leaves":[{"name":"l1","count":2},{"count":3,"skip":[1,{"x":[]}]}],)"
      R"("maybe":[{"name":"m"}],"byKey":{"k1":{"name":"v1"},"k2":{}},"paths":{"/a":"rw","/b":""},)"
      R"("one":{"name":"o","count":9},"unknown":{"deep":[[[{"a":1}]]],"s":"x"},"who":"w"})";
  const std::vector<Case> cases = {
      {"every kind", full, true},
      {"empty object", "{}", true},
      {"the root null", "null", true},
      {"nulls everywhere", R"({"title":null,"reserve":null,"tags":null,"leaves":null,"maybe":null,"byKey":null,)"
                           R"("one":null,"who":null})", true},
      {"an exact double", R"({"ratio":1e300,"reserve":-0.0})", true},
      {"a secret member is not read", R"({"Secret":"s","secret":"t"})", true},
      {"a list of bool goes through the tree", R"({"flags":[true,false]})", false},
      {"a self-decoding record from a string", R"({"who":"bare"})", true},
      {"a self-decoding record's object", R"({"who":{"name":"n"}})", false},
      {"any JSON goes through the tree", R"({"extra":{"a":[1,2]}})", false},
      {"a scalar any", R"({"extra":"s"})", true},
      {"a key in other letter case", R"({"Title":"x"})", false},
      {"an exact key beside one in other case", R"({"title":"a","TITLE":"b"})", false},
      {"a repeated key", R"({"title":"a","title":"b"})", false},
      {"a repeated map key", R"({"paths":{"/a":"1","/a":"2"}})", true},
      {"seventeen digits", R"({"ratio":0.12345678901234567})", false},
      {"a type mismatch", R"({"seq":"x"})", false},
      {"a list where a record goes", R"({"one":[1]})", false},
      {"a record where a list goes", R"({"leaves":{}})", false},
      {"a number too large", R"({"seq":18446744073709551616})", false},
      {"invalid JSON", R"({"title":"a",})", false},
      {"trailing text", R"({"title":"a"} x)", false},
      {"an invalid escape in an unknown member", R"({"u":"\x"})", false},
      {"invalid UTF-8 in an unknown member", "{\"u\":\"\xff\"}", false},
      {"nothing", "", false},
      {"an array at the root", "[1]", false},
  };
  for (const auto& c : cases) ExpectSameAsTree<Doc>(c);
}

TEST(FromJSONDirect, NestingPastTheBoundIsTheTreesErrorEvenInsideAnUnknownMember) {
  std::string deep(600, '[');
  deep += std::string(600, ']');
  ExpectSameAsTree<Doc>({"600 levels", R"({"unknown":)" + deep + "}", false});
  std::string fits(510, '[');
  fits += std::string(510, ']');
  ExpectSameAsTree<Doc>({"511 levels", R"({"unknown":)" + fits + "}", true});
}

TEST(FromJSONDirect, AnEmbeddedRecordGoesThroughTheTree) {
  ExpectSameAsTree<WithBase>({"embedded", R"({"origin":"o","own":"x"})", false});
}

TEST(FromJSONDirect, ReplacesTheValueWholeAndLeavesItOnAnError) {
  Doc d;
  d.Title = "before";
  d.Seq = 5;
  ASSERT_FALSE(rec::FromJSONDirect(R"({"seq":6})", d));
  EXPECT_EQ(d.Title, "");
  EXPECT_EQ(d.Seq, 6);
  EXPECT_TRUE(rec::FromJSONDirect(R"({"seq":"x"})", d));
  EXPECT_EQ(d.Seq, 6);
}

}  // namespace
