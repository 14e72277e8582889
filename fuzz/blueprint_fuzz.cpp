// Data-pipes blueprints posted or imported by users: datapipes::
// ParseBlueprint over the input as JSON text, then the blueprint's own
// check (Validate) and its content hash.
//
// Invariants: a parsed blueprint stays within the stated node and
// connection bounds; its hash is 32 lower-case hex digits and does not
// change when Validate runs over it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "apps/datapipes/types/blueprint.hpp"
#include "support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  auto bp = datapipes::types::ParseBlueprint(text);
  if (!bp.ok()) return 0;
  FUZZ_CHECK(size <= datapipes::types::kMaxBlueprintBytes, "blueprint above the size limit");
  FUZZ_CHECK(!bp->Nodes || bp->Nodes->size() <= datapipes::types::kMaxBlueprintNodes, std::string(text.substr(0, 200)));
  FUZZ_CHECK(!bp->Connections || bp->Connections->size() <= datapipes::types::kMaxBlueprintConnections,
             std::string(text.substr(0, 200)));
  const std::string hash = bp->Hash();
  FUZZ_CHECK(hash.size() == 32 && hash.find_first_not_of("0123456789abcdef") == std::string::npos, hash);
  (void)bp->Validate();
  FUZZ_CHECK(bp->Hash() == hash, hash);
  (void)bp->FindNodesByType("trigger");
  return 0;
}
