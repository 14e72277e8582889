// The payload value's three forms (default text, type name, JSON), the
// envelope's metadata and Unwrap, and the port types' wiring rule.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/datapipes/framework/envelope/envelope.hpp"
#include "apps/datapipes/framework/types/datatypes.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"

namespace {

using datapipes::List;
using datapipes::Map;
using datapipes::Value;

Value Candle() {
  return Value::MakeRecord("contract.OHLCVRecord",
                           {{"openTime", Value(std::int64_t{1700000000})},
                            {"close", Value(num::FromString("101.50"))},
                            {"isClosed", Value(true)}});
}

TEST(PipeValue, TextTypeAndJSONForms) {
  struct Case {
    std::string name;
    Value v;
    std::string text, type, json;
  };
  const std::vector<Case> cases = {
      {"none", Value(), "<nil>", "<nil>", "null"},
      {"flag", Value(false), "false", "bool", "false"},
      {"integer", Value(250), "250", "int64", "250"},
      {"float plain", Value(250.0), "250", "float64", "250"},
      {"float big", Value(1e6), "1e+06", "float64", "1000000"},
      {"float small", Value(1.5e-5), "1.5e-05", "float64", "0.000015"},
      {"float tiny", Value(1e-7), "1e-07", "float64", "1e-7"},
      {"text", Value("<a&b>"), "<a&b>", "string", "\"\\u003ca\\u0026b\\u003e\""},
      {"decimal", Value(num::FromString("1.50")), "1.50", "*num.Num", "\"1.50\""},
      {"list", Value(List{1, "x", Value()}), "[1 x <nil>]", "[]interface {}", "[1,\"x\",null]"},
      {"map", Value(Map{{"b", 2}, {"a", List{1, 2}}}), "map[a:[1 2] b:2]", "map[string]interface {}",
       "{\"a\":[1,2],\"b\":2}"},
      {"record", Candle(), "&{1700000000 101.50 true}", "*contract.OHLCVRecord",
       "{\"openTime\":1700000000,\"close\":\"101.50\",\"isClosed\":true}"},
      {"record inside a list", Value(List{Candle()}), "[{1700000000 101.50 true}]", "[]interface {}",
       "[{\"openTime\":1700000000,\"close\":\"101.50\",\"isClosed\":true}]"},
      {"envelope", Value(datapipes::NewEnvelope(Candle().RecordRef(), {{"symbol", "BTC"}})),
       "&{{1700000000 101.50 true} map[symbol:BTC]}", "*envelope.DataEnvelope",
       "{\"Data\":{\"openTime\":1700000000,\"close\":\"101.50\",\"isClosed\":true},\"Metadata\":{\"symbol\":\"BTC\"}}"},
      {"empty envelope", Value(datapipes::NewEnvelope(nullptr)), "&{<nil> map[]}", "*envelope.DataEnvelope",
       "{\"Data\":null,\"Metadata\":{}}"},
      {"start", Value(datapipes::StartSignal{}), "{}", "nodes.StartSignal", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.v.String(), c.text);
    EXPECT_EQ(c.v.TypeName(), c.type);
    EXPECT_EQ(c.v.JSON(), c.json);
  }
}

TEST(PipeValue, CopiesShareWhatTheyReferTo) {
  Value a = Candle();
  Value b = a;
  EXPECT_EQ(a.AsRecord(), b.AsRecord());
  Value l = Value(List{1, 2});
  Value l2 = l;
  EXPECT_EQ(l.AsList(), l2.AsList());
}

TEST(PipeValue, ReadsJSONDocuments) {
  auto doc = json::Parse(R"({"n":1,"f":1.5,"big":18446744073709551615,"s":"x","l":[true,null],"m":{}})");
  ASSERT_TRUE(doc.ok());
  Value v = Value::FromJSON(*doc);
  ASSERT_NE(v.AsMap(), nullptr);
  const Map& m = *v.AsMap();
  EXPECT_EQ(m.at("n").TypeName(), "int64");
  EXPECT_EQ(m.at("f").TypeName(), "float64");
  EXPECT_EQ(m.at("big").TypeName(), "float64");
  EXPECT_EQ(v.String(), "map[big:1.8446744073709552e+19 f:1.5 l:[true <nil>] m:map[] n:1 s:x]");
}

TEST(PipeEnvelope, MetadataAndClone) {
  auto env = datapipes::NewEnvelope(Candle().RecordRef(), {{"exchange", "binance"}, {"n", 5}});
  EXPECT_EQ(env->GetMetadataString("exchange").value_or("?"), "binance");
  EXPECT_FALSE(env->GetMetadataString("n").has_value());  // a number is not a text
  EXPECT_FALSE(env->GetMetadataString("absent").has_value());
  EXPECT_TRUE(env->GetMetadata("n").has_value());
  auto copy = env->Clone();
  copy->SetMetadata("exchange", "kraken");
  EXPECT_EQ(env->GetMetadataString("exchange").value_or("?"), "binance");
  EXPECT_NE(copy->data.get(), env->data.get());
  EXPECT_EQ(Value(copy->data).JSON(), Value(env->data).JSON());
}

TEST(PipeEnvelope, UnwrapFindsTheRecordOrSaysWhatItFound) {
  const std::string kCandle = "contract.OHLCVRecord";
  Value candle = Candle();
  auto env = datapipes::NewEnvelope(candle.RecordRef(), {{"symbol", "BTC"}});

  auto from_env = datapipes::Unwrap(Value(env), kCandle);
  ASSERT_FALSE(from_env.err);
  EXPECT_EQ(from_env.record.get(), candle.AsRecord());  // the same record, not a copy
  ASSERT_TRUE(from_env.metadata.has_value());
  EXPECT_EQ(from_env.metadata->at("symbol").String(), "BTC");

  auto bare = datapipes::Unwrap(candle, kCandle);
  ASSERT_FALSE(bare.err);
  EXPECT_EQ(bare.record.get(), candle.AsRecord());
  EXPECT_FALSE(bare.metadata.has_value());

  auto text = datapipes::Unwrap(Value("x"), kCandle);
  ASSERT_TRUE(text.err);
  EXPECT_EQ(text.err.Text(), "Unwrap: cannot convert string to *contract.OHLCVRecord");
  EXPECT_EQ(text.record, nullptr);

  auto other = datapipes::Unwrap(Value(datapipes::NewEnvelope(nullptr, {{"k", 1}})), kCandle);
  ASSERT_TRUE(other.err);
  EXPECT_EQ(other.err.Text(), "Unwrap: cannot convert envelope data <nil> to *contract.OHLCVRecord");
  EXPECT_TRUE(other.metadata.has_value());
}

TEST(PortTypes, CompatibilityFollowsParentsAndStopsOnLoops) {
  using datapipes::types::DataTypeDefinition;
  using datapipes::types::Definitions;
  Definitions chain{{"A", DataTypeDefinition{.Name = "A", .Extends = "B"}},
                    {"B", DataTypeDefinition{.Name = "B", .Extends = "C"}}};
  Definitions loop{{"A", DataTypeDefinition{.Name = "A", .Extends = "B"}},
                   {"B", DataTypeDefinition{.Name = "B", .Extends = "A"}}};
  struct Case {
    std::string source, target;
    const Definitions* extra;
    bool want;
  };
  const std::vector<Case> cases = {
      {"OHLCVRecord", "*", nullptr, true}, {"*", "string", nullptr, true},
      {"string", "OHLCVRecord", nullptr, false}, {"string", "string", nullptr, true},
      {"A", "C", &chain, true}, {"C", "A", &chain, false}, {"A", "C", &loop, false},
      {"Unknown", "string", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.target);
    EXPECT_EQ(datapipes::types::IsCompatible(c.source, c.target, c.extra), c.want);
  }
}

TEST(PortTypes, TheNineTypesInJSON) {
  const auto& reg = datapipes::types::Registry();
  ASSERT_EQ(reg.size(), 9u);
  for (const auto& name : {"*", "StartSignal", "string"}) {
    EXPECT_EQ(rec::ToValue(reg.at(name))["fields"], json::Value::array()) << name;
  }
  for (const auto& [name, def] : reg) {
    EXPECT_FALSE(rec::ToValue(def).contains("extends")) << name;
  }
  EXPECT_EQ(rec::ToJSON(reg.at("OrderResult").Fields[0]),
            R"({"name":"success","displayName":"Success","type":"boolean","description":"","placeholder":"","required":true})");
  EXPECT_EQ(reg.at("OHLCVRecord").Fields.size(), 6u);
  EXPECT_EQ(reg.at("PositionsResponse").Fields.size(), 5u);
  EXPECT_EQ(reg.at("StartSignal").Color, "#4CAF50");
}

}  // namespace
