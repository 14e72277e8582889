#pragma once
// A plugin's block memory for calling host functions directly: blocks by
// offset, and a switch that makes every write fail.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "wasm/plugin/plugin.hpp"

namespace taxes::testing {

class FakeBlocks final : public wasm::plugin::Blocks {
 public:
  global::Result<std::string> Read(std::uint64_t offset) const override {
    auto it = blocks_.find(offset);
    if (it == blocks_.end()) return global::Errorf("no block at %d", offset);
    return it->second;
  }
  global::Result<std::uint64_t> Write(std::string_view bytes) override {
    if (fail_writes) return global::Errorf("out of block memory");
    blocks_[next_] = std::string(bytes);
    return next_++;
  }
  /// Calls `f` with `request` in a new block (an offset of no block when
  /// null) and returns the answer's text, "<no answer>" for offset 0.
  std::string Call(const wasm::plugin::UserFunction& f, const char* request) {
    std::int64_t arg = 999'999;
    if (request) arg = static_cast<std::int64_t>(*Write(request));
    const std::int64_t out = f.raw(wasm::plugin::CallScope{}, *this, arg);
    if (out == 0) return "<no answer>";
    auto answer = Read(static_cast<std::uint64_t>(out));
    return answer.ok() ? *answer : "<unreadable answer>";
  }
  bool fail_writes = false;

 private:
  std::map<std::uint64_t, std::string> blocks_;
  std::uint64_t next_ = 1;
};

}  // namespace taxes::testing
