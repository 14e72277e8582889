#include "userscripts/value.hpp"

#include "global/format.hpp"

namespace userscripts {
namespace {

json::Value ToJSON(const Value& v) {
  return std::visit(
      [](const auto& x) -> json::Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, global::Time>) {
          return x.String();
        } else if constexpr (std::is_same_v<T, List>) {
          json::Value out = json::Value::array();
          for (const auto& e : x) out.push_back(ToJSON(e));
          return out;
        } else if constexpr (std::is_same_v<T, Map>) {
          json::Value out = json::Value::object();
          for (const auto& [k, e] : x) out[k] = ToJSON(e);
          return out;
        } else {
          return json::Value(x);
        }
      },
      v.data);
}

}  // namespace

std::string ToJSONText(const Value& v) { return json::Dump(ToJSON(v)); }

Value FromJSONValue(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null:
    case json::Value::value_t::discarded:
      return {};
    case json::Value::value_t::boolean:
      return v.get<bool>();
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float:
      return v.get<double>();
    case json::Value::value_t::string:
      return v.get<std::string>();
    case json::Value::value_t::array: {
      List out;
      out.reserve(v.size());
      for (const auto& e : v) out.push_back(FromJSONValue(e));
      return out;
    }
    case json::Value::value_t::object: {
      Map out;
      for (auto it = v.begin(); it != v.end(); ++it) out.emplace(it.key(), FromJSONValue(it.value()));
      return out;
    }
    case json::Value::value_t::binary:
      return {};
  }
  return {};
}

std::string DebugString(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return global::Quote(x);
        } else if constexpr (std::is_same_v<T, List> || std::is_same_v<T, Map> || std::is_same_v<T, json::Value>) {
          Value copy;
          copy.data = x;
          return ToJSONText(copy);
        } else if constexpr (std::is_same_v<T, global::Time>) {
          return x.String();
        } else {
          return global::Sprintf("%v(%T)", x, x);
        }
      },
      v.data);
}

}  // namespace userscripts
