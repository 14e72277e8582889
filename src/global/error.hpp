#pragma once
// Error values with a cause chain.
//
// An `Error` is either empty (success) or points at an immutable node with a
// text and an optional wrapped cause. Wrapping keeps the cause recognisable:
// `Is` walks the chain comparing node identity with a sentinel, `As` finds a
// typed payload (such as an `ExtError`) anywhere in the chain. Errors are
// cheap to copy and safe to share between threads.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace global {

class Error;

namespace internal {
struct ErrorNode {
  virtual ~ErrorNode() = default;
  std::string text;                      // full text, cause included
  std::shared_ptr<const ErrorNode> cause;  // wrapped error, may be null
  std::vector<std::shared_ptr<const ErrorNode>> more;  // further wrapped errors (Is only)
};
template <class T>
struct PayloadNode : ErrorNode {
  T value;
};
}  // namespace internal

class Error {
 public:
  /// The empty error: success.
  Error() = default;

  /// A new error with the given text and no cause. Each call makes a new
  /// identity, so a named `static const Error` serves as a sentinel.
  static Error New(std::string text);

  /// "prefix: cause" wrapping `cause`; an empty prefix gives the cause's text.
  static Error Wrap(Error cause, std::string_view prefix);

  /// An error whose text is `text` (which usually already contains the
  /// cause's text, as Errorf's %w builds it) and which wraps `cause`.
  static Error WithCause(std::string text, Error cause);

  /// As WithCause for several causes: `Is` and `As` look behind each of
  /// them (the first one's chain before the next); `Unwrap` gives the
  /// first. Empty errors are skipped; without causes it is `New(text)`.
  static Error WithCauses(std::string text, std::vector<Error> causes);

  /// An error that carries a typed payload, optionally wrapping a cause.
  template <class T>
  static Error WithPayload(std::string text, T value, Error cause = {}) {
    auto node = std::make_shared<internal::PayloadNode<T>>();
    node->text = std::move(text);
    node->value = std::move(value);
    node->cause = std::move(cause.node_);
    Error e;
    e.node_ = std::move(node);
    return e;
  }

  explicit operator bool() const noexcept { return node_ != nullptr; }
  bool Ok() const noexcept { return node_ == nullptr; }

  /// The full text; empty for the empty error.
  const std::string& Text() const;

  /// The wrapped cause, or the empty error.
  Error Unwrap() const;

  /// True when `target` is this error or any error it wraps.
  bool Is(const Error& target) const;

  /// The first payload of type T in the chain, or nullptr.
  template <class T>
  const T* As() const {
    return Find<T>(node_.get());
  }

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  template <class T>
  static const T* Find(const internal::ErrorNode* n) {
    for (; n != nullptr; n = n->cause.get()) {
      if (auto p = dynamic_cast<const internal::PayloadNode<T>*>(n)) return &p->value;
      if (n->more.empty()) continue;
      if (auto v = Find<T>(n->cause.get())) return v;
      for (const auto& other : n->more) {
        if (auto v = Find<T>(other.get())) return v;
      }
      return nullptr;
    }
    return nullptr;
  }

  std::shared_ptr<const internal::ErrorNode> node_;
};

/// Common sentinels shared by every package.
namespace errs {
extern const Error kNotFound;      // "record not found"
extern const Error kTimeout;       // "timeout"
extern const Error kCanceled;      // "context canceled"
extern const Error kDeadline;      // "context deadline exceeded"
extern const Error kRateLimited;   // "rate limited"
extern const Error kClosed;        // "closed"
}  // namespace errs

/// A value or an error. `Result<void>` is not used: functions without a value
/// return `Error`.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {}    // NOLINT
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& v) : value_(T(std::forward<U>(v))) {}  // NOLINT

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace global
