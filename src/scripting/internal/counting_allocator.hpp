#pragma once
// V8's default array buffer allocator behind a cap on the bytes alive at
// once. Its own file: V8 is built without RTTI, so a subclass of one of its
// classes is compiled without it too (see CMakeLists.txt).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <v8.h>

namespace scripting {

/// V8 calls it from any thread. On a refusal (null) V8 collects garbage and
/// asks again before it throws a RangeError, so buffers that nothing
/// reaches any more make room.
class CountingAllocator : public v8::ArrayBuffer::Allocator {
 public:
  explicit CountingAllocator(std::size_t limit);
  ~CountingAllocator() override;

  void* Allocate(std::size_t n) override;
  void* AllocateUninitialized(std::size_t n) override;
  void Free(void* data, std::size_t n) override;

  /// Bytes alive now.
  std::size_t Used() const { return used_.load(std::memory_order_relaxed); }
  /// Allocations refused so far.
  std::uint64_t Refusals() const { return refusals_.load(std::memory_order_relaxed); }

 private:
  bool Charge(std::size_t n);
  void Uncharge(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

  std::unique_ptr<v8::ArrayBuffer::Allocator> inner_;
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::uint64_t> refusals_{0};
};

}  // namespace scripting
