#include "apps/taxes/plugin/hostcall.hpp"

namespace taxes {

std::int64_t WriteBytes(wasm::plugin::Blocks& blocks, std::string_view json) {
  auto offset = blocks.Write(json);
  return offset.ok() ? static_cast<std::int64_t>(*offset) : 0;
}

}  // namespace taxes
