#pragma once
// ExtError: a handled failure with a numeric code, the sentence shown to the
// user and the cause for the log. Services return it as an ordinary `Error`
// (see `ToError` / `AsExtError`); the boundary that receives it logs it once
// and answers with it unchanged.

#include <string>
#include <string_view>

#include "global/error.hpp"
#include "global/logging.hpp"
#include "global/rec.hpp"

namespace global {

/// The error codes shared by every part.
enum ErrorCode : int {
  kCodeInternal = 1000,
  kCodeEmailTaken = 1001,
  kCodeUsernameTaken = 1002,
  kCodeInvalidInput = 1009,
  kCodeWrongCredentials = 1010,
  kCodeNotificationFailed = 1015,
  kCodeNotificationServiceNotFound = 1016,
  kCodeAlreadyExists = 1017,
  kCodeNotFound = 1018,
  kCodeRegistrationDisabled = 1020,
  kCodeEmailLinkedElsewhere = 1022,
  kCodeMailError = 1023,
  kCodeNotVerifiedInTime = 1024,
  kCodeFileUnreadable = 1025,
  kCodeSessionExpired = 1026,
  kCodeCsrfInvalid = 1027,
  kCodeNotAllowed = 1028,
  kCodeAccountDisabled = 1029,
  kCodeAdminRequired = 1030,
  kCodeAccessWithdrawn = 1031,
};

struct ExtError {
  std::string UserMessage;  // shown to the user; may be empty
  ::global::Error Err;      // the cause; never empty
  int Code = kCodeInternal;

  /// The cause's text (not the user sentence).
  const std::string& Error() const { return Err.Text(); }

  /// Writes the cause at error level, after the tag in brackets when there is one.
  /// Only the first tag is used. Returns *this so calls chain.
  template <class... Tags>
  const ExtError& Log(const Tags&... tags) const {
    WriteLog(logging::Level::kError, FirstTag(tags...));
    return *this;
  }
  /// Writes the cause at error level to `logger` (after its tag, if any).
  const ExtError& LogTo(const logging::Logger& logger) const;
  /// Like Log at fatal level: the process ends after the line.
  template <class... Tags>
  const ExtError& Fatal(const Tags&... tags) const {
    WriteLog(logging::Level::kFatal, FirstTag(tags...));
    return *this;
  }

  /// This record as an ordinary error value that `AsExtError` recognises.
  ::global::Error ToError() const;
  operator ::global::Error() const { return ToError(); }  // NOLINT: returned as an error

 private:
  static std::string_view FirstTag() { return {}; }
  template <class T, class... Rest>
  static std::string_view FirstTag(const T& first, const Rest&...) { return std::string_view(first); }
  void WriteLog(logging::Level level, std::string_view tag) const;
};

/// Builds an ExtError. Without a cause the cause becomes "error <code>".
ExtError NewExtError(int code, Error cause = {}, std::string_view user_message = {});

/// The ExtError carried by `err`, or nullptr.
const ExtError* AsExtError(const Error& err);

/// The usual boundary conversion: an ExtError passes unchanged, anything else
/// becomes code 1000 with `sentence`.
ExtError ToExtError(const Error& err, std::string_view sentence = "Internal error.");

/// One failed field of a validated record.
struct ValidationError {
  std::string Field;  // the record field's declared name
  std::string Tag;    // the rule name without its parameter
  bool operator==(const ValidationError&) const = default;

  static void Describe(rec::Record<ValidationError>& r) {
    r.Name("global.ValidationError");
    r.Field("Field", &ValidationError::Field).Json("field");
    r.Field("Tag", &ValidationError::Tag).Json("tag");
  }
};

}  // namespace global
