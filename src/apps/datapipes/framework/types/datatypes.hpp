#pragma once
// The port data types: the kinds of value node ports carry, with what the
// editor shows of each, and the rule for wiring an output to an input.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "global/rec.hpp"

namespace datapipes::types {

/// One field of a data type, for the editor's field pickers.
struct DataTypeField {
  std::string Name, DisplayName, Type, Description, Placeholder, Format;
  bool Required = false;
  static void Describe(rec::Record<DataTypeField>& r);
};

/// One port data type.
struct DataTypeDefinition {
  std::string Name, DisplayName, Description, Category, Extends;
  std::vector<DataTypeField> Fields;
  std::string Icon, Color;
  static void Describe(rec::Record<DataTypeDefinition>& r);
};

using Definitions = std::map<std::string, DataTypeDefinition, std::less<>>;

/// The nine built-in types by name; built once, never changed, so it is
/// read without locks.
const Definitions& Registry();

/// Whether an output of type `source` may feed an input of type `target`:
/// "*" on either side or equal names, else `source`'s chain of parents
/// (looked up in `extra` first when given, then in the registry) reaches
/// `target`. A chain that loops or breaks gives false.
bool IsCompatible(std::string_view source, std::string_view target, const Definitions* extra = nullptr);

}  // namespace datapipes::types
