// The whiteboard's pure rules: element validation, the conflict rule, angle
// normalising, reference clearing, the board and tag name and colour rules,
// the safety-version labels and the error replies.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "apps/whiteboard/errors.hpp"
#include "apps/whiteboard/records.hpp"
#include "apps/whiteboard/settings.hpp"
#include "apps/whiteboard/service.hpp"
#include "apps/whiteboard/validate.hpp"
#include "global/format.hpp"

namespace whiteboard {
namespace {

using json::Value;

const std::string kID = "abcdefghij_klmnop-qrs";  // 21 characters

Value Base() { return Value{{"id", kID}, {"type", "rectangle"}, {"version", 1}}; }

Value With(const char* key, Value v) {
  Value r = Base();
  r[key] = std::move(v);
  return r;
}

std::string Repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

Value Points(std::size_t n) {
  Value pts = Value::array();
  for (std::size_t i = 0; i < n; ++i) pts.push_back(Value::array({1, 2}));
  return pts;
}

TEST(ValidateElement, RulesInOrderWithTheirMessages) {
  struct Case {
    const char* name;
    Value rec;
    std::string want;  // empty: passes
  };
  Value no_id = Base();
  no_id.erase("id");
  Value no_type = Base();
  no_type.erase("type");
  Value no_version = Base();
  no_version.erase("version");
  Value two_faults = With("x", 1e8);
  two_faults["width"] = -1;
  const Case cases[] = {
      {"no id", no_id, "element : field id: required"},
      {"id of 20", With("id", kID.substr(1)), "element " + kID.substr(1) + ": field id: must be exactly 21 chars of [A-Za-z0-9_-]"},
      {"id of 22", With("id", kID + "a"), "element " + kID + "a: field id: must be exactly 21 chars of [A-Za-z0-9_-]"},
      {"id with a dot", With("id", "abcdefghij.klmnop-qrs"),
       "element abcdefghij.klmnop-qrs: field id: must be exactly 21 chars of [A-Za-z0-9_-]"},
      {"id not text", With("id", 5), "element : field id: must be exactly 21 chars of [A-Za-z0-9_-]"},
      {"no type", no_type, "element " + kID + ": field type: required"},
      {"type not text", With("type", 3), "element " + kID + ": field type: must be a string"},
      {"no version", no_version, "element " + kID + ": field version: required"},
      {"version 0", With("version", 0), "element " + kID + ": field version: must be an integer >= 1, got 0"},
      {"version 1.5", With("version", 1.5), "element " + kID + ": field version: must be an integer >= 1, got 1.5"},
      {"x at the limit", With("x", 10000000), ""},
      {"x past it", With("x", 10000001), "element " + kID + ": field x: must be finite within ±10^7, got 10000001"},
      {"x as text", With("x", "5"), "element " + kID + ": field x: must be finite within ±10^7, got 5"},
      {"first fault wins", two_faults, "element " + kID + ": field x: must be finite within ±10^7, got 1e+08"},
      {"width 0", With("width", 0), ""},
      {"width -1", With("width", -1), "element " + kID + ": field width: must be a number between 0 and 10^6, got -1"},
      {"angle null", With("angle", nullptr), "element " + kID + ": field angle: must be finite, got <nil>"},
      {"strokeWidth 0", With("strokeWidth", 0), "element " + kID + ": field strokeWidth: must be an integer in (0, 64], got 0"},
      {"strokeWidth 64", With("strokeWidth", 64), ""},
      {"strokeWidth 2.5", With("strokeWidth", 2.5),
       "element " + kID + ": field strokeWidth: must be an integer in (0, 64], got 2.5"},
      {"opacity 100", With("opacity", 100), ""},
      {"opacity 50.5", With("opacity", 50.5),
       "element " + kID + ": field opacity: must be an integer between 0 and 100, got 50.5"},
      {"roughness 1.0", With("roughness", 1.0), ""},
      {"roughness 3", With("roughness", 3), "element " + kID + ": field roughness: must be 0, 1 or 2, got 3"},
      {"fontSize 0.5", With("fontSize", 0.5),
       "element " + kID + ": field fontSize: must be a number between 1 and 512, got 0.5"},
      {"fontSize 12.5", With("fontSize", 12.5), ""},
      {"nonce 0", With("versionNonce", 0), ""},
      {"nonce -1", With("versionNonce", -1), "element " + kID + ": field versionNonce: must be an integer >= 0, got -1"},
      {"#ABC", With("strokeColor", "#ABC"), ""},
      {"#a1b2c3", With("strokeColor", "#a1b2c3"), ""},
      {"#a1b2c3d4", With("backgroundColor", "#a1b2c3d4"), ""},
      {"transparent", With("strokeColor", "transparent"), ""},
      {"#abcd", With("strokeColor", "#abcd"),
       "element " + kID + ": field strokeColor: must be #rgb, #rrggbb, #rrggbbaa or transparent, got #abcd"},
      {"red", With("backgroundColor", "red"),
       "element " + kID + ": field backgroundColor: must be #rgb, #rrggbb, #rrggbbaa or transparent, got red"},
      {"Transparent", With("strokeColor", "Transparent"),
       "element " + kID + ": field strokeColor: must be #rgb, #rrggbb, #rrggbbaa or transparent, got Transparent"},
      {"text 20000", With("text", Repeat("a", 20000)), ""},
      {"text 20000 four-byte", With("text", Repeat("\xF0\x9F\x98\x80", 20000)), ""},
      {"text 20001", With("text", Repeat("a", 20001)),
       "element " + kID + ": field text: must be at most 20000 characters, got 20001"},
      {"originalText number", With("originalText", 4),
       "element " + kID + ": field originalText: must be a string, got float64"},
      {"text list", With("text", Value::array()), "element " + kID + ": field text: must be a string, got []interface {}"},
      {"points not list", With("points", 3), "element " + kID + ": field points: must be an array of [x, y] pairs"},
      {"pair of three", With("points", Value::array({Value::array({1, 2, 3})})),
       "element " + kID + ": field points: entry 0 must be a [x, y] pair of numbers"},
      {"coordinate text", With("points", Value::array({Value::array({1, 2}), Value::array({1, "2"})})),
       "element " + kID + ": field points: entry 1 coordinate 1 must be a finite number within ±10^7"},
      {"index a0V", With("index", "a0V"), ""},
      {"index empty", With("index", ""),
       "element " + kID + ": field index: must be a non-empty base-62 fractional key ([0-9A-Za-z]), got \"\""},
      {"index a-1", With("index", "a-1"),
       "element " + kID + ": field index: must be a non-empty base-62 fractional key ([0-9A-Za-z]), got \"a-1\""},
      {"unknown keys pass", With("whatever", Value::object({{"x", "y"}})), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = ValidateElement(c.rec);
    EXPECT_EQ(v ? v->Text() : std::string(), c.want);
  }
}

TEST(ValidateElement, PointLimitsDependOnTheType) {
  struct Case {
    const char* type;
    std::size_t points;
    bool passes;
  };
  const Case cases[] = {{"line", 1000, true},       {"line", 1001, false},     {"arrow", 1001, false},
                        {"freedraw", 20000, true},  {"freedraw", 20001, false}, {"rectangle", 30000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(global::Sprintf("%s %d", c.type, c.points));
    Value r = With("points", Points(c.points));
    r["type"] = c.type;
    auto v = ValidateElement(r);
    EXPECT_EQ(!v.has_value(), c.passes);
    if (v) {
      EXPECT_EQ(v->Reason, global::Sprintf("must have at most %d entries for type %q, got %d",
                                           std::string(c.type) == "freedraw" ? 20000 : 1000, c.type, c.points));
    }
  }
}

TEST(Reconcile, HigherVersionThenLowerNonceWins) {
  struct Case {
    const char* name;
    Value stored;  // null: none
    Value incoming;
    Decision want;
  };
  auto rec = [](Value version, Value nonce) {
    Value r = Base();
    r["version"] = std::move(version);
    if (!nonce.is_null()) r["versionNonce"] = std::move(nonce);
    return r;
  };
  Value deleted = rec(3, 1);
  deleted["isDeleted"] = true;
  const Case cases[] = {
      {"new element", nullptr, rec(1, 0), Decision::kAccept},
      {"stored 3, incoming 2", rec(3, 1), rec(2, 1), Decision::kReject},
      {"stored 2, incoming 3", rec(2, 1), rec(3, 1), Decision::kAccept},
      {"equal, lower nonce", rec(2, 9), rec(2, 5), Decision::kAccept},
      {"equal, higher nonce", rec(2, 5), rec(2, 9), Decision::kReject},
      {"same edit twice", rec(2, 5), rec(2, 5), Decision::kNoop},
      {"missing nonce counts as 0", rec(2, 1), rec(2, nullptr), Decision::kAccept},
      {"deleted stored record takes no part", deleted, rec(3, 1), Decision::kNoop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value* stored = c.stored.is_null() ? nullptr : &c.stored;
    Reconciled r = Reconcile(stored, &c.incoming);
    EXPECT_EQ(r.decision, c.want);
    EXPECT_EQ(r.standing, c.want == Decision::kAccept ? &c.incoming : stored);
  }
  Value s = rec(1, 0);
  EXPECT_EQ(Reconcile(&s, nullptr).decision, Decision::kNoop);
}

TEST(NormalizeAngle, IntoZeroToTwoPi) {
  struct Case {
    Value in;
    Value want;
  };
  const Case cases[] = {{-M_PI / 2, 4.71238898038469}, {7, 0.7168146928204138}, {6.283185307179586, 0},
                        {1.5, 1.5}, {"x", "x"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.dump());
    Value r = With("angle", c.in);
    NormalizeAngle(r);
    if (c.want.is_number()) {
      EXPECT_NEAR(r["angle"].get<double>(), c.want.get<double>(), 1e-12);
    } else {
      EXPECT_EQ(r["angle"], c.want);
    }
  }
  Value none = Base();
  NormalizeAngle(none);
  EXPECT_FALSE(none.contains("angle"));
}

TEST(ClearReferences, OnlyLiveNamesStay) {
  Value r = Base();
  r["frameId"] = "gone";
  r["containerId"] = "live";
  r["attachedTo"] = 7;
  r["startBinding"] = {{"elementId", "gone"}, {"focus", 0}};
  r["endBinding"] = {{"elementId", "live"}};
  Value text_binding = Base();
  text_binding["startBinding"] = "as sent";
  auto live = [](const std::string& id) { return id == "live"; };
  ClearReferences(r, live);
  ClearReferences(text_binding, live);
  EXPECT_TRUE(r["frameId"].is_null());
  EXPECT_EQ(r["containerId"], "live");
  EXPECT_TRUE(r["attachedTo"].is_null());
  EXPECT_TRUE(r["startBinding"].is_null());
  EXPECT_EQ(r["endBinding"], Value({{"elementId", "live"}}));
  EXPECT_EQ(text_binding["startBinding"], "as sent");
}

TEST(ElementRow, ColumnsComeFromTheRecord) {
  Board b;
  b.ID = "board";
  b.UserID = 9;
  Value r = Base();
  r["type"] = 4;
  r["frameId"] = "";
  r["text"] = "Hello";
  r["name"] = "Frame A";
  Element e = BuildElementRow(b, kID, r, false, "{}", 3, 100, "user:9");
  EXPECT_EQ(e.Type, "");
  EXPECT_EQ(e.VersionNonce, 0);
  EXPECT_FALSE(e.FrameID.has_value());
  EXPECT_EQ(e.SearchText, "Hello Frame A");
  EXPECT_EQ(e.UserID, 9u);
  r.erase("text");
  EXPECT_EQ(SearchableText(r), "Frame A");
  // One stable form: sorted keys, "<>&" escaped, whatever order was sent.
  auto a = json::Parse(R"({"z":1,"a":"<b>&","m":2.50})");
  auto c = json::Parse(R"({"m":2.5,"a":"<b>&","z":1.0})");
  ASSERT_TRUE(a.ok() && c.ok());
  EXPECT_EQ(EncodeRecord(*a), R"({"a":"\u003cb\u003e\u0026","m":2.5,"z":1})");
  EXPECT_EQ(EncodeRecord(*a), EncodeRecord(*c));
}

TEST(BoardRules, NamesAndSettings) {
  EXPECT_EQ(*CreateBoardName("   "), "Untitled board");
  EXPECT_EQ(ReplyFor(BoardNameFor("   ").error()).message, "Enter a board name.");
  EXPECT_EQ(*BoardNameFor("  " + Repeat("é", 120) + " "), Repeat("é", 120));
  auto long_name = BoardNameFor(Repeat("a", 121));
  ASSERT_FALSE(long_name.ok());
  EXPECT_EQ(ReplyFor(long_name.error()).code, 1009);
  EXPECT_EQ(ReplyFor(long_name.error()).message, "Board names can have at most 120 characters.");

  struct Case {
    const char* name;
    BoardMetaUpdate u;
    std::string want;
  };
  const Case cases[] = {
      {"#FFF", {.Background = "#FFF"}, "Enter a hex color like #1e1e1e."},
      {"#ffffff80", {.Background = "#ffffff80"}, "Enter a hex color like #1e1e1e."},
      {"#AbCdEf", {.Background = "#AbCdEf"}, ""},
      {"grid 4.9", {.GridSize = 4.9}, "Grid size must be between 5 and 100."},
      {"grid 100.5", {.GridSize = 100.5}, "Grid size must be between 5 and 100."},
      {"grid 5", {.GridSize = 5}, ""},
      {"grid 100", {.GridSize = 100}, ""},
      {"appearance", {.Appearance = "sepia"}, "Appearance must be follow, light or dark."},
      {"background before grid", {.Background = "red", .GridSize = 1}, "Enter a hex color like #1e1e1e."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = ValidateBoardMeta(c.u);
    EXPECT_EQ(err ? ReplyFor(err).message : std::string(), c.want);
  }
}

TEST(TagRules, LabelsAndColours) {
  EXPECT_EQ(*TagLabelFor("  " + Repeat("ü", 40) + "  "), Repeat("ü", 40));
  EXPECT_EQ(ReplyFor(TagLabelFor(Repeat("ü", 41)).error()).message, "Tag names can have at most 40 characters.");
  EXPECT_EQ(ReplyFor(TagLabelFor(" ").error()).message, "Enter a tag name.");
  EXPECT_FALSE(CheckTagColor("#ABCDEF"));
  for (const char* bad : {"#abc", "abcdef", "", "#abcdefa"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ReplyFor(CheckTagColor(bad)).message, "Enter a hex color like #1e1e1e.");
  }
}

TEST(SafetyCheckpointLabel, PerTrigger) {
  Value del = Base();
  del["isDeleted"] = true;
  std::vector<Value> records;
  for (const char* id : {"a", "b", "c", "d"}) {
    Value r = del;
    r["id"] = id;
    records.push_back(r);
  }
  auto live = [](const std::string& id) { return id != "d"; };
  EXPECT_EQ(*SafetyCheckpointLabel("clear", {}, live), "Before clear");
  EXPECT_EQ(*SafetyCheckpointLabel("import", {}, live), "Before import");
  EXPECT_EQ(*SafetyCheckpointLabel("bulk-delete", records, live), "Before deleting 3 elements");
  auto unknown = SafetyCheckpointLabel("archive", {}, live);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(ReplyFor(unknown.error()).code, 1009);
  EXPECT_EQ(ReplyFor(unknown.error()).message, "unknown checkpoint trigger \"archive\"");
}

TEST(ReplyFor, MatchesThroughTheCauseChain) {
  struct Case {
    const char* name;
    global::Error err;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"validation", global::Errorf("batch: %w", AsError({"x", "y", "z"})), 1009, "element x: field y: z"},
      {"request", global::Errorf("outer: %w", RequestError("Enter a board name.")), 1009, "Enter a board name."},
      {"board", global::Errorf("load: %w", kBoardNotFound), 1018, "Board not found."},
      {"tag", kTagNotFound, 1018, "Tag not found."},
      {"checkpoint", kCheckpointNotFound, 1018, "Version not found."},
      {"trash", global::Errorf("write: %w", kBoardInTrash), 1028, "This board is in the trash. Restore it first."},
      {"not trash", kBoardNotInTrash, 1028, "Only boards in the trash can be deleted forever."},
      // A store failure whose text reads like a sentinel is still a store failure.
      {"text alike", global::Error::New("board not found"), 1000, "Whiteboard request failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceReply r = ReplyFor(c.err);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
  }
}

}  // namespace
}  // namespace whiteboard

namespace whiteboard {
namespace {

TEST(Settings, TwentyDefinitionsWithTheirScopesAndRules) {
  const std::vector<conf::Setting> defs = SettingDefinitions();
  std::vector<std::string> keys;
  for (const auto& d : defs) keys.push_back(d.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "component.keepAlive", "editor.defaultAppearance", "editor.gridOnNewBoards",
                      "editor.wheelBehavior", "editor.touchGestureUndo", "ai.allowEdits", "ai.confirmEdits",
                      "trash.retentionDays", "checkpoints.retentionDays", "export.embedByDefault",
                      "images.maxUploadMB", "editor.currentStyle", "editor.recentColors", "editor.sidePanelWidth",
                      "export.defaults", "library.sort", "library.scope", "library.tags", "library.view",
                      "notices.localJournalHidden"}));
  for (const auto& d : defs) {
    SCOPED_TRACE(d.Key);
    EXPECT_EQ(d.IsUserSpecific, d.Key != "images.maxUploadMB");
    EXPECT_EQ(d.HideFromSettingsUI, d.Category.empty());
    EXPECT_EQ(d.Advanced, d.Key == "component.keepAlive");
    EXPECT_EQ(d.Value, d.DefaultValue);
  }
  EXPECT_EQ(defs[7].DefaultValue, 30);
  ASSERT_EQ(defs[10].ValidationRules.size(), 2u);
  EXPECT_EQ(defs[10].ValidationRules[1].Rule, "max");
  EXPECT_EQ(defs[10].ValidationRules[1].Value, 100);
  EXPECT_EQ(defs[10].ValidationRules[1].Message, "Maximum image size must be between 1 and 100 MB.");
  EXPECT_EQ(defs[1].Options.at("choices")[0], json::Value({{"value", "follow"}, {"label", "Follow Terminal"}}));
  EXPECT_EQ(defs[11].DefaultValue, json::Value::object());
  EXPECT_EQ(defs[12].DefaultValue, json::Value::array());
}

}  // namespace
}  // namespace whiteboard
