#include "scripting/internal/counting_allocator.hpp"

namespace scripting {

CountingAllocator::CountingAllocator(std::size_t limit)
    : inner_(v8::ArrayBuffer::Allocator::NewDefaultAllocator()), limit_(limit) {}

CountingAllocator::~CountingAllocator() = default;

void* CountingAllocator::Allocate(std::size_t n) {
  if (!Charge(n)) return nullptr;
  void* p = inner_->Allocate(n);
  if (p == nullptr) Uncharge(n);
  return p;
}

void* CountingAllocator::AllocateUninitialized(std::size_t n) {
  if (!Charge(n)) return nullptr;
  void* p = inner_->AllocateUninitialized(n);
  if (p == nullptr) Uncharge(n);
  return p;
}

void CountingAllocator::Free(void* data, std::size_t n) {
  inner_->Free(data, n);
  Uncharge(n);
}

bool CountingAllocator::Charge(std::size_t n) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (n > limit_ || used > limit_ - n) {
      refusals_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

}  // namespace scripting
