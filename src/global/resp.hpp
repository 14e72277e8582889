#pragma once
// The reply envelope of every JSON route: {"result", "data", "code"}, all
// three keys always present.

#include <string>

#include "global/ext_error.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"

namespace global {

struct Resp {
  bool Result = false;
  json::Raw Data;  // serialised payload; empty means null
  int Code = 0;

  static void Describe(rec::Record<Resp>& r) {
    r.Name("global.Resp");
    r.Field("Result", &Resp::Result).Json("result");
    r.Field("Data", &Resp::Data).Json("data");
    r.Field("Code", &Resp::Code).Json("code");
  }
};

/// {"result":true,"data":<payload>,"code":0}
template <class T>
std::string OkBody(const T& payload) {
  std::string out = "{\"result\":true,\"data\":";
  rec::AppendJSON(out, payload);
  out += ",\"code\":0}";
  return out;
}

/// {"result":true,"data":null,"code":0}
inline constexpr std::string_view kOkNullBody = "{\"result\":true,\"data\":null,\"code\":0}";

/// {"result":false,"data":<payload>,"code":<code>}
template <class T>
std::string FailBody(int code, const T& payload) {
  std::string out = "{\"result\":false,\"data\":";
  rec::AppendJSON(out, payload);
  out += ",\"code\":";
  out += std::to_string(code);
  out += '}';
  return out;
}

/// {"result":false,"data":null,"code":<code>}
std::string FailNullBody(int code);

/// The envelope of an ExtError: the user sentence as data (also when empty).
std::string ExtErrorBody(const ExtError& e);

}  // namespace global
