// The structural checks of chart, chart-op, whiteboard and whiteboard-op
// bodies: each rule's boundary on both sides, the order of the checks (the
// first failure answers) and the texts the member sees.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "apps/chat/body_validators.hpp"
#include "apps/chat/message_kinds.hpp"

namespace {

using nlohmann::json;
using Edit = std::function<void(json&)>;

struct Case {
  const char* name;
  Edit edit;
  // Empty: the body passes.
  std::string want;
};

// `n` copies of `s`.
std::string Repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

json Names(const std::string& prefix, std::size_t n) {
  json out = json::array();
  for (std::size_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

json Nulls(std::size_t n) { return json(std::vector<json>(n, nullptr)); }

// "é" is two bytes and one character: the limits count characters.
const std::string kE = "\xC3\xA9";

void Check(global::Error (*validate)(std::string_view), const json& base, const Case* begin, const Case* end) {
  for (const Case* k = begin; k != end; ++k) {
    SCOPED_TRACE(k->name);
    json body = base;
    k->edit(body);
    global::Error err = validate(body.dump());
    EXPECT_EQ(err.Text(), k->want);
  }
}

const json kChart = {
    {"v", 1},
    {"source", {{"service", "binance"}, {"market", {{"symbol", "BTCUSDT"}}}, {"timeframe", "1h"}}},
    {"candles", {{"blobId", "blob_c"}, {"bars", 300}}},
    {"view", {{"from", 1}, {"to", 2}}},
    {"drawings", json::array({{{"id", "d1"}, {"tool", "trendline"}}})},
    {"note", "support holds"},
    {"rev", 0},
    {"collab", {{"mode", "author"}, {"roles", json::array()}, {"tools", json::array()}, {"frozen", false},
                {"frozenUntil", 0}}},
};

TEST(ChatBodyValidators, ChartBody) {
  const std::string mode = "chart collab mode must be \"author\" or \"open\"";
  const Case cases[] = {
      {"the sample", [](json&) {}, ""},
      {"open mode, frozen, indicators and a thumbnail", [](json& b) {
         b["collab"]["mode"] = "open";
         b["collab"]["frozen"] = true;
         b["collab"]["indicators"] = false;
         b["thumb"] = {{"blobId", "th"}, {"width", 10}};
       }, ""},
      {"an array", [](json& b) { b = json::array(); }, "chart body must be a JSON object"},
      {"a text version", [](json& b) { b["v"] = "1"; }, "chart body must be a JSON object"},
      {"a text note", [](json& b) { b["note"] = 5; }, "chart body must be a JSON object"},
      {"a fractional rev", [](json& b) { b["rev"] = 1.5; }, "chart body must be a JSON object"},
      {"roles as a text", [](json& b) { b["collab"]["roles"] = "r"; }, "chart body must be a JSON object"},
      {"a text thumbnail size", [](json& b) { b["thumb"] = {{"blobId", "t"}, {"sizeBytes", "1"}}; },
       "chart body must be a JSON object"},
      {"version 2 with every other field wrong", [](json& b) {
         b["v"] = 2;
         b["collab"]["mode"] = "closed";
         b["rev"] = -1;
         b.erase("candles");
       }, "chart body version must be 1"},
      {"no version", [](json& b) { b.erase("v"); }, "chart body version must be 1"},
      {"an unknown mode before a negative frozenUntil", [](json& b) {
         b["collab"]["mode"] = "closed";
         b["collab"]["frozenUntil"] = -1;
       }, mode},
      {"no collab", [](json& b) { b.erase("collab"); }, mode},
      {"a negative frozenUntil", [](json& b) { b["collab"]["frozenUntil"] = -1; },
       "chart frozenUntil must not be negative"},
      {"20 roles of 64 characters", [](json& b) {
         b["collab"]["roles"] = Names("r", 19);
         b["collab"]["roles"].push_back(Repeat(kE, 64));
       }, ""},
      {"21 roles", [](json& b) { b["collab"]["roles"] = Names("r", 21); }, "chart collab roles exceed 20 entries"},
      {"a role of 65 characters", [](json& b) { b["collab"]["roles"] = {Repeat("r", 65)}; },
       "chart collab role ids must be non-empty and at most 64 characters"},
      {"an empty role", [](json& b) { b["collab"]["roles"] = {"r", ""}; },
       "chart collab role ids must be non-empty and at most 64 characters"},
      {"a null role", [](json& b) { b["collab"]["roles"] = {nullptr}; },
       "chart collab role ids must be non-empty and at most 64 characters"},
      {"roles checked before tools", [](json& b) {
         b["collab"]["roles"] = {""};
         b["collab"]["tools"] = Names("t", 65);
       }, "chart collab role ids must be non-empty and at most 64 characters"},
      {"64 tools of 40 characters", [](json& b) {
         b["collab"]["tools"] = Names("t", 63);
         b["collab"]["tools"].push_back(Repeat(kE, 40));
       }, ""},
      {"65 tools", [](json& b) { b["collab"]["tools"] = Names("t", 65); }, "chart collab tools exceed 64 entries"},
      {"a tool of 41 characters", [](json& b) { b["collab"]["tools"] = {Repeat("t", 41)}; },
       "chart collab tool ids must be non-empty and at most 40 characters"},
      {"a negative rev", [](json& b) { b["rev"] = -1; }, "chart rev must not be negative"},
      {"no drawings", [](json& b) { b.erase("drawings"); }, ""},
      {"empty drawings", [](json& b) { b["drawings"] = json::array(); }, ""},
      {"drawings as an object", [](json& b) { b["drawings"] = {{"d1", 1}}; }, "chart drawings must be a JSON array"},
      {"200 drawings", [](json& b) { b["drawings"] = Names("d", 200); }, ""},
      {"201 drawings", [](json& b) { b["drawings"] = Names("d", 201); }, "chart carries 201 drawings, the limit is 200"},
      // Drawings "[]" (2 bytes) plus a view text of n + 2 bytes.
      {"drawings, view and note at the budget", [](json& b) {
         b["drawings"] = json::array();
         b["note"] = "";
         b["view"] = std::string(196604, 'v');
       }, ""},
      {"one byte over the budget", [](json& b) {
         b["drawings"] = json::array();
         b["note"] = "";
         b["view"] = std::string(196605, 'v');
       }, "chart drawings + view + note exceed the combined size budget"},
      {"the note's bytes count for the budget", [](json& b) {
         b["drawings"] = json::array();
         b["note"] = Repeat(kE, 2);
         b["view"] = std::string(196601, 'v');
       }, "chart drawings + view + note exceed the combined size budget"},
      {"a note of 2000 characters", [](json& b) { b["note"] = Repeat(kE, 2000); }, ""},
      {"a note of 2001 characters", [](json& b) { b["note"] = std::string(2001, 'n'); },
       "chart note exceeds 2000 characters"},
      {"no candles", [](json& b) { b.erase("candles"); }, "chart candles must carry a blobId media ref"},
      {"null candles", [](json& b) { b["candles"] = nullptr; }, "chart candles must carry a blobId media ref"},
      {"candles without a blob", [](json& b) { b["candles"] = {{"bars", 5}}; },
       "chart candles must carry a blobId media ref"},
      {"candles with a numeric blob", [](json& b) { b["candles"] = {{"blobId", 5}, {"bars", 5}}; },
       "chart candles must carry a blobId media ref"},
      {"candles as a text", [](json& b) { b["candles"] = "blob_c"; }, "chart candles must carry a blobId media ref"},
      {"0 bars", [](json& b) { b["candles"]["bars"] = 0; }, "chart candle count must be between 1 and 50000"},
      {"no bars", [](json& b) { b["candles"].erase("bars"); }, "chart candle count must be between 1 and 50000"},
      {"1 bar", [](json& b) { b["candles"]["bars"] = 1; }, ""},
      {"50000 bars", [](json& b) { b["candles"]["bars"] = 50000; }, ""},
      {"50001 bars", [](json& b) { b["candles"]["bars"] = 50001; }, "chart candle count must be between 1 and 50000"},
  };
  Check(chat::ValidateChartBody, kChart, std::begin(cases), std::end(cases));
}

TEST(ChatBodyValidators, ChartBudgetCountsTheTextAsSent) {
  // The view is "[]" once the blanks are gone, but the budget counts the
  // text the member sent: the padded view is over it.
  const std::string prefix = R"({"v":1,"candles":{"blobId":"c","bars":1},"collab":{"mode":"open"},"view":[)";
  EXPECT_EQ(chat::ValidateChartBody(prefix + std::string(196606, ' ') + "]}").Text(), "");
  EXPECT_EQ(chat::ValidateChartBody(prefix + std::string(196607, ' ') + "]}").Text(),
            "chart drawings + view + note exceed the combined size budget");
  EXPECT_EQ(chat::ValidateChartBody("not json").Text(), "chart body must be a JSON object");
}

const json kChartOp = {
    {"v", 1}, {"targetSeq", 4}, {"rev", 2}, {"op", {{"type", "add"}, {"id", "d1"}, {"drawing", {{"tool", "ray"}}}}}};

TEST(ChatBodyValidators, ChartOpBody) {
  const std::string types = "chart-op type must be \"add\", \"update\" or \"remove\"";
  const Case cases[] = {
      {"an add", [](json&) {}, ""},
      {"a remove without a drawing", [](json& b) { b["op"] = {{"type", "remove"}, {"id", "d1"}}; }, ""},
      {"an update to a null drawing", [](json& b) {
         b["op"]["type"] = "update";
         b["op"]["drawing"] = nullptr;
       }, ""},
      {"a numeric id", [](json& b) { b["op"]["id"] = 5; }, ""},
      {"a null id", [](json& b) { b["op"]["id"] = nullptr; }, ""},
      {"an array", [](json& b) { b = json::array({1}); }, "chart-op body must be a JSON object"},
      {"a numeric type", [](json& b) { b["op"]["type"] = 1; }, "chart-op body must be a JSON object"},
      {"a text targetSeq", [](json& b) { b["targetSeq"] = "4"; }, "chart-op body must be a JSON object"},
      {"version 0 on no message", [](json& b) {
         b["v"] = 0;
         b["targetSeq"] = 0;
       }, "chart-op body version must be 1"},
      {"targetSeq 0", [](json& b) { b["targetSeq"] = 0; }, "chart-op targetSeq must reference a message"},
      {"no targetSeq", [](json& b) { b.erase("targetSeq"); }, "chart-op targetSeq must reference a message"},
      {"a negative rev", [](json& b) { b["rev"] = -1; }, "chart-op rev must not be negative"},
      {"an add without a drawing", [](json& b) { b["op"].erase("drawing"); },
       "chart-op add must carry the full post-op drawing"},
      {"an add without an id", [](json& b) { b["op"].erase("id"); }, "chart-op add must carry a drawing id"},
      {"an update with an empty id", [](json& b) {
         b["op"]["type"] = "update";
         b["op"]["id"] = "";
       }, "chart-op update must carry a drawing id"},
      {"a remove without an id", [](json& b) { b["op"] = {{"type", "remove"}}; },
       "chart-op remove must carry the drawing id"},
      {"an unknown type", [](json& b) { b["op"]["type"] = "move"; }, types},
      {"no op", [](json& b) { b.erase("op"); }, types},
  };
  Check(chat::ValidateChartOpBody, kChartOp, std::begin(cases), std::end(cases));
}

TEST(ChatBodyValidators, ChartOpDrawingIDReadsAnyJSONValue) {
  const struct {
    json op;
    std::string id;
  } cases[] = {
      {{{"id", "d1"}}, "d1"},
      {{{"id", 17}}, "17"},
      {{{"id", nullptr}}, "null"},
      {{{"id", true}}, "true"},
      {{{"type", "add"}}, ""},
      {json::array(), ""},
  };
  for (const auto& k : cases) EXPECT_EQ(chat::ChartOpDrawingID(k.op), k.id) << k.op.dump();
}

const json kBoard = {
    {"v", 1},
    {"name", "Sprint plan"},
    {"collab", {{"mode", "open"}, {"roles", json::array()}, {"tools", {"shape"}}, {"frozen", false},
                {"frozenUntil", 0}}},
    {"rev", 3},
    {"snapshot", {{"ref", {{"blobId", "snap"}, {"sizeBytes", 120}}}, {"elementCount", 4}, {"bytes", 120}}},
    {"assets", json::array({nullptr, {{"blobId", "a1"}}})},
    {"tags", json::array({{{"id", 1}, {"label", "urgent"}, {"color", "#1e1e1e"}}})},
};

json Tags(std::size_t n) {
  json out = json::array();
  for (std::size_t i = 0; i < n; ++i) out.push_back({{"id", i}, {"label", "t" + std::to_string(i)}, {"color", "#000000"}});
  return out;
}

TEST(ChatBodyValidators, WhiteboardBody) {
  const std::string color1 = "whiteboard tag 1 color must be a hex color like #1e1e1e";
  auto second_color = [](const char* c) {
    return [c](json& b) { b["tags"].push_back({{"id", 2}, {"label", "x"}, {"color", c}}); };
  };
  const Case cases[] = {
      {"the sample", [](json&) {}, ""},
      {"no assets, tags or thumbnail", [](json& b) {
         b.erase("assets");
         b.erase("tags");
       }, ""},
      {"a text", [](json& b) { b = "board"; }, "whiteboard body must be a JSON object"},
      {"a numeric name", [](json& b) { b["name"] = 7; }, "whiteboard body must be a JSON object"},
      {"a negative tag id", [](json& b) { b["tags"][0]["id"] = -1; }, "whiteboard body must be a JSON object"},
      {"an asset as a text", [](json& b) { b["assets"].push_back("a2"); }, "whiteboard body must be a JSON object"},
      {"a text element count", [](json& b) { b["snapshot"]["elementCount"] = "4"; },
       "whiteboard body must be a JSON object"},
      {"version 2 without a name", [](json& b) {
         b["v"] = 2;
         b["name"] = "";
       }, "whiteboard body version must be 1"},
      {"an unknown mode", [](json& b) { b["collab"]["mode"] = "closed"; },
       "whiteboard collab mode must be \"author\" or \"open\""},
      {"21 roles", [](json& b) { b["collab"]["roles"] = Names("r", 21); }, "whiteboard collab roles exceed 20 entries"},
      {"collab before the name", [](json& b) {
         b["collab"]["tools"] = {""};
         b["name"] = "";
       }, "whiteboard collab tool ids must be non-empty and at most 40 characters"},
      {"an empty name", [](json& b) { b["name"] = ""; }, "whiteboard name must not be empty"},
      {"no name", [](json& b) { b.erase("name"); }, "whiteboard name must not be empty"},
      {"a name of 120 characters", [](json& b) { b["name"] = Repeat(kE, 120); }, ""},
      {"a name of 121 characters", [](json& b) { b["name"] = std::string(121, 'n'); },
       "whiteboard name exceeds 120 characters"},
      {"a negative rev", [](json& b) { b["rev"] = -1; }, "whiteboard rev must not be negative"},
      {"no snapshot", [](json& b) { b.erase("snapshot"); }, "whiteboard snapshot must carry a blobId media ref"},
      {"a snapshot without a ref", [](json& b) { b["snapshot"].erase("ref"); },
       "whiteboard snapshot must carry a blobId media ref"},
      {"a ref without a blob", [](json& b) { b["snapshot"]["ref"] = {{"thumbnailBlobId", "t"}}; },
       "whiteboard snapshot must carry a blobId media ref"},
      {"a negative element count", [](json& b) { b["snapshot"]["elementCount"] = -1; },
       "whiteboard elementCount must not be negative"},
      {"negative bytes", [](json& b) { b["snapshot"]["bytes"] = -1; }, "whiteboard snapshot bytes must not be negative"},
      {"64 assets, nulls included", [](json& b) { b["assets"] = Nulls(64); }, ""},
      {"65 assets", [](json& b) { b["assets"] = Nulls(65); }, "whiteboard carries 65 assets, the limit is 64"},
      {"20 tags", [](json& b) { b["tags"] = Tags(20); }, ""},
      {"21 tags", [](json& b) { b["tags"] = Tags(21); }, "whiteboard carries 21 tags, the limit is 20"},
      {"assets counted before tags", [](json& b) {
         b["assets"] = Nulls(65);
         b["tags"] = Tags(21);
       }, "whiteboard carries 65 assets, the limit is 64"},
      {"an empty label", [](json& b) { b["tags"][0]["label"] = ""; },
       "whiteboard tag 0 label must be non-empty and at most 40 characters"},
      {"a label of 40 characters", [](json& b) { b["tags"][0]["label"] = Repeat(kE, 40); }, ""},
      {"a label of 41 characters", [](json& b) { b["tags"][0]["label"] = std::string(41, 'l'); },
       "whiteboard tag 0 label must be non-empty and at most 40 characters"},
      {"a null tag", [](json& b) { b["tags"].push_back(nullptr); },
       "whiteboard tag 1 label must be non-empty and at most 40 characters"},
      {"an upper-case colour", second_color("#ABCDEF"), ""},
      {"a colour without #", second_color("abcdef"), color1},
      {"a colour of five digits", second_color("#abcde"), color1},
      {"a colour of seven digits", second_color("#abcdef0"), color1},
      {"a colour with a trailing blank", second_color("#abcdef "), color1},
      {"a colour with a non-hex digit", second_color("#abcdeg"), color1},
      {"a label checked before its colour", [](json& b) { b["tags"][0] = {{"label", ""}, {"color", "red"}}; },
       "whiteboard tag 0 label must be non-empty and at most 40 characters"},
  };
  Check(chat::ValidateWhiteboardBody, kBoard, std::begin(cases), std::end(cases));
}

TEST(ChatBodyValidators, WhiteboardCollab) {
  using V = std::vector<std::string>;
  const struct {
    const char* name;
    std::string mode;
    V roles, tools;
    std::int64_t frozen_until;
    std::string want;
  } cases[] = {
      {"author mode with full lists", "author", V(20, std::string(64, 'r')), V(64, std::string(40, 't')), 5, ""},
      {"no mode", "", {}, {}, 0, "whiteboard collab mode must be \"author\" or \"open\""},
      {"mode before frozenUntil", "Open", {}, {}, -1, "whiteboard collab mode must be \"author\" or \"open\""},
      {"a negative frozenUntil", "open", V(21, "r"), {}, -1, "whiteboard frozenUntil must not be negative"},
      {"21 roles", "open", V(21, "r"), {}, 0, "whiteboard collab roles exceed 20 entries"},
      {"a role of 65 characters", "open", {std::string(65, 'r')}, {}, 0,
       "whiteboard collab role ids must be non-empty and at most 64 characters"},
      {"65 tools", "open", {}, V(65, "t"), 0, "whiteboard collab tools exceed 64 entries"},
      {"an empty tool", "open", {}, {"t", ""}, 0,
       "whiteboard collab tool ids must be non-empty and at most 40 characters"},
      {"a tool of 41 characters", "open", {}, {std::string(41, 't')}, 0,
       "whiteboard collab tool ids must be non-empty and at most 40 characters"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(chat::ValidateWhiteboardCollab(k.mode, k.roles, k.tools, true, k.frozen_until).Text(), k.want) << k.name;
  }
}

const json kBoardOp = {{"v", 1},
                       {"targetSeq", 7},
                       {"rev", 4},
                       {"records", json::array({{{"id", "shape:1"}, {"type", "shape"}, {"x", 3}}})},
                       {"assets", json::array({{{"blobId", "img"}}})}};

json Records(std::size_t n) {
  json out = json::array();
  for (std::size_t i = 0; i < n; ++i) out.push_back({{"id", "r" + std::to_string(i)}});
  return out;
}

TEST(ChatBodyValidators, WhiteboardOpBody) {
  const std::string no_id = "record id must be a non-empty string of at most 128 characters";
  const std::string bad_type = "record type must be a non-empty string of at most 64 characters";
  const Case cases[] = {
      {"the sample", [](json&) {}, ""},
      {"an array", [](json& b) { b = json::array(); }, "whiteboard-op body must be a JSON object"},
      {"records as an object", [](json& b) { b["records"] = {{"id", "r"}}; }, "whiteboard-op body must be a JSON object"},
      {"version 3", [](json& b) { b["v"] = 3; }, "whiteboard-op body version must be 1"},
      {"targetSeq 0", [](json& b) { b["targetSeq"] = 0; }, "whiteboard-op targetSeq must reference a message"},
      {"a negative rev", [](json& b) { b["rev"] = -2; }, "whiteboard-op rev must not be negative"},
      {"no records", [](json& b) { b.erase("records"); }, "whiteboard-op must carry between 1 and 64 records"},
      {"empty records", [](json& b) { b["records"] = json::array(); },
       "whiteboard-op must carry between 1 and 64 records"},
      {"64 records", [](json& b) { b["records"] = Records(64); }, ""},
      {"65 records", [](json& b) { b["records"] = Records(65); }, "whiteboard-op must carry between 1 and 64 records"},
      {"the second record without an id", [](json& b) { b["records"].push_back({{"type", "shape"}}); },
       "whiteboard-op record 1: " + no_id},
      {"a record that is a number", [](json& b) { b["records"][0] = 5; },
       "whiteboard-op record 0: record must be a JSON object"},
      {"a numeric record id", [](json& b) { b["records"][0]["id"] = 9; },
       "whiteboard-op record 0: record must be a JSON object"},
      {"an id of 128 characters", [](json& b) { b["records"][0]["id"] = Repeat(kE, 128); }, ""},
      {"an id of 129 characters", [](json& b) { b["records"][0]["id"] = std::string(129, 'i'); },
       "whiteboard-op record 0: " + no_id},
      {"an empty type", [](json& b) { b["records"][0]["type"] = ""; }, "whiteboard-op record 0: " + bad_type},
      {"a type of 64 characters", [](json& b) { b["records"][0]["type"] = Repeat(kE, 64); }, ""},
      {"a type of 65 characters", [](json& b) { b["records"][0]["type"] = std::string(65, 't'); },
       "whiteboard-op record 0: " + bad_type},
      {"records checked before assets", [](json& b) {
         b["records"].push_back(json::object());
         b["assets"] = Nulls(9);
       }, "whiteboard-op record 1: " + no_id},
      {"8 assets", [](json& b) { b["assets"] = Nulls(8); }, ""},
      {"9 assets", [](json& b) { b["assets"] = Nulls(9); }, "whiteboard-op carries 9 assets, the limit is 8"},
  };
  Check(chat::ValidateWhiteboardOpBody, kBoardOp, std::begin(cases), std::end(cases));
}

TEST(ChatBodyValidators, TheCatalogueRunsEachKindsCheck) {
  const struct {
    const char* kind;
    global::Error (*validate)(std::string_view);
  } cases[] = {
      {"chart", chat::ValidateChartBody},
      {"chart-op", chat::ValidateChartOpBody},
      {"whiteboard", chat::ValidateWhiteboardBody},
      {"whiteboard-op", chat::ValidateWhiteboardOpBody},
      {"message", nullptr},
      {"kb-article", nullptr},
  };
  for (const auto& k : cases) {
    const chat::KindSpec* spec = chat::LookupKind(k.kind);
    ASSERT_NE(spec, nullptr) << k.kind;
    EXPECT_EQ(spec->validate, k.validate) << k.kind;
  }
}

}  // namespace
