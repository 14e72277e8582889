// ValidateToolArgs against python3-jsonschema (Draft 7) on generated schemas
// and arguments inside the subset the validator reads. The two must agree
// on every verdict; the second test pins down the few places where they
// differ on purpose.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentcore/tools.hpp"
#include "support/temp_dir.hpp"

namespace {

using ojson = nlohmann::ordered_json;

struct Case {
  std::string schema;
  std::string args;
};

// Python's verdicts ("ok", "fail", "error") for each case, in order.
std::vector<std::string> PythonVerdicts(const std::vector<Case>& cases) {
  testsupport::TempDir dir;
  std::string lines;
  for (const auto& c : cases) {
    ojson line;
    line["schema"] = ojson::parse(c.schema);
    line["args"] = c.args;
    lines += line.dump() + "\n";
  }
  const std::string in = dir.Write("cases.jsonl", lines);
  const std::string out = dir / "verdicts.txt";
  const std::string cmd =
      std::string("/usr/bin/python3 ") + TOOLS_TESTDATA_DIR "/jsonschema_verdicts.py < " + in + " > " + out;
  if (std::system(cmd.c_str()) != 0) return {};
  std::vector<std::string> verdicts;
  std::string all = testsupport::ReadFile(out);
  std::size_t start = 0;
  for (std::size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
    verdicts.push_back(all.substr(start, nl - start));
  }
  return verdicts;
}

std::string Ours(const Case& c) { return agentcore::ValidateToolArgs(c.schema, c.args) ? "fail" : "ok"; }

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  ojson Schema(int depth) {
    static const char* kTypes[] = {"null", "array", "object", "string", "number", "integer", "boolean"};
    ojson s = ojson::object();
    std::string type;
    if (Chance(0.85)) s["type"] = type = kTypes[Pick(7)];
    const bool objectish = type == "object" || (type.empty() && Chance(0.5));
    const bool arrayish = type == "array" || (type.empty() && Chance(0.3));
    if (objectish) {
      if (Chance(0.8)) {
        s["properties"] = ojson::object();
        for (int i = Pick(4); i > 0; --i) s["properties"][Key()] = depth < 6 ? Schema(depth + 1) : ojson::object();
      }
      if (Chance(0.5)) {
        s["required"] = ojson::array();
        for (int i = 1 + Pick(2); i > 0; --i) s["required"].push_back(Key());
      }
      if (Chance(0.4)) s["additionalProperties"] = Chance(0.6) ? false : true;
    }
    if (arrayish && Chance(0.7)) s["items"] = depth < 6 ? Schema(depth + 1) : ojson::object();
    if (Chance(0.2)) {
      s["enum"] = ojson::array();
      for (int i = 1 + Pick(3); i > 0; --i) s["enum"].push_back(ojson::parse(EnumPool()[Pick(EnumPool().size())]));
    }
    return s;
  }

  // Argument text for `s`, mostly of the shape it asks for.
  std::string Args(const ojson& s, int depth) {
    if (!Chance(0.8) || depth > 7) return Any(depth);
    if (s.contains("enum") && Chance(0.6)) {
      const auto& e = s["enum"][Pick(s["enum"].size())];
      return e.is_string() && e.get<std::string>() == "a" && Chance(0.5) ? R"("\u0061")" : e.dump();
    }
    const std::string type = s.contains("type") ? s["type"].get<std::string>() : "";
    if (type == "null") return "null";
    if (type == "boolean") return Chance(0.5) ? "true" : "false";
    if (type == "string") return String();
    if (type == "number") return Number();
    if (type == "integer") {
      static const char* kInts[] = {"7", "7.0", "3e2", "-3", "0", "2.5", "12345678901234567890123"};
      return kInts[Pick(7)];
    }
    if (type == "array" || (type.empty() && s.contains("items"))) {
      std::string out = "[";
      const ojson items = s.contains("items") ? s["items"] : ojson::object();
      for (int i = Pick(4); i > 0; --i) out += (out.size() > 1 ? "," : "") + Args(items, depth + 1);
      return out + "]";
    }
    if (type == "object" || (type.empty() && (s.contains("properties") || s.contains("required")))) {
      std::string out = "{";
      auto member = [&](const std::string& key, const std::string& value) {
        out += (out.size() > 1 ? ", " : "") + ojson(key).dump() + ":" + value;
      };
      if (s.contains("properties")) {
        for (const auto& [key, sub] : s["properties"].items()) {
          if (Chance(0.8)) member(key, Args(sub, depth + 1));
        }
      }
      if (s.contains("required")) {
        for (const auto& key : s["required"]) {
          if (Chance(0.7)) member(key.get<std::string>(), Any(depth + 1));
        }
      }
      if (Chance(0.2)) member(Key(), Any(depth + 1));
      return out + "}";
    }
    return Any(depth);
  }

  std::string Any(int depth) {
    switch (Pick(depth > 5 ? 4 : 6)) {
      case 0: return "null";
      case 1: return Chance(0.5) ? "true" : "false";
      case 2: return String();
      case 3: return Number();
      case 4: {
        std::string out = "[";
        for (int i = Pick(3); i > 0; --i) out += (out.size() > 1 ? "," : "") + Any(depth + 1);
        return out + "]";
      }
      default: {
        std::string out = "{";
        for (int i = Pick(3); i > 0; --i) out += (out.size() > 1 ? "," : "") + ojson(Key()).dump() + ":" + Any(depth + 1);
        return out + "}";
      }
    }
  }

  // Now and then broken or padded text around a generated value.
  std::string Wrap(std::string args) {
    switch (Pick(40)) {
      case 0: return args + " }";
      case 1: return args + " 1";
      case 2: {
        std::size_t cut = args.size() / 2;  // on a character boundary
        while (cut > 0 && (static_cast<unsigned char>(args[cut]) & 0xC0) == 0x80) --cut;
        return args.substr(0, cut);
      }
      case 3: return "";
      case 4: return "\n  " + args + "\t ";
      default: return args;
    }
  }

 private:
  // Numbers here never meet a differently written equal number in an enum:
  // the enums hold 1, 2, -3 and 2.5 only, the arguments never write those
  // values another way.
  static const std::vector<std::string>& EnumPool() {
    static const std::vector<std::string> pool = {R"("a")", R"("b")", R"("x\"y")", "1",  "2",        "-3",
                                                  "2.5",    "true",   "false",      "null", R"({"k":1})", R"([1,"a"])"};
    return pool;
  }
  std::string Key() {
    static const char* kKeys[] = {"a", "b", "path", "q r", "\xc3\xa9"};
    return kKeys[Pick(5)];
  }
  std::string String() {
    static const char* kStrings[] = {R"("a")", R"("b")", R"("")", R"("x\"y")", R"("\u00e9")", R"("7")"};
    return kStrings[Pick(6)];
  }
  std::string Number() {
    static const char* kNumbers[] = {"1", "2", "-3", "2.5", "7", "7.0", "3e2", "0.125", "-1e-3"};
    return kNumbers[Pick(9)];
  }
  int Pick(std::size_t n) { return std::uniform_int_distribution<int>(0, static_cast<int>(n) - 1)(rng_); }
  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  std::mt19937 rng_;
};

TEST(ValidateToolArgsOracle, AgreesWithJsonschemaOnTheSubset) {
  Generator gen(20261219);
  std::vector<Case> cases;
  for (int i = 0; i < 3000; ++i) {
    ojson schema = gen.Schema(0);
    cases.push_back({schema.dump(), gen.Wrap(gen.Args(schema, 0))});
  }
  const auto want = PythonVerdicts(cases);
  ASSERT_EQ(want.size(), cases.size()) << "python3-jsonschema did not answer";
  int fails = 0, mismatches = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string got = Ours(cases[i]);
    fails += got == "fail";
    if (got != want[i] && ++mismatches <= 10) {
      ADD_FAILURE() << "schema " << cases[i].schema << "\nargs " << cases[i].args << "\nours " << got
                    << " (" << agentcore::ValidateToolArgs(cases[i].schema, cases[i].args).Text() << "), python "
                    << want[i];
    }
  }
  EXPECT_EQ(mismatches, 0);
  // A corpus where everything passes (or everything fails) would prove little.
  EXPECT_GT(fails, 300);
  EXPECT_LT(fails, 2700);
}

TEST(ValidateToolArgsOracle, DiffersOnlyWhereIntended) {
  struct Diff {
    const char* name;
    Case c;
    std::string ours, python;
  };
  const std::string deep_schema = [] {
    std::string s;
    for (int i = 0; i < 9; ++i) s += R"({"properties":{"a":)";
    s += R"({"type":"string"})";
    for (int i = 0; i < 9; ++i) s += "}}";
    return s;
  }();
  const std::string deep_args = [] {
    std::string s;
    for (int i = 0; i < 9; ++i) s += R"({"a":)";
    s += "1";
    for (int i = 0; i < 9; ++i) s += "}";
    return s;
  }();
  const std::vector<Diff> diffs = {
      {"numbers in enums compare by text", {R"({"enum":[1,2]})", "1.0"}, "fail", "ok"},
      {"nodes below depth eight are not checked", {deep_schema, deep_args}, "ok", "fail"},
      {"an unknown type word checks nothing", {R"({"type":"text"})", "5"}, "ok", "error"},
      {"a schema outside the subset checks nothing", {R"({"type":["string"]})", "5"}, "ok", "fail"},
  };
  std::vector<Case> cases;
  for (const auto& d : diffs) cases.push_back(d.c);
  const auto python = PythonVerdicts(cases);
  ASSERT_EQ(python.size(), diffs.size());
  for (std::size_t i = 0; i < diffs.size(); ++i) {
    SCOPED_TRACE(diffs[i].name);
    EXPECT_EQ(Ours(diffs[i].c), diffs[i].ours);
    EXPECT_EQ(python[i], diffs[i].python);
  }
}

}  // namespace
