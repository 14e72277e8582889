#pragma once
// The texts of a notification rendered over the details of the event being
// reported. Users write titles, messages and recipients into settings; a
// text may read the event's values ("{{.version}}"), branch, loop and format
// times:
//
//   auto built = notifications::NewMessage()
//                    .SetTitle("Update {{.version}} is out")
//                    .SetMessage("Released {{formatDateTime .released \"datetime\" true}}\\nNow: {{.currentVersion}}")
//                    .SetContext({{"version", "1.2"}, {"currentVersion", "1.1"}, {"released", when}})
//                    .Build();
//   service->Send(built.title, built.message, built.rcpt);
//
// Rendering never fails towards the caller: a text whose template does not
// parse or whose execution fails (a function given a value of the wrong
// kind, say) comes back exactly as written. A key missing from the context
// renders "<no value>". In the output the two characters backslash and "n"
// become a line break. Without a context nothing is rendered at all. A
// rendering is bounded (kMaxSteps steps, kMaxOutputBytes of output); one
// that would pass a bound leaves its text as written.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "global/json.hpp"
#include "global/time.hpp"

namespace notifications {

/// The bounds of one text's rendering.
inline constexpr std::uint64_t kMaxSteps = 100'000;
inline constexpr std::size_t kMaxOutputBytes = std::size_t{1} << 20;

/// One value of a message's context: any JSON value (texts, numbers,
/// booleans, lists, maps) or a point in time. A time prints in its default
/// text form ("2024-03-01 14:30:00 +0000 UTC") and is what `formatDateTime`
/// takes.
class ContextValue {
 public:
  ContextValue() = default;
  ContextValue(global::Time t) : value_(std::move(t)) {}  // NOLINT: context literals
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, global::Time> && !std::is_same_v<std::decay_t<T>, ContextValue> &&
             std::is_constructible_v<json::Value, T>)
  ContextValue(T&& v) : value_(json::Value(std::forward<T>(v))) {}  // NOLINT: context literals

  /// The time, or null for a JSON value.
  const global::Time* Time() const { return std::get_if<global::Time>(&value_); }
  /// The JSON value, or null for a time.
  const json::Value* Json() const { return std::get_if<json::Value>(&value_); }

 private:
  std::variant<json::Value, global::Time> value_;
};

/// The values a message's texts read, by key (".version" reads "version").
using MessageContext = std::map<std::string, ContextValue, std::less<>>;

/// The three rendered texts.
struct BuiltMessage {
  std::string title;
  std::string message;
  std::string rcpt;
  bool operator==(const BuiltMessage&) const = default;
};

/// A notification's title, message and recipient with the context they are
/// rendered over. Belongs to the thread that made it; rendering keeps no
/// shared state, so any number of builders may build at once.
class MessageBuilder {
 public:
  MessageBuilder& SetTitle(std::string title);
  MessageBuilder& SetMessage(std::string message);
  MessageBuilder& SetRcpt(std::string rcpt);
  /// Sets the context; an empty one still renders.
  MessageBuilder& SetContext(MessageContext context);

  /// The texts rendered over the context, each on its own; without a
  /// context the texts as set, escapes included.
  BuiltMessage Build() const;

 private:
  std::string title_;
  std::string message_;
  std::string rcpt_;
  std::optional<MessageContext> context_;
};

/// An empty builder.
MessageBuilder NewMessage();

/// One text rendered over `context` as Build renders each text: the text
/// unchanged when it does not parse or its execution fails.
std::string ApplyTemplate(std::string_view text, const MessageContext& context);

}  // namespace notifications
