#include "global/rec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "global/mapstruct.hpp"
#include "global/resp.hpp"
#include "global/too_long.hpp"
#include "global/validate.hpp"

namespace {

struct Inner {
  int Period = 0;
  static void Describe(rec::Record<Inner>& r) { r.Field("Period", &Inner::Period).Json("period"); }
};

struct Sample {
  std::uint64_t ID = 0;
  std::string Name;
  std::string Secret;
  bool Active = false;
  double Ratio = 0;
  std::optional<std::string> Picture;
  std::vector<std::string> Tags;
  std::vector<std::string> Maybe;
  std::map<std::string, int> Counts;
  Inner In;
  json::Value Extra;
  std::string Note;

  static void Describe(rec::Record<Sample>& r) {
    r.Name("test.Sample");
    r.Field("ID", &Sample::ID).Json("id");
    r.Field("Name", &Sample::Name).Json("name");
    r.Field("Secret", &Sample::Secret).NoJson();
    r.Field("Active", &Sample::Active).Json("active");
    r.Field("Ratio", &Sample::Ratio).Json("ratio");
    r.Field("Picture", &Sample::Picture).Json("picture");
    r.Field("Tags", &Sample::Tags).Json("tags");
    r.Field("Maybe", &Sample::Maybe).Json("maybe").NullIfEmpty();
    r.Field("Counts", &Sample::Counts).Json("counts");
    r.Field("In", &Sample::In).Json("in");
    r.Field("Extra", &Sample::Extra).Json("extra");
    r.Field("Note", &Sample::Note).Json("note").OmitEmpty();
  }
};

TEST(RecordJSON, WritesDeclaredOrderAndStableForms) {
  Sample s;
  s.ID = 7;
  s.Name = "a<b>&\"c\"\n\xff";
  s.Secret = "hunter2";
  s.Active = true;
  s.Ratio = 7.0;
  s.Tags = {"x"};
  s.Counts = {{"z", 1}, {"a", 2}};
  s.In.Period = 3;
  s.Extra = json::Value::parse(R"({"b":1.5,"a":[1,2.0]})");
  EXPECT_EQ(rec::ToJSON(s),
            R"({"id":7,"name":"a\u003cb\u003e\u0026\"c\"\n\ufffd","active":true,"ratio":7,"picture":null,)"
            R"("tags":["x"],"maybe":null,"counts":{"a":2,"z":1},"in":{"period":3},"extra":{"a":[1,2],"b":1.5}})");
  s.Note = "n";
  s.Picture = "p.png";
  EXPECT_NE(rec::ToJSON(s).find(R"("picture":"p.png")"), std::string::npos);
  EXPECT_NE(rec::ToJSON(s).find(R"("note":"n")"), std::string::npos);
}

TEST(RecordJSON, ReadsKeysExactlyThenWithoutCase) {
  Sample s;
  s.Secret = "kept";
  auto err = rec::FromJSON(R"({"ID":5,"NAME":"x","name":"exact","unknown":1,"secret":"no","tags":["a","b"],)"
                           R"("in":{"PERIOD":4},"picture":null,"ratio":1})",
                           s);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(s.ID, 5u);
  EXPECT_EQ(s.Name, "exact");
  EXPECT_EQ(s.Secret, "kept") << "fields left out of JSON are never read";
  EXPECT_EQ(s.Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.In.Period, 4);
  EXPECT_FALSE(s.Picture.has_value());
  EXPECT_EQ(s.Ratio, 1.0);
}

TEST(RecordJSON, RefusesWrongTypesWithoutEchoingInput) {
  struct Case {
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {R"({"id":"s3cret"})", "json: cannot unmarshal string into field id of type uint64"},
      {R"({"id":1.5})", "json: cannot unmarshal number 1.5 into field id of type uint64"},
      {R"({"id":-1})", "json: cannot unmarshal number -1 into field id of type uint64"},
      {R"({"in":{"period":true}})", "json: cannot unmarshal bool into field in.period of type int"},
      {R"({"tags":"x"})", "json: cannot unmarshal string into field tags of type []string"},
      {R"({"name":"pass)", "unexpected end of JSON input"},
      {R"({"name":passw0rd})", "invalid JSON at offset 8"},
      {"", "unexpected end of JSON input"},
      {"[1]", "json: cannot unmarshal array into value of type test.Sample"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Sample s;
    auto err = rec::FromJSON(c.body, s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(err.Text().find("s3cret"), std::string::npos);
    EXPECT_EQ(err.Text().find("passw0rd"), std::string::npos);
  }
}

struct Widths {
  float Small = 0;
  double Big = 0;
  std::int8_t Tiny = 0;
  std::uint16_t Short = 0;
  int Mid = 0;
  static void Describe(rec::Record<Widths>& r) {
    r.Name("test.Widths");
    r.Field("Small", &Widths::Small).Json("small");
    r.Field("Big", &Widths::Big).Json("big");
    r.Field("Tiny", &Widths::Tiny).Json("tiny");
    r.Field("Short", &Widths::Short).Json("short");
    r.Field("Mid", &Widths::Mid).Json("mid");
  }
};

// A number is read into a field only when the field's type holds it: a
// float32 takes what rounds to a finite float (its largest value written
// short, 3.4028235e38, included), never 1e39 as infinity; integers take
// their own range. Option maps (weak typing) refuse the same numbers.
TEST(RecordJSON, NumbersOutOfTheFieldsRangeAreRefused) {
  constexpr float kMax = std::numeric_limits<float>::max();
  struct Fits {
    const char* body;
    std::function<bool(const Widths&)> check;
  };
  const Fits fits[] = {
      {R"({"small":3.4028234663852886e38})", [&](const Widths& w) { return w.Small == kMax; }},
      {R"({"small":3.4028235e38})", [&](const Widths& w) { return w.Small == kMax; }},
      {R"({"small":-3.4028235e38})", [&](const Widths& w) { return w.Small == -kMax; }},
      {R"({"small":1.5})", [](const Widths& w) { return w.Small == 1.5f; }},
      {R"({"small":1e-50})", [](const Widths& w) { return w.Small == 0; }},
      {R"({"big":1e300})", [](const Widths& w) { return w.Big == 1e300; }},
      {R"({"tiny":-128,"short":65535,"mid":-2147483648})",
       [](const Widths& w) { return w.Tiny == -128 && w.Short == 65535 && w.Mid == INT32_MIN; }},
  };
  for (const auto& c : fits) {
    SCOPED_TRACE(c.body);
    Widths w;
    auto err = rec::FromJSON(c.body, w);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_TRUE(c.check(w));
    EXPECT_TRUE(std::isfinite(w.Small));
  }
  struct Refused {
    const char* body;
    const char* want;
  };
  const Refused refused[] = {
      {R"({"small":1e39})", "json: number out of range for field small of type float32"},
      {R"({"small":-1e39})", "json: number out of range for field small of type float32"},
      {R"({"small":3.4028236e38})", "json: number out of range for field small of type float32"},
      {R"({"small":1e300})", "json: number out of range for field small of type float32"},
      {R"({"tiny":128})", "json: number out of range for field tiny of type int8"},
      {R"({"tiny":-129})", "json: number out of range for field tiny of type int8"},
      {R"({"short":65536})", "json: number out of range for field short of type uint16"},
      {R"({"mid":2147483648})", "json: number out of range for field mid of type int"},
      {R"({"mid":1e10})", "json: number out of range for field mid of type int"},
      {R"({"mid":1e300})", "json: number out of range for field mid of type int"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    Widths w;
    auto err = rec::FromJSON(c.body, w);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want);
  }
  const char* weak_refused[] = {R"({"Small":1e39})", R"({"Small":"1e39"})", R"({"Small":"-3.5e38"})",
                                R"({"Tiny":"300"})", R"({"Mid":1e300})"};
  for (const char* m : weak_refused) {
    SCOPED_TRACE(m);
    Widths w;
    auto err = global::MapToStruct(json::Value::parse(m), w);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("out of range"), std::string::npos) << err.Text();
    EXPECT_EQ(w.Small, 0);
  }
}

TEST(SnakeCase, ColumnNames) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {{"ID", "id"},           {"UserID", "user_id"},       {"CreatedAt", "created_at"},
                        {"HTTPServer", "http_server"}, {"TotpRecoveryCodes", "totp_recovery_codes"},
                        {"APIKey", "api_key"},  {"Sha256Sum", "sha256_sum"}};
  for (const auto& c : cases) EXPECT_EQ(rec::ToSnakeCase(c.in), c.want) << c.in;
}

// ---- validation ----

TEST(Validator, CustomRules) {
  struct Case {
    const char* rule;
    std::string value;
    bool ok;
  };
  const Case cases[] = {
      {"password", "abcDEF", false},          {"password", "abcDE1", true},
      {"password", "abcde1!", true},          {"password", "abcd1", false},
      {"password", std::string(257, 'a') + "A1", false}, {"password", "ABCDE1 ", false},
      {"password", "abc de`1", false},        {"password", "abc\\1A", true},
      {"username", "abcd", false},            {"username", "abcde", true},
      {"username", "1abcde", false},          {"username", "a._-bc", true},
      {"username", "abc de", false},
      {"pluginId", "ab", false},              {"pluginId", "my_plug-1", true},
      {"pluginId", "myPlugin", false},        {"pluginId", std::string(257, 'a'), false},
      {"hostnameLabel", std::string(63, 'a'), true}, {"hostnameLabel", std::string(64, 'a'), false},
      {"hostnameLabel", "-ab", false},        {"hostnameLabel", "ab-", false},
      {"hostnameLabel", "a", true},           {"hostnameLabel", "a-b", true},
      {"semver", "  v1.2.3  ", true},         {"semver", "1.2", true},
      {"semver", "v", false},                 {"semver", "", false},
      {"semver", "1.2.3-rc.1+build.5", true}, {"semver", "1.2.3.4", false},
      {"semver", "01.2.3", false},            {"semver", "1.x", false},
      {"alphaNumExtra", "", true},            {"alphaNumExtra", "a-b_c.d9", true},
      {"alphaNumExtra", "a b", false},
  };
  const auto& v = global::Validator::Shared();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " " + c.value);
    auto failures = v.Var(c.value, c.rule);
    EXPECT_EQ(failures.empty(), c.ok);
    if (!failures.empty()) {
      EXPECT_EQ(failures[0].tag, c.rule);
    }
  }
  EXPECT_FALSE(v.Var(42, "username").empty()) << "custom rules fail on values that are not text";
  EXPECT_FALSE(global::Validator::Standard().Var(std::string("abcde"), "username").empty())
      << "the standard validator does not know the custom rules";
}

TEST(Validator, StandardRules) {
  struct Case {
    const char* rules;
    std::function<std::vector<global::FieldFailure>(const global::Validator&, const char*)> check;
    bool ok;
  };
  auto str = [](std::string s) {
    return [s](const global::Validator& v, const char* r) { return v.Var(s, r); };
  };
  auto num = [](double d) { return [d](const global::Validator& v, const char* r) { return v.Var(d, r); }; };
  auto list = [](std::vector<std::string> l) {
    return [l](const global::Validator& v, const char* r) { return v.Var(l, r); };
  };
  const Case cases[] = {
      {"required", str(""), false},
      {"required", str("x"), true},
      {"required", num(0), false},
      {"required", list({}), false},
      {"omitempty,min=3", str(""), true},
      {"omitempty,min=3", str("ab"), false},
      {"min=3", str("héé"), true},  // characters, not bytes
      {"max=2", str("héé"), false},
      {"oneof=isGreen isRed", str("isRed"), true},
      {"oneof=isGreen isRed", str("isBlue"), false},
      {"gte=1", num(0), false},
      {"gte=1", num(1), true},
      {"gt=1", num(1), false},
      {"min=2", list({"a"}), false},
      {"url", str("ftp://x"), true},
      {"url", str("example.com"), false},
      {"http_url", str("https://example.com/a"), true},
      {"http_url", str("mailto:a@b.c"), false},
      {"http_url", str("http://"), false},
      {"email", str("a.b@example.com"), true},
      {"email", str("a@"), false},
      {"dive,min=2", list({"ab", "c"}), false},
      {"dive,min=2", list({"ab", "cd"}), true},
      {"required,url", str("https://x.y"), true},
      {"hexadecimal", str("09afAF"), true},
      {"hexadecimal", str("0x1f"), false},
      {"hexadecimal", str("12 3"), false},
  };
  auto v = global::Validator::Standard();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rules);
    EXPECT_EQ(c.check(v, c.rules).empty(), c.ok);
  }
}

struct SignUp {
  std::string Username;
  std::string Email;
  std::string Password;
  std::string Phone;
  std::string Mobile;
  static void Describe(rec::Record<SignUp>& r) {
    r.Name("SignUp");
    r.Field("Username", &SignUp::Username).Json("username").Rules("required,min=5,username");
    r.Field("Email", &SignUp::Email).Json("email").Rules("required,email");
    r.Field("Password", &SignUp::Password).Json("password").Rules("required,password");
    r.Field("Phone", &SignUp::Phone).Json("phone").Rules("required_without=Mobile");
    r.Field("Mobile", &SignUp::Mobile).Json("mobile");
  }
};

TEST(Validator, ReportsDeclaredNamesAndRuleNamesInFieldOrder) {
  SignUp s{.Username = "abc", .Email = "a@b.co", .Password = "short", .Phone = "", .Mobile = ""};
  auto failures = global::Validator::Shared().Struct(s);
  auto list = global::ToValidationErrors(failures);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (global::ValidationError{"Username", "min"}));
  EXPECT_EQ(list[1], (global::ValidationError{"Password", "password"}));
  EXPECT_EQ(list[2], (global::ValidationError{"Phone", "required_without"}));
  EXPECT_EQ(rec::ToJSON(list), R"([{"field":"Username","tag":"min"},{"field":"Password","tag":"password"},)"
                               R"({"field":"Phone","tag":"required_without"}])");
  s.Mobile = "123";
  EXPECT_EQ(global::Validator::Shared().Struct(s).size(), 2u) << "a sibling value satisfies required_without";
}

// ---- option maps ----

struct Job {
  std::uint64_t JobID = 0;
  std::string ConnectionID;
  std::string AccountID;
  int Period = 1;
  bool Enabled = false;
  double Price = 0;
  std::vector<std::string> Symbols;
  std::string Label;
  static void Describe(rec::Record<Job>& r) {
    r.Field("JobID", &Job::JobID);
    r.Field("ConnectionID", &Job::ConnectionID);
    r.Field("AccountID", &Job::AccountID).Json("account_id");
    r.Field("Period", &Job::Period).Map("period").Rules("required,gte=1");
    r.Field("Enabled", &Job::Enabled).Map("enabled");
    r.Field("Price", &Job::Price).Map("price");
    r.Field("Symbols", &Job::Symbols).Map("symbols");
    r.Field("Label", &Job::Label).Map("label");
  }
};

TEST(MapToStruct, MatchesKeysAndConvertsWeakly) {
  Job j;
  auto m = json::Value::parse(
      R"({"jobId":"42","connectionId":"c1","account_id":"nope","period":"3","enabled":"T","price":"1.25",)"
      R"("symbols":"BTC","label":7.5,"unknown":true})");
  ASSERT_FALSE(global::MapToStruct(m, j));
  EXPECT_EQ(j.JobID, 42u);
  EXPECT_EQ(j.ConnectionID, "c1");
  EXPECT_EQ(j.AccountID, "") << "a JSON annotation is not an option-map key";
  EXPECT_EQ(j.Period, 3);
  EXPECT_TRUE(j.Enabled);
  EXPECT_EQ(j.Price, 1.25);
  EXPECT_EQ(j.Symbols, std::vector<std::string>{"BTC"});
  EXPECT_EQ(j.Label, "7.5");
}

TEST(MapToStruct, WeakConversions) {
  struct Case {
    const char* map;
    std::function<bool(const Job&)> check;
  };
  const Case cases[] = {
      {R"({"period":2.9})", [](const Job& j) { return j.Period == 2; }},
      {R"({"period":2,"enabled":1})", [](const Job& j) { return j.Enabled; }},
      {R"({"period":2,"enabled":""})", [](const Job& j) { return !j.Enabled; }},
      {R"({"period":2,"label":true})", [](const Job& j) { return j.Label == "1"; }},
      {R"({"period":2,"price":""})", [](const Job& j) { return j.Price == 0; }},
      {R"({"period":2,"symbols":{}})", [](const Job& j) { return j.Symbols.empty(); }},
      {R"({"period":2,"label":null})", [](const Job& j) { return j.Label == "keep"; }},
      {R"({"PERIOD":5})", [](const Job& j) { return j.Period == 5; }},
      {R"({"period":5,"Period":6})", [](const Job& j) { return j.Period == 5; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.map);
    Job j;
    j.Label = "keep";
    auto err = global::MapToStruct(json::Value::parse(c.map), j);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_TRUE(c.check(j));
  }
}

TEST(MapToStruct, Failures) {
  Job j;
  auto err = global::MapToStruct(json::Value::parse(R"({"period":0})"), j);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "validation failed: Key: 'Period' Error:Field validation for 'Period' failed on the 'required' tag");
  err = global::MapToStruct(json::Value::parse(R"({"period":"abc"})"), j);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("failed to parse map into struct: ", 0), 0u) << err.Text();
  err = global::MapToStruct(json::Value::parse(R"({"period":2,"enabled":"maybe"})"), j);
  ASSERT_TRUE(err);
}

TEST(StructToMap, KeepsIntegersAndRoundTrips) {
  Job j;
  j.JobID = 7;
  j.Period = 7;
  j.Price = 7.0;
  json::Value m;
  ASSERT_FALSE(global::StructToMap(j, m));
  EXPECT_TRUE(m["Period"].is_number_integer());
  EXPECT_EQ(json::Dump(m["Price"]), "7");
  EXPECT_TRUE(m.contains("account_id"));
  Job back;
  ASSERT_FALSE(global::MapToStruct(m, back));
  EXPECT_EQ(back.JobID, 7u);
  EXPECT_EQ(back.Period, 7);
}

// ---- envelope ----

TEST(Envelope, Bodies) {
  EXPECT_EQ(global::ExtErrorBody(global::NewExtError(global::kCodeNotFound)),
            R"({"result":false,"data":"","code":1018})");
  EXPECT_EQ(global::kOkNullBody, R"({"result":true,"data":null,"code":0})");
  EXPECT_EQ(global::OkBody(std::vector<int>{1, 2}), R"({"result":true,"data":[1,2],"code":0})");
  EXPECT_EQ(global::FailNullBody(1030), R"({"result":false,"data":null,"code":1030})");
  EXPECT_EQ(rec::ToJSON(global::Resp{.Result = true, .Data = {}, .Code = 0}), R"({"result":true,"data":null,"code":0})");
}

// A refused write of an overlong text answers as invalid input naming the
// field, whatever code the handler wrapped it in.
TEST(Envelope, OverlongTextAnswersAsInvalidInput) {
  const global::Error too_long = global::Error::WithPayload(
      "column name: value is longer than 255 characters", global::TooLongField{.Field = "Name", .Max = 255});
  const global::Error wrapped = global::Errorf("create project: %w", too_long);
  for (int code : {global::kCodeInternal, global::kCodeNotFound, global::kCodeInvalidInput}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(global::ExtErrorBody(global::NewExtError(code, wrapped, "Failed to create project.")),
              R"({"result":false,"data":[{"field":"Name","tag":"max"}],"code":1009})");
  }
  EXPECT_EQ(global::ExtErrorBody(global::ToExtError(wrapped)),
            R"({"result":false,"data":[{"field":"Name","tag":"max"}],"code":1009})");
  EXPECT_EQ(global::ExtErrorBody(global::NewExtError(global::kCodeInternal, global::Error::New("disk full"), "x")),
            R"({"result":false,"data":"x","code":1000})");
}

}  // namespace

namespace {

struct ToolInput {
  std::string Symbol;
  int Limit = 0;
  std::string Side;
  std::vector<std::string> Tags;
  std::optional<double> Price;
  std::string Internal;
  static void Describe(rec::Record<ToolInput>& r) {
    r.Field("Symbol", &ToolInput::Symbol).Json("symbol").Rules("required,min=1").Doc("Market symbol");
    r.Field("Limit", &ToolInput::Limit).Json("limit").Rules("gte=1,lte=500");
    r.Field("Side", &ToolInput::Side).Json("side").Rules("oneof=buy sell");
    r.Field("Tags", &ToolInput::Tags).Json("tags").Rules("max=3,dive,min=2");
    r.Field("Price", &ToolInput::Price).Json("price");
    r.Field("Internal", &ToolInput::Internal).NoJson();
  }
};

TEST(Schema, DerivedFromTheDescription) {
  EXPECT_EQ(json::Dump(rec::Schema<ToolInput>()),
            R"({"properties":{"limit":{"maximum":500,"minimum":1,"type":"integer"},)"
            R"("price":{"type":"number"},"side":{"enum":["buy","sell"],"type":"string"},)"
            R"("symbol":{"description":"Market symbol","minLength":1,"type":"string"},)"
            R"("tags":{"items":{"minLength":2,"type":"string"},"maxItems":3,"type":"array"}},)"
            R"("required":["symbol"],"type":"object"})");
}

// Bounds beyond the integers (or with a fraction) stay numbers in the
// schema; whole bounds within them are written as integers.
struct WideBounds {
  double Amount = 0;
  double Fraction = 0;
  std::int64_t Count = 0;
  static void Describe(rec::Record<WideBounds>& r) {
    r.Field("Amount", &WideBounds::Amount).Json("amount").Rules("gte=-1e30,lte=1e20");
    r.Field("Fraction", &WideBounds::Fraction).Json("fraction").Rules("min=0.5,max=9.2233720368547758e18");
    r.Field("Count", &WideBounds::Count).Json("count").Rules("min=-9223372036854775808,max=9007199254740992");
  }
};

TEST(Schema, BoundsBeyondTheIntegersStayNumbers) {
  EXPECT_EQ(json::Dump(rec::Schema<WideBounds>()),
            R"({"properties":{"amount":{"maximum":100000000000000000000,"minimum":-1e+30,"type":"number"},)"
            R"("count":{"maximum":9007199254740992,"minimum":-9223372036854775808,"type":"integer"},)"
            R"("fraction":{"maximum":9223372036854776000,"minimum":0.5,"type":"number"}},"type":"object"})");
}

// A record embedded in another: its fields stand beside the outer ones in
// JSON, in option maps and in the schema, and keep their own omit rules.
struct Venue {
  std::string Symbol;
  std::string Address;
  std::int64_t Digits = 0;
  static void Describe(rec::Record<Venue>& r) {
    r.Field("Symbol", &Venue::Symbol).Json("symbol").Map("symbol").Rules("required");
    r.Field("Address", &Venue::Address).Json("address").Map("address").OmitEmpty();
    r.Field("Digits", &Venue::Digits).Json("digits").Map("digits").OmitEmpty();
  }
};

struct Listing {
  std::uint64_t ID = 0;
  Venue Where;
  std::string Category;
  Inner Nested;  // not embedded: stays an object
  static void Describe(rec::Record<Listing>& r) {
    r.Name("test.Listing");
    r.Field("ID", &Listing::ID).Json("id");
    r.Field("Where", &Listing::Where).Json("where").Embedded();
    r.Field("Category", &Listing::Category).Json("category").Map("category");
    r.Field("Nested", &Listing::Nested).Json("nested");
  }
};

// An embedded record that embeds one itself.
struct Row {
  std::string Owner;
  Listing Item;
  static void Describe(rec::Record<Row>& r) {
    r.Field("Owner", &Row::Owner).Json("owner");
    r.Field("Item", &Row::Item).Embedded();
  }
};

TEST(EmbeddedRecord, WritesItsFieldsAtTheOuterLevelWithTheirOwnOmitRules) {
  Listing l{.ID = 3, .Where = {.Symbol = "BTC-USD"}, .Category = "spot", .Nested = {.Period = 2}};
  EXPECT_EQ(rec::ToJSON(l), R"({"id":3,"symbol":"BTC-USD","category":"spot","nested":{"period":2}})");
  l.Where.Address = "0xabc";
  l.Where.Digits = 8;
  EXPECT_EQ(rec::ToJSON(l),
            R"({"id":3,"symbol":"BTC-USD","address":"0xabc","digits":8,"category":"spot","nested":{"period":2}})");
  // Two levels, and an outer record whose first written field is embedded.
  Row row{.Item = l};
  EXPECT_EQ(rec::ToJSON(row), R"({"owner":"","id":3,"symbol":"BTC-USD","address":"0xabc","digits":8,)"
                              R"("category":"spot","nested":{"period":2}})");
  EXPECT_EQ(rec::ToJSON(Listing{}), R"({"id":0,"symbol":"","category":"","nested":{"period":0}})");
}

TEST(EmbeddedRecord, ReadsItsFieldsFromTheOuterObject) {
  Row row;
  auto err = rec::FromJSON(R"({"owner":"ann","id":4,"SYMBOL":"ETH-USD","digits":2,"category":"spot",)"
                           R"("where":{"symbol":"ignored"},"nested":{"period":5}})",
                           row);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(row.Owner, "ann");
  EXPECT_EQ(row.Item.ID, 4u);
  EXPECT_EQ(row.Item.Where.Symbol, "ETH-USD") << "the embedded field is no key of its own";
  EXPECT_EQ(row.Item.Where.Digits, 2);
  EXPECT_EQ(row.Item.Category, "spot");
  EXPECT_EQ(row.Item.Nested.Period, 5);

  // A wrong type inside names the field by its own key.
  Listing bad;
  err = rec::FromJSON(R"({"digits":"two"})", bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "json: cannot unmarshal string into field digits of type int64");

  // The round trip keeps every value.
  Listing full{.ID = 9, .Where = {.Symbol = "S", .Address = "A", .Digits = 3}, .Category = "c", .Nested = {.Period = 1}};
  Listing back;
  ASSERT_FALSE(rec::FromJSON(rec::ToJSON(full), back));
  EXPECT_EQ(rec::ToJSON(back), rec::ToJSON(full));
}

TEST(EmbeddedRecord, OptionMapsAndSchemasSeeItsFieldsAndValidationReachesThem) {
  Listing l;
  auto err = global::MapToStruct(json::Value{{"symbol", "SOL-USD"}, {"digits", "4"}, {"category", "spot"}}, l);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(l.Where.Symbol, "SOL-USD");
  EXPECT_EQ(l.Where.Digits, 4);

  json::Value m;
  ASSERT_FALSE(global::StructToMap(l, m));
  EXPECT_EQ(m["symbol"], "SOL-USD");
  EXPECT_FALSE(m.contains("where"));

  // The embedded field's rule still applies.
  Listing empty;
  err = global::MapToStruct(json::Value{{"category", "spot"}}, empty);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("Symbol"), std::string::npos) << err.Text();

  EXPECT_EQ(json::Dump(rec::Schema<Listing>()),
            R"({"properties":{"address":{"type":"string"},"category":{"type":"string"},)"
            R"("digits":{"type":"integer"},"id":{"type":"integer"},)"
            R"("nested":{"properties":{"period":{"type":"integer"}},"type":"object"},)"
            R"("symbol":{"type":"string"}},"required":["symbol"],"type":"object"})");
}

// A text with a name of its own behaves as a string field.
struct Ticker : std::string {
  static constexpr const char* kTypeName = "test.Ticker";
  Ticker() = default;
  Ticker(const char* s) : std::string(s) {}  // NOLINT
  bool Long() const { return size() > 3; }
};

struct Quote {
  Ticker Name;
  Ticker Alias;
  static void Describe(rec::Record<Quote>& r) {
    r.Field("Name", &Quote::Name).Json("name").Rules("oneof=BTC ETH");
    r.Field("Alias", &Quote::Alias).Json("alias").OmitEmpty();
  }
};

TEST(NamedString, EncodesDecodesOmitsAndValidatesAsAString) {
  EXPECT_EQ(rec::TypeOf<Ticker>()->kind, rec::Kind::kString);
  EXPECT_EQ(rec::TypeOf<Ticker>()->go_name, "test.Ticker");
  Quote q{.Name = "BTC"};
  EXPECT_EQ(rec::ToJSON(q), R"({"name":"BTC"})");
  q.Alias = "XBT";
  EXPECT_EQ(rec::ToJSON(q), R"({"name":"BTC","alias":"XBT"})");

  Quote in;
  ASSERT_FALSE(rec::FromJSON(R"({"name":"ETH","alias":"ether"})", in));
  EXPECT_EQ(in.Name, "ETH");
  EXPECT_TRUE(in.Alias.Long());
  auto err = rec::FromJSON(R"({"name":5})", in);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "json: cannot unmarshal number into field name of type string");

  Quote wrong{.Name = "DOGE"};
  auto failures = global::Validator::Standard().Struct(wrong);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].tag, "oneof");
}

// A shared field travels as the value it holds, and a write through one copy
// never shows in the copies it was shared with.
struct Exchange {
  std::string Symbol;
  int Digits = 0;
  bool operator==(const Exchange&) const = default;
  static void Describe(rec::Record<Exchange>& r) {
    r.Field("Symbol", &Exchange::Symbol).Json("symbol").Rules("required");
    r.Field("Digits", &Exchange::Digits).Json("digits").OmitEmpty();
  }
};

struct Ticket {
  rec::Shared<Exchange> Where;
  std::string Side;
  static void Describe(rec::Record<Ticket>& r) {
    r.Field("Where", &Ticket::Where).Json("where");
    r.Field("Side", &Ticket::Side).Json("side");
  }
};

TEST(SharedField, BehavesAsItsValueAndCopiesStayApart) {
  EXPECT_EQ(rec::ToJSON(Ticket{}), R"({"where":{"symbol":""},"side":""})");

  const rec::Shared<Exchange> venue(Exchange{.Symbol = "BTC-USD", .Digits = 2});
  Ticket a{.Where = venue, .Side = "buy"};
  Ticket b = a;
  EXPECT_EQ(&a.Where.Get(), &b.Where.Get()) << "a copy shares the value";
  EXPECT_EQ(rec::ToJSON(b), R"({"where":{"symbol":"BTC-USD","digits":2},"side":"buy"})");

  // Decoding into one copy gives it a value of its own, which starts as the
  // shared one (keys left out keep their values).
  ASSERT_FALSE(rec::FromJSON(R"({"where":{"symbol":"ETH-USD"},"side":"sell"})", b));
  EXPECT_EQ(b.Where->Symbol, "ETH-USD");
  EXPECT_EQ(b.Where->Digits, 2);
  EXPECT_EQ(a.Where->Symbol, "BTC-USD");
  EXPECT_EQ(venue->Symbol, "BTC-USD");

  // So does a write through Mut; a copy that holds its value alone keeps it.
  Ticket c = a;
  c.Where.Mut().Digits = 8;
  EXPECT_EQ(a.Where->Digits, 2);
  EXPECT_EQ(c.Where->Digits, 8);
  const Exchange* own = &c.Where.Get();
  c.Where.Mut().Digits = 9;
  EXPECT_EQ(&c.Where.Get(), own);

  // Equality compares values, not the sharing.
  Ticket d{.Where = Exchange{.Symbol = "BTC-USD", .Digits = 2}, .Side = "buy"};
  EXPECT_TRUE(a.Where == d.Where);
  EXPECT_FALSE(a.Where == c.Where);

  // Validation and option maps reach into the shared value.
  auto failures = global::Validator::Standard().Struct(Ticket{.Where = Exchange{}, .Side = "buy"});
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].tag, "required");
  json::Value m;
  ASSERT_FALSE(global::StructToMap(a, m));
  EXPECT_EQ(m["where"]["symbol"], "BTC-USD");
  Ticket e = a;
  ASSERT_FALSE(global::MapToStruct(json::Value{{"where", json::Value{{"symbol", "SOL-USD"}}}}, e));
  EXPECT_EQ(e.Where->Symbol, "SOL-USD");
  EXPECT_EQ(a.Where->Symbol, "BTC-USD");
}

}  // namespace
