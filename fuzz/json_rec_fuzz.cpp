// JSON documents into records: json::Parse / json::ParseDocument and
// rec::FromJSON into a record with a field of every kind the record
// facility supports (integers of each width, floats, strings, lists, maps,
// optionals, durations, enums, nested records, any JSON, raw JSON, times
// and money values).
//
// Invariants: the stable output of a parsed document parses back to the
// same output; a decoded record written with rec::ToJSON decodes again, and
// writing that gives the same text; a bare number the document keeps as
// text reads into a money field digit for digit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "global/json.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"
#include "support/check.hpp"
#include "types/sqldecimal/sqldecimal.hpp"

namespace {

enum class Side { kBuy = 1, kSell = 2 };

struct Leg {
  std::string Symbol;
  types::SqlDecimal Qty;
  std::optional<double> Limit;
  static void Describe(rec::Record<Leg>& r) {
    r.Name("fuzz.Leg");
    r.Field("Symbol", &Leg::Symbol).Json("symbol");
    r.Field("Qty", &Leg::Qty).Json("qty");
    r.Field("Limit", &Leg::Limit).Json("limit");
  }
};

struct Order {
  std::uint64_t ID = 0;
  std::int8_t I8 = 0;
  std::int16_t I16 = 0;
  std::int32_t I32 = 0;
  std::int64_t I64 = 0;
  std::uint8_t U8 = 0;
  std::uint16_t U16 = 0;
  std::uint32_t U32 = 0;
  float F32 = 0;
  double F64 = 0;
  bool Active = false;
  std::string Name;
  Side Dir = Side::kBuy;
  std::chrono::nanoseconds Timeout{0};
  global::Time Created;
  types::SqlDecimal Price;
  std::vector<Leg> Legs;
  std::map<std::string, std::vector<int>> Buckets;
  std::optional<std::string> Note;
  std::vector<std::optional<std::int64_t>> Maybe;
  json::Value Extra;
  json::Raw RawPart;
  static void Describe(rec::Record<Order>& r) {
    r.Name("fuzz.Order");
    r.Field("ID", &Order::ID).Json("id");
    r.Field("I8", &Order::I8).Json("i8");
    r.Field("I16", &Order::I16).Json("i16");
    r.Field("I32", &Order::I32).Json("i32");
    r.Field("I64", &Order::I64).Json("i64");
    r.Field("U8", &Order::U8).Json("u8");
    r.Field("U16", &Order::U16).Json("u16");
    r.Field("U32", &Order::U32).Json("u32");
    r.Field("F32", &Order::F32).Json("f32");
    r.Field("F64", &Order::F64).Json("f64");
    r.Field("Active", &Order::Active).Json("active");
    r.Field("Name", &Order::Name).Json("name").OmitEmpty();
    r.Field("Dir", &Order::Dir).Json("dir");
    r.Field("Timeout", &Order::Timeout).Json("timeout");
    r.Field("Created", &Order::Created).Json("created");
    r.Field("Price", &Order::Price).Json("price");
    r.Field("Legs", &Order::Legs).Json("legs");
    r.Field("Buckets", &Order::Buckets).Json("buckets");
    r.Field("Note", &Order::Note).Json("note");
    r.Field("Maybe", &Order::Maybe).Json("maybe").NullIfEmpty();
    r.Field("Extra", &Order::Extra).Json("extra");
    r.Field("RawPart", &Order::RawPart).Json("raw");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);

  if (auto doc = json::Parse(text); doc.ok()) {
    FUZZ_CHECK(json::Depth(*doc) <= json::kMaxDepth, "depth");
    const std::string out = json::Dump(*doc);
    auto back = json::Parse(out);
    FUZZ_CHECK(back.ok(), out);
    FUZZ_CHECK(json::Dump(*back) == out, out);
  }

  if (auto doc = json::ParseDocument(text); doc.ok() && doc->Root().is_number()) {
    // A bare number: the document's text of it, or the double, is the value.
    std::string_view kept = doc->NumberText(doc->Root());
    if (!kept.empty()) {
      auto money = types::SqlDecimal::FromJSONText(text);
      auto exact = types::SqlDecimal::Parse(kept);
      if (money.ok() && exact.ok()) FUZZ_CHECK(*money == *exact, std::string(kept));
    }
  }

  Order first;
  if (rec::FromJSON(text, first)) return 0;
  const std::string once = rec::ToJSON(first);
  Order second;
  auto err = rec::FromJSON(once, second);
  FUZZ_CHECK(!err, once + "\n" + err.Text());
  const std::string twice = rec::ToJSON(second);
  FUZZ_CHECK(twice == once, once + "\n" + twice);
  return 0;
}
