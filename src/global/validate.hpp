#pragma once
// The validator: checks a record by the rule list each field declares
// ("required,min=3", "omitempty,oneof=a b", "dive,url"), descending into
// nested records. The shared instance knows the standard rules and the six
// custom text rules ("username", "password", "alphaNumExtra", "pluginId",
// "hostnameLabel", "semver"); `Standard()` knows the standard rules only.
//
// Failures come back in field order, at most one per field (one per element
// under "dive"), each naming the field's declared name and the rule's name
// without its parameter.
//
// Descending into nested records and "dive" elements stops after
// json::kMaxDepth steps with a failure tagged "max_depth" on the field that
// goes deeper: values decoded from JSON never nest that far, and a value that
// code built must not exhaust the stack.

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "global/error.hpp"
#include "global/ext_error.hpp"
#include "global/rec.hpp"

namespace global {

/// One failure with the path that led to it ("SignUp.Username").
struct FieldFailure {
  std::string ns;     // record name and field path
  std::string field;  // declared field name (with [i] under dive)
  std::string tag;    // rule name
  std::string param;  // rule parameter
};

class Validator {
 public:
  using TextRule = std::function<bool(std::string_view)>;

  /// The process-wide validator with the custom rules. Created on first use;
  /// afterwards only read, so concurrent checks are safe.
  static const Validator& Shared();
  /// A validator that knows the standard rules only.
  static Validator Standard();

  /// Adds a rule that applies to text fields; any other field fails it.
  /// Only during start-up, before concurrent use.
  void RegisterTextRule(std::string name, TextRule fn);

  /// Checks a described record. An empty list means valid.
  template <rec::Described T>
  std::vector<FieldFailure> Struct(const T& v) const {
    return Check(rec::Info<T>(), &v);
  }
  std::vector<FieldFailure> Check(const rec::RecordInfo& info, const void* v) const;

  /// Checks one value against a rule list (e.g. "required,url" or "dive,min=1").
  template <class T>
  std::vector<FieldFailure> Var(const T& v, std::string_view rules) const {
    return CheckValue(rec::TypeOf<T>(), &v, rules);
  }
  std::vector<FieldFailure> CheckValue(const rec::TypeInfo* type, const void* v, std::string_view rules) const;

 private:
  /// `depth` counts the descents that led here (0 for the checked value).
  void CheckRecord(const rec::RecordInfo& info, const void* v, const std::string& ns,
                   std::vector<FieldFailure>& out, std::size_t depth) const;
  /// Runs `rules` from index `from` on one value; returns false after recording a failure.
  bool CheckRules(const rec::TypeInfo* t, const void* v, const std::vector<rec::Rule>& rules, std::size_t from,
                  const rec::RecordInfo* parent, const void* parent_v, const std::string& ns,
                  const std::string& field, std::vector<FieldFailure>& out, std::size_t depth) const;
  bool RunRule(const rec::Rule& r, const rec::TypeInfo* t, const void* v, const rec::RecordInfo* parent,
               const void* parent_v) const;

  std::map<std::string, TextRule, std::less<>> text_rules_;
};

/// The failures as ValidationError entries of a code-1009 reply.
std::vector<ValidationError> ToValidationErrors(const std::vector<FieldFailure>& failures);

/// The failures as one error: "Key: 'A.B' Error:Field validation for 'B' failed on the 'min' tag" lines.
Error FailuresError(const std::vector<FieldFailure>& failures);

/// Lenient semantic-version reading: major[.minor[.patch]][-pre][+build].
bool IsLenientSemver(std::string_view text);

}  // namespace global
