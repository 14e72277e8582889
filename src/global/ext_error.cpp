#include "global/ext_error.hpp"

namespace global {

ExtError NewExtError(int code, Error cause, std::string_view user_message) {
  ExtError e;
  e.Code = code;
  e.UserMessage = std::string(user_message);
  e.Err = cause ? std::move(cause) : Errorf("error %d", code);
  return e;
}

void ExtError::WriteLog(logging::Level level, std::string_view tag) const {
  if (tag.empty()) {
    logging::Default().Print(level, Err.Text());
  } else {
    logging::Default().Print(level, Sprintf("[%s] %v", tag, Err));
  }
}

const ExtError& ExtError::LogTo(const logging::Logger& logger) const {
  logger.Print(logging::Level::kError, Err.Text());
  return *this;
}

::global::Error ExtError::ToError() const { return ::global::Error::WithPayload(Err.Text(), *this, Err); }

const ExtError* AsExtError(const Error& err) { return err.As<ExtError>(); }

ExtError ToExtError(const Error& err, std::string_view sentence) {
  if (const ExtError* e = AsExtError(err)) return *e;
  return NewExtError(kCodeInternal, err, sentence);
}

}  // namespace global
