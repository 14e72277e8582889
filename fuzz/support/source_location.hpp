#pragma once
// std::source_location for clang 14 over libstdc++ 12, force-included
// (-include) into every C++ file of the fuzz build only. libstdc++ defines
// the class only when the compiler has __builtin_source_location, which
// clang gained in version 15; this one is built from the older builtins
// __builtin_FILE, __builtin_LINE, __builtin_FUNCTION and __builtin_COLUMN.

#include <version>

#if defined(__clang__) && !__has_builtin(__builtin_source_location)
#include <cstdint>
#include <source_location>  // the (empty) library header, so a later include adds nothing

namespace std {
struct source_location {
  static constexpr source_location current(const char* file = __builtin_FILE(),
                                           const char* function = __builtin_FUNCTION(),
                                           std::uint_least32_t line = __builtin_LINE(),
                                           std::uint_least32_t column = __builtin_COLUMN()) noexcept {
    source_location loc;
    loc.file_ = file;
    loc.function_ = function;
    loc.line_ = line;
    loc.column_ = column;
    return loc;
  }
  constexpr source_location() noexcept = default;
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  constexpr std::uint_least32_t column() const noexcept { return column_; }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  std::uint_least32_t line_ = 0;
  std::uint_least32_t column_ = 0;
};
}  // namespace std
#endif
