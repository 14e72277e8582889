#include "global/resp.hpp"

namespace global {

std::string FailNullBody(int code) {
  return "{\"result\":false,\"data\":null,\"code\":" + std::to_string(code) + "}";
}

std::string ExtErrorBody(const ExtError& e) { return FailBody(e.Code, e.UserMessage); }

}  // namespace global
