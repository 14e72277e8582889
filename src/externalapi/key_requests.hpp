#pragma once
// The request and reply records of the routes that manage API keys: the
// gateway's own key routes and the MCP administrators' key routes read and
// answer with the same records, so both bound a key's fields alike.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "externalapi/types.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"

namespace externalapi {

/// A key to create (ID 0) or to update. A name has at most 128
/// characters, a description at most 1024; at most 256 scopes of 128
/// characters and 128 whitelist entries of 64 (an IPv6 network with its
/// prefix takes under 50). Only the gateway's own routes pair keys with
/// an app.
struct KeySaveReq {
  std::uint64_t ID = 0;
  std::string Name;
  std::string Description;
  std::vector<std::string> Scopes;
  std::vector<std::string> IPWhitelist;
  bool Enabled = false;
  std::optional<global::Time> ExpiresAt;
  std::string PairedApp;

  /// Writes what an owner may change onto the stored key `k` (the pairing
  /// is the gateway routes' own to decide).
  void ApplyTo(APIKey& k) const {
    k.Name = Name;
    k.Description = Description;
    k.Scopes = Scopes;
    k.IPWhitelist = IPWhitelist;
    k.Enabled = Enabled;
    k.ExpiresAt = ExpiresAt;
  }

  static void Describe(rec::Record<KeySaveReq>& r) {
    r.Name("externalapi.KeySaveReq");
    r.Field("ID", &KeySaveReq::ID).Json("id");
    r.Field("Name", &KeySaveReq::Name).Json("name").Rules("required,max=128");
    r.Field("Description", &KeySaveReq::Description).Json("description").Rules("max=1024");
    r.Field("Scopes", &KeySaveReq::Scopes).Json("scopes").Rules("max=256,dive,max=128");
    r.Field("IPWhitelist", &KeySaveReq::IPWhitelist).Json("ipWhitelist").Rules("max=128,dive,max=64");
    r.Field("Enabled", &KeySaveReq::Enabled).Json("enabled");
    r.Field("ExpiresAt", &KeySaveReq::ExpiresAt).Json("expiresAt");
    r.Field("PairedApp", &KeySaveReq::PairedApp).Json("pairedApp");
  }
};

/// The key a route acts on.
struct KeyRef {
  std::uint64_t KeyID = 0;
  static void Describe(rec::Record<KeyRef>& r) {
    r.Name("externalapi.KeyRef");
    r.Field("KeyID", &KeyRef::KeyID).Json("keyId").Rules("required");
  }
};

/// A key's secret, shown once.
struct NewSecret {
  std::string Secret;
  static void Describe(rec::Record<NewSecret>& r) {
    r.Name("externalapi.NewSecret");
    r.Field("Secret", &NewSecret::Secret).Json("secret");
  }
};

}  // namespace externalapi
