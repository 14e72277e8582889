#pragma once
// Helpers the channel implementations share.

#include <string>
#include <string_view>

#include "global/error.hpp"
#include "global/ext_error.hpp"
#include "global/json.hpp"
#include "httpclient/client.hpp"
#include "notifications/types.hpp"

namespace notifications::internal {

/// A channel failure: code, sentence and cause; logged at once with the
/// package's logger unless `log` is false.
global::Error Fail(int code, std::string_view user_message, global::Error cause, bool log = true);

/// What every channel keeps of its connection row: ID, owner, label and the
/// enabled flag, answered as they were when the channel was built. A channel
/// that holds nothing to release keeps the empty Shutdown.
class ConnectedService : public Service {
 public:
  ConnectedService(const ServiceConnection& c, std::string_view type)
      : id_(c.ID), user_id_(c.UserID), label_(c.Label), enabled_(c.Enabled), type_(type) {}

  std::uint64_t GetID() const override { return id_; }
  std::string GetType() const override { return type_; }
  std::uint64_t GetUserID() const override { return user_id_; }
  bool IsEnabled() const override { return enabled_; }
  std::string Label() const override { return label_; }
  global::Error Shutdown() override { return {}; }

 protected:
  const std::uint64_t id_;
  const std::uint64_t user_id_;
  const std::string label_;
  const bool enabled_;

 private:
  const std::string type_;
};

/// The text under `key` of a config object; "" when missing or not a text.
std::string ConfigText(const json::Value& config, std::string_view key);

/// True when `s` holds a CR or LF.
bool HasLineBreak(std::string_view s);

/// The lower-cased scheme of an absolute URL ("" when there is none).
std::string SchemeOf(std::string_view url);

/// Follows redirects to http and https URLs only.
httpclient::RedirectPolicy WebOnlyRedirects();

}  // namespace notifications::internal
