#include "global/resp.hpp"

#include <vector>

#include "global/too_long.hpp"

namespace global {

std::string FailNullBody(int code) {
  return "{\"result\":false,\"data\":null,\"code\":" + std::to_string(code) + "}";
}

// A cause that carries TooLongField answers as invalid input, whatever code
// the handler chose: the input, not the server, was at fault.
std::string ExtErrorBody(const ExtError& e) {
  if (const auto* f = e.Err.As<TooLongField>()) {
    return FailBody(kCodeInvalidInput, std::vector<ValidationError>{{.Field = f->Field, .Tag = "max"}});
  }
  return FailBody(e.Code, e.UserMessage);
}

}  // namespace global
