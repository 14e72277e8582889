#pragma once
// The gateway's IP rules: the `IPRules` block list of address patterns
// (stored in the main database, read from memory) and the IP-filter link of
// every endpoint's chain, which admits a key with an IP whitelist only from
// its listed addresses and refuses every other caller from a blocked one.
//
//   auto& ips = externalapi::GetManager()->IPs();
//   ips.AddIPToBlocklist("203.0.113.*", "abuse", admin_id);
//
// The pattern syntax and the client-address rule are in auth.hpp. Every
// operation is safe for concurrent use.

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "externalapi/types.hpp"
#include "global/error.hpp"
#include "web/app.hpp"

namespace externalapi {

class Manager;

class IPRules {
 public:
  /// The manager gives the database and the clock; it must outlive the rules.
  explicit IPRules(Manager& manager) : manager_(manager) {}
  IPRules(const IPRules&) = delete;
  IPRules& operator=(const IPRules&) = delete;

  /// Reads the stored block list into memory (an unreadable table gives an
  /// empty list).
  global::Error LoadIPBlocklist();
  global::Error AddIPToBlocklist(std::string pattern, std::string reason, std::uint64_t created_by);
  global::Error RemoveIPFromBlocklist(const std::string& pattern);
  global::Result<std::vector<IPBlocklist>> ListIPBlocklist() const;

  /// The IP-filter link of an endpoint's chain.
  web::Handler IPFilterMiddleware();

 private:
  Manager& manager_;
  mutable std::shared_mutex mu_;  // blocklist_
  std::shared_ptr<const std::vector<std::string>> blocklist_ = std::make_shared<std::vector<std::string>>();
};

}  // namespace externalapi
