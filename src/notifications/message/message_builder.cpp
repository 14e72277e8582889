#include "notifications/message/message_builder.hpp"

#include <memory>
#include <vector>

#include "global/dateformat.hpp"
#include "global/format.hpp"
#include "templater/strtemplate.hpp"

namespace notifications {
namespace {

// A notification text is short; one whose rendering runs away (ranges in
// ranges, a huge repeat) is left as written instead of holding the sender.
constexpr templater::Limits kLimits{.max_steps = kMaxSteps, .max_output_bytes = kMaxOutputBytes};

// How a time prints when a text shows it as it is.
constexpr std::string_view kTimeTextLayout = "2006-01-02 15:04:05.999999999 -0700 MST";

// The times of one context by their text form: the template engine passes
// values as JSON, so formatDateTime knows a time by its text.
using TimesByText = std::map<std::string, global::Time, std::less<>>;

global::Result<json::Value> FormatDateTime(const TimesByText& times, const std::vector<json::Value>& args) {
  if (args.size() != 3) return global::Errorf("wrong number of args for formatDateTime: want 3 got %d", args.size());
  const json::Value& when = args[0];
  const TimesByText::const_iterator t = when.is_string() ? times.find(when.get_ref<const std::string&>()) : times.end();
  if (t == times.end()) return global::Errorf("wrong type for value; expected time.Time; got %s", when.type_name());
  if (!args[1].is_string()) return global::Errorf("wrong type for value; expected string; got %s", args[1].type_name());
  if (!args[2].is_boolean()) return global::Errorf("wrong type for value; expected bool; got %s", args[2].type_name());
  const global::Time at = args[2].get<bool>() ? t->second.In(global::Location::Local()) : t->second;
  return json::Value(at.Format(global::HumanDateFormatToLayout(args[1].get_ref<const std::string&>())));
}

struct Rendering {
  json::Value data = json::Value::object();
  std::shared_ptr<TimesByText> times = std::make_shared<TimesByText>();
  templater::TemplateFuncMap funcs;
};

Rendering Prepare(const MessageContext& context) {
  Rendering r;
  for (const auto& [key, value] : context) {
    if (const global::Time* t = value.Time()) {
      std::string text = t->Format(kTimeTextLayout);
      r.times->emplace(text, *t);
      r.data[key] = std::move(text);
    } else {
      r.data[key] = *value.Json();
    }
  }
  r.funcs.emplace("formatDateTime", [times = r.times](const std::vector<json::Value>& args) {
    return FormatDateTime(*times, args);
  });
  return r;
}

std::string ReplaceEscapedNewlines(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string Render(std::string_view text, const Rendering& r) {
  if (text.empty()) return {};
  // Each text gets its own set: nothing is shared between renderings.
  templater::TemplateSet set("template", r.funcs, kLimits);
  if (auto err = set.Parse("template", text)) return std::string(text);
  auto out = set.Execute("template", r.data);
  if (!out.ok()) return std::string(text);
  return ReplaceEscapedNewlines(std::move(out).value());
}

}  // namespace

MessageBuilder& MessageBuilder::SetTitle(std::string title) {
  title_ = std::move(title);
  return *this;
}

MessageBuilder& MessageBuilder::SetMessage(std::string message) {
  message_ = std::move(message);
  return *this;
}

MessageBuilder& MessageBuilder::SetRcpt(std::string rcpt) {
  rcpt_ = std::move(rcpt);
  return *this;
}

MessageBuilder& MessageBuilder::SetContext(MessageContext context) {
  context_ = std::move(context);
  return *this;
}

BuiltMessage MessageBuilder::Build() const {
  if (!context_) return {.title = title_, .message = message_, .rcpt = rcpt_};
  const Rendering r = Prepare(*context_);
  return {.title = Render(title_, r), .message = Render(message_, r), .rcpt = Render(rcpt_, r)};
}

MessageBuilder NewMessage() { return MessageBuilder(); }

std::string ApplyTemplate(std::string_view text, const MessageContext& context) {
  return Render(text, Prepare(context));
}

}  // namespace notifications
