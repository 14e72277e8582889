#include "apps/datapipes/framework/envelope/value.hpp"

#include <cmath>
#include <limits>

#include "apps/datapipes/framework/envelope/envelope.hpp"
#include "global/format.hpp"

namespace datapipes {

const Value* Record::Get(std::string_view name) const {
  for (const auto& [key, value] : members) {
    if (key == name) return &value;
  }
  return nullptr;
}

Value::Value(num::Num d) {
  if (d) v_ = std::move(d);
}
Value::Value(List l) : v_(std::make_shared<const List>(std::move(l))) {}
Value::Value(Map m) : v_(std::make_shared<const Map>(std::move(m))) {}
Value::Value(std::shared_ptr<const Record> r) {
  if (r) v_ = std::move(r);
}
Value::Value(std::shared_ptr<Envelope> e) {
  if (e) v_ = std::move(e);
}

Value Value::MakeRecord(std::string type, std::vector<std::pair<std::string, Value>> members) {
  auto r = std::make_shared<Record>();
  r->type = std::move(type);
  r->members = std::move(members);
  return Value(std::shared_ptr<const Record>(std::move(r)));
}

Value Value::FromJSON(const json::Value& j) {
  switch (j.type()) {
    case json::Value::value_t::boolean:
      return Value(j.get<bool>());
    case json::Value::value_t::number_integer:
      return Value(j.get<std::int64_t>());
    case json::Value::value_t::number_unsigned: {
      auto u = j.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Value(static_cast<std::int64_t>(u));
      }
      return Value(static_cast<double>(u));
    }
    case json::Value::value_t::number_float:
      return Value(j.get<double>());
    case json::Value::value_t::string:
      return Value(j.get<std::string>());
    case json::Value::value_t::array: {
      List l;
      l.reserve(j.size());
      for (const auto& e : j) l.push_back(FromJSON(e));
      return Value(std::move(l));
    }
    case json::Value::value_t::object: {
      Map m;
      for (auto it = j.begin(); it != j.end(); ++it) m.emplace(it.key(), FromJSON(it.value()));
      return Value(std::move(m));
    }
    default:
      return Value();
  }
}

const List* Value::AsList() const {
  auto* p = std::get_if<std::shared_ptr<const List>>(&v_);
  return p ? p->get() : nullptr;
}
const Map* Value::AsMap() const {
  auto* p = std::get_if<std::shared_ptr<const Map>>(&v_);
  return p ? p->get() : nullptr;
}
const Record* Value::AsRecord() const {
  auto* p = std::get_if<std::shared_ptr<const Record>>(&v_);
  return p ? p->get() : nullptr;
}
std::shared_ptr<const Record> Value::RecordRef() const {
  auto* p = std::get_if<std::shared_ptr<const Record>>(&v_);
  return p ? *p : nullptr;
}
std::shared_ptr<Envelope> Value::AsEnvelope() const {
  auto* p = std::get_if<std::shared_ptr<Envelope>>(&v_);
  return p ? *p : nullptr;
}

namespace {

// `open`, each element written by `each` with `sep` between, `close`.
template <class Range, class Each>
void Join(std::string& out, char open, char sep, char close, const Range& range, Each each) {
  out += open;
  bool first = true;
  for (const auto& e : range) {
    if (!first) out += sep;
    first = false;
    each(e);
  }
  out += close;
}

void AppendMember(std::string& out, const std::string& key, const Value& v) {
  json::AppendString(out, key);
  out += ':';
  v.AppendJSON(out);
}

}  // namespace

std::string Value::TypeName() const {
  switch (kind()) {
    case Kind::kNone: return "<nil>";
    case Kind::kFlag: return "bool";
    case Kind::kInt: return "int64";
    case Kind::kFloat: return "float64";
    case Kind::kText: return "string";
    case Kind::kDecimal: return "*num.Num";
    case Kind::kList: return "[]interface {}";
    case Kind::kMap: return "map[string]interface {}";
    case Kind::kRecord: return "*" + AsRecord()->type;
    case Kind::kEnvelope: return "*envelope.DataEnvelope";
    case Kind::kStart: return "nodes.StartSignal";
  }
  return "<nil>";
}

void Value::AppendText(std::string& out, bool outermost) const {
  switch (kind()) {
    case Kind::kNone: out += "<nil>"; return;
    case Kind::kFlag: out += *Flag() ? "true" : "false"; return;
    case Kind::kInt: out += std::to_string(*Int()); return;
    case Kind::kFloat: out += global::FormatFloatV(*Float()); return;
    case Kind::kText: out += *Text(); return;
    case Kind::kDecimal: out += (*Decimal())->String(); return;
    case Kind::kList:
      Join(out, '[', ' ', ']', *AsList(), [&](const Value& e) { e.AppendText(out, false); });
      return;
    case Kind::kMap:
      out += "map";
      Join(out, '[', ' ', ']', *AsMap(), [&](const auto& kv) {
        out += kv.first;
        out += ':';
        kv.second.AppendText(out, false);
      });
      return;
    case Kind::kRecord:
      if (outermost) out += '&';
      Join(out, '{', ' ', '}', AsRecord()->members, [&](const auto& kv) { kv.second.AppendText(out, false); });
      return;
    case Kind::kEnvelope: {
      auto env = AsEnvelope();
      if (outermost) out += '&';
      out += '{';
      Value(env->data).AppendText(out, false);
      out += ' ';
      Value(env->Metadata()).AppendText(out, false);
      out += '}';
      return;
    }
    case Kind::kStart: out += "{}"; return;
  }
}

std::string Value::String() const {
  std::string out;
  AppendText(out, true);
  return out;
}

void Value::AppendJSON(std::string& out) const {
  switch (kind()) {
    case Kind::kNone: out += "null"; return;
    case Kind::kFlag: out += *Flag() ? "true" : "false"; return;
    case Kind::kInt: out += std::to_string(*Int()); return;
    case Kind::kFloat: json::AppendFloat(out, *Float()); return;
    case Kind::kText: json::AppendString(out, *Text()); return;
    case Kind::kDecimal: json::AppendString(out, (*Decimal())->String()); return;
    case Kind::kList:
      Join(out, '[', ',', ']', *AsList(), [&](const Value& e) { e.AppendJSON(out); });
      return;
    case Kind::kMap:
      Join(out, '{', ',', '}', *AsMap(), [&](const auto& kv) { AppendMember(out, kv.first, kv.second); });
      return;
    case Kind::kRecord:
      Join(out, '{', ',', '}', AsRecord()->members, [&](const auto& kv) { AppendMember(out, kv.first, kv.second); });
      return;
    case Kind::kEnvelope: {
      auto env = AsEnvelope();
      out += "{\"Data\":";
      Value(env->data).AppendJSON(out);
      out += ",\"Metadata\":";
      Value(env->Metadata()).AppendJSON(out);
      out += '}';
      return;
    }
    case Kind::kStart: out += "{}"; return;
  }
}

std::string Value::JSON() const {
  std::string out;
  AppendJSON(out);
  return out;
}

json::Value Value::ToJSONValue() const {
  auto parsed = json::Parse(JSON());
  return parsed.ok() ? std::move(parsed).value() : json::Value();
}

// ---- envelopes ----

std::optional<Value> Envelope::GetMetadata(std::string_view key) const {
  std::lock_guard lk(mu_);
  auto it = metadata_.find(key);
  if (it == metadata_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Envelope::GetMetadataString(std::string_view key) const {
  std::lock_guard lk(mu_);
  auto it = metadata_.find(key);
  if (it == metadata_.end() || it->second.Text() == nullptr) return std::nullopt;
  return *it->second.Text();
}

void Envelope::SetMetadata(std::string key, Value v) {
  std::lock_guard lk(mu_);
  metadata_.insert_or_assign(std::move(key), std::move(v));
}

Map Envelope::Metadata() const {
  std::lock_guard lk(mu_);
  return metadata_;
}

std::shared_ptr<Envelope> Envelope::Clone() const {
  std::shared_ptr<const Record> copy;
  if (data) copy = std::make_shared<const Record>(*data);
  return std::make_shared<Envelope>(std::move(copy), Metadata());
}

std::shared_ptr<Envelope> NewEnvelope(std::shared_ptr<const Record> data, Map metadata) {
  return std::make_shared<Envelope>(std::move(data), std::move(metadata));
}

Unwrapped Unwrap(const Value& v, std::string_view type) {
  Unwrapped out;
  if (auto env = v.AsEnvelope()) {
    out.metadata = env->Metadata();
    if (env->data && env->data->type == type) {
      out.record = env->data;
      return out;
    }
    out.err = global::Errorf("Unwrap: cannot convert envelope data %s to *%s", Value(env->data).TypeName(),
                             std::string(type));
    return out;
  }
  if (const Record* r = v.AsRecord(); r != nullptr && r->type == type) {
    out.record = v.RecordRef();
    return out;
  }
  out.err = global::Errorf("Unwrap: cannot convert %s to *%s", v.TypeName(), std::string(type));
  return out;
}

}  // namespace datapipes
