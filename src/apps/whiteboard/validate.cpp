#include "apps/whiteboard/validate.hpp"

#include <cmath>
#include <limits>

#include "global/format.hpp"

namespace whiteboard {
namespace {

// Go's names of decoded JSON values, as a type check's message spells them.
std::string TypeWord(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null: return "<nil>";
    case json::Value::value_t::boolean: return "bool";
    case json::Value::value_t::string: return "string";
    case json::Value::value_t::array: return "[]interface {}";
    case json::Value::value_t::object: return "map[string]interface {}";
    default: return "float64";
  }
}

bool Finite(double d) { return std::isfinite(d); }
bool Whole(double d) { return std::floor(d) == d; }

struct NumericRule {
  const char* key;
  bool (*passes)(double);
  const char* description;
};

constexpr NumericRule kNumericRules[] = {
    {"x", [](double v) { return std::fabs(v) <= 1e7; }, "must be finite within ±10^7"},
    {"y", [](double v) { return std::fabs(v) <= 1e7; }, "must be finite within ±10^7"},
    {"width", [](double v) { return v >= 0 && v <= 1e6; }, "must be a number between 0 and 10^6"},
    {"height", [](double v) { return v >= 0 && v <= 1e6; }, "must be a number between 0 and 10^6"},
    {"angle", [](double) { return true; }, "must be finite"},
    {"strokeWidth", [](double v) { return Whole(v) && v > 0 && v <= 64; }, "must be an integer in (0, 64]"},
    {"opacity", [](double v) { return Whole(v) && v >= 0 && v <= 100; }, "must be an integer between 0 and 100"},
    {"roughness", [](double v) { return v == 0 || v == 1 || v == 2; }, "must be 0, 1 or 2"},
    {"fontSize", [](double v) { return v >= 1 && v <= 512; }, "must be a number between 1 and 512"},
    {"versionNonce", [](double v) { return Whole(v) && v >= 0; }, "must be an integer >= 0"},
};

constexpr std::size_t kMaxTextChars = 20000;
constexpr double kMaxCoordinate = 1e7;

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsBase62(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!ok) return false;
  }
  return true;
}

// The entry limit of "points" for a type; 0: none.
std::size_t PointLimit(std::string_view type) {
  if (type == "line" || type == "arrow") return 1000;
  if (type == "freedraw") return 20000;
  return 0;
}

double NumberOr0(const ElementRecord& rec, const char* key) {
  if (!rec.is_object()) return 0;
  auto it = rec.find(key);
  if (it == rec.end()) return 0;
  return NumberOf(*it).value_or(0);
}

std::optional<ValidationError> CheckPoints(const std::string& id, const std::string& type, const json::Value& pts) {
  auto fail = [&](std::string reason) { return ValidationError{id, "points", std::move(reason)}; };
  if (!pts.is_array()) return fail("must be an array of [x, y] pairs");
  if (std::size_t limit = PointLimit(type); limit != 0 && pts.size() > limit) {
    return fail(global::Sprintf("must have at most %d entries for type %q, got %d", limit, type, pts.size()));
  }
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const json::Value& p = pts[i];
    if (!p.is_array() || p.size() != 2) return fail(global::Sprintf("entry %d must be a [x, y] pair of numbers", i));
    for (std::size_t k = 0; k < 2; ++k) {
      auto n = NumberOf(p[k]);
      if (!n || !Finite(*n) || std::fabs(*n) > kMaxCoordinate) {
        return fail(global::Sprintf("entry %d coordinate %d must be a finite number within ±10^7", i, k));
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<double> NumberOf(const json::Value& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool IsElementID(std::string_view s) {
  if (s.size() != 21) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool IsElementColor(std::string_view s) {
  if (s == "transparent") return true;
  if (s.empty() || s[0] != '#') return false;
  const std::size_t digits = s.size() - 1;
  if (digits != 3 && digits != 6 && digits != 8) return false;
  for (char c : s.substr(1)) {
    if (!IsHex(c)) return false;
  }
  return true;
}

std::optional<ValidationError> ValidateElement(const ElementRecord& rec) {
  auto get = [&](const char* key) -> const json::Value* {
    if (!rec.is_object()) return nullptr;
    auto it = rec.find(key);
    return it == rec.end() ? nullptr : &*it;
  };
  const json::Value* id = get("id");
  if (id == nullptr) return ValidationError{"", "id", "required"};
  const std::string eid = id->is_string() ? id->get<std::string>() : "";
  if (!id->is_string() || !IsElementID(eid)) {
    return ValidationError{eid, "id", "must be exactly 21 chars of [A-Za-z0-9_-]"};
  }
  const json::Value* type = get("type");
  if (type == nullptr) return ValidationError{eid, "type", "required"};
  if (!type->is_string()) return ValidationError{eid, "type", "must be a string"};
  const json::Value* version = get("version");
  if (version == nullptr) return ValidationError{eid, "version", "required"};
  if (auto v = NumberOf(*version); !v || !Finite(*v) || !Whole(*v) || *v < 1) {
    return ValidationError{eid, "version", "must be an integer >= 1, got " + json::FormatV(*version)};
  }
  for (const NumericRule& rule : kNumericRules) {
    const json::Value* v = get(rule.key);
    if (v == nullptr) continue;
    auto n = NumberOf(*v);
    if (!n || !Finite(*n) || !rule.passes(*n)) {
      return ValidationError{eid, rule.key, std::string(rule.description) + ", got " + json::FormatV(*v)};
    }
  }
  for (const char* key : {"strokeColor", "backgroundColor"}) {
    const json::Value* v = get(key);
    if (v == nullptr) continue;
    if (!v->is_string() || !IsElementColor(v->get_ref<const std::string&>())) {
      return ValidationError{eid, key, "must be #rgb, #rrggbb, #rrggbbaa or transparent, got " + json::FormatV(*v)};
    }
  }
  for (const char* key : {"text", "originalText"}) {
    const json::Value* v = get(key);
    if (v == nullptr) continue;
    if (!v->is_string()) return ValidationError{eid, key, "must be a string, got " + TypeWord(*v)};
    const std::size_t n = CodePoints(v->get_ref<const std::string&>());
    if (n > kMaxTextChars) {
      return ValidationError{eid, key, global::Sprintf("must be at most %d characters, got %d", kMaxTextChars, n)};
    }
  }
  if (const json::Value* pts = get("points")) {
    if (auto failure = CheckPoints(eid, type->get<std::string>(), *pts)) return failure;
  }
  if (const json::Value* index = get("index")) {
    if (!index->is_string() || !IsBase62(index->get_ref<const std::string&>())) {
      const std::string shown = index->is_string() ? global::Sprintf("%q", index->get<std::string>())
                                                   : global::Sprintf("%q", json::FormatV(*index));
      return ValidationError{eid, "index", "must be a non-empty base-62 fractional key ([0-9A-Za-z]), got " + shown};
    }
  }
  return std::nullopt;
}

Reconciled Reconcile(const ElementRecord* stored, const ElementRecord* incoming) {
  if (incoming == nullptr) return {Decision::kNoop, stored};
  if (stored == nullptr) return {Decision::kAccept, incoming};
  const double sv = NumberOr0(*stored, "version");
  const double iv = NumberOr0(*incoming, "version");
  if (sv < iv) return {Decision::kAccept, incoming};
  if (sv > iv) return {Decision::kReject, stored};
  const double sn = NumberOr0(*stored, "versionNonce");
  const double in = NumberOr0(*incoming, "versionNonce");
  if (in < sn) return {Decision::kAccept, incoming};
  if (in > sn) return {Decision::kReject, stored};
  return {Decision::kNoop, stored};
}

void NormalizeAngle(ElementRecord& rec) {
  if (!rec.is_object()) return;
  auto it = rec.find("angle");
  if (it == rec.end()) return;
  auto a = NumberOf(*it);
  if (!a || !Finite(*a)) return;
  constexpr double kTwoPi = 6.283185307179586;
  *it = std::fmod(std::fmod(*a, kTwoPi) + kTwoPi, kTwoPi);
}

}  // namespace whiteboard
