#pragma once
// A registry of mutexes, one per key.

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace chat {

/// One mutex per key, made on first use and kept. Thread-safe; the returned
/// reference lives as long as the registry.
class KeyedMutexes {
 public:
  std::mutex& For(const std::string& key);

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<std::mutex>> locks_;
};

}  // namespace chat
