#pragma once
// The payload of a refused write whose text is longer than the column that
// would hold it. The database layer attaches it to the error of every record
// write that carries such a text, on every engine; whatever answers with such
// an error as its cause (ExtErrorBody) answers the code-1009 refusal of
// invalid input naming the field: [{"field": <Field>, "tag": "max"}].
//
//   if (const auto* f = err.As<global::TooLongField>()) ...

#include <cstddef>
#include <string>

namespace global {

struct TooLongField {
  std::string Field;    // the stored record field's declared name
  std::size_t Max = 0;  // the column's size in characters
};

}  // namespace global
