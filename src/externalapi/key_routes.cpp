// Every signed-in user's routes for their own API keys under
// /api/extapi_keys. The three write routes first pass the second-factor
// check handed in by the caller.

#include <algorithm>
#include <set>

#include "externalapi/internal/log.hpp"
#include "externalapi/internal/state.hpp"
#include "externalapi/key_requests.hpp"
#include "externalapi/manager.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"
#include "web/routes.hpp"

namespace externalapi {

namespace {

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i];
  return out;
}

}  // namespace

global::Error Manager::RegisterKeyRoutes(web::RouteGroup& api, web::Handler second_factor) {
  if (!second_factor) return global::Error::New("the key routes need the second-factor check");
  web::RouteGroup reads = api.Group("/extapi_keys");
  web::RouteGroup writes = api.Group("/extapi_keys");
  writes.Use(std::move(second_factor));
  static constexpr web::Route<Manager> kWrites[] = {
      {"POST", "/save", &Manager::SaveKey},
      {"POST", "/delete", &Manager::DeleteKey},
      {"POST", "/regenerate", &Manager::RegenerateKey},
  };
  static constexpr web::Route<Manager> kReads[] = {
      {"GET", "/list", &Manager::ListKeys},
      {"GET", "/scopes", &Manager::ListKeyScopes},
  };
  if (auto err = web::Mount(writes, *this, kWrites)) return err;
  return web::Mount(reads, *this, kReads);
}

void Manager::SaveKey(web::Ctx& c) {
  KeySaveReq req;
  if (!global::ReadJSON(c, req)) return;
  const std::uint64_t uid = session::GetUserID(c);
  if (req.PairedApp != "" && req.PairedApp != "mobile" && req.PairedApp != "vault") {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Invalid paired app");
    return;
  }
  if (internal::Hooks().lister()) {
    bool paired_mobile = req.PairedApp == "mobile";
    if (!paired_mobile && req.ID != 0) {
      auto stored = keys_.GetAPIKeyByID(req.ID);
      if (!stored.ok()) {
        global::ReplyFail(c, Log(), global::kCodeInvalidInput, "API key not found", stored.error());
        return;
      }
      paired_mobile = stored->PairedApp == "mobile";
    }
    // The server decides a paired mobile key's scopes, not the client.
    if (paired_mobile) req.Scopes = keys_.PairedMobileWantedScopes(uid).value_or(std::vector<std::string>{});
  }
  if (!keys_.CallerIsAdmin(uid)) {
    if (auto refused = keys_.RefusedNonAdminScopes(req.Scopes); !refused.empty()) {
      global::ReplyFail(c, Log(), global::kCodeAdminRequired, "These scopes require an admin role: " + Join(refused));
      return;
    }
    if (auto unusable = keys_.UnusableFamilyScopes(req.Scopes, uid); !unusable.empty()) {
      global::ReplyFail(c, Log(), global::kCodeAdminRequired,
                        "The app behind these scopes is not enabled for your account: " + Join(unusable));
      return;
    }
  }

  if (req.ID != 0) return UpdateOwnKey(c, req, uid);
  CreateOwnKey(c, req, uid);
}

// Saves the changes of `req` to the caller's key `req.ID`.
void Manager::UpdateOwnKey(web::Ctx& c, const KeySaveReq& req, std::uint64_t uid) {
  auto k = keys_.GetAPIKeyByID(req.ID);
  if (!k.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "API key not found", k.error());
    return;
  }
  if (k->UserID != uid) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Access denied");
    return;
  }
  const bool was_enabled = k->Enabled;
  req.ApplyTo(*k);
  k->PairedApp = req.PairedApp;
  if (auto err = keys_.SaveAPIKey(*k); err) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to update API key", err);
    return;
  }
  if (was_enabled && !k->Enabled) keys_.CloseAPIKeyConnections(k->ID);
  if (auto back = keys_.GetAPIKeyByID(k->ID); !back.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to retrieve updated key", back.error());
    return;
  }
  global::ReplyOK(c);
}

// Creates the key `req` asks for; its secret is in the answer only.
void Manager::CreateOwnKey(web::Ctx& c, const KeySaveReq& req, std::uint64_t uid) {
  std::optional<std::chrono::nanoseconds> lifetime;
  if (req.ExpiresAt) lifetime = req.ExpiresAt->Sub(global::Time::FromSys(clock_.Now()));
  auto k = keys_.CreateAPIKey({.name = req.Name,
                               .description = req.Description,
                               .scopes = req.Scopes,
                               .ip_whitelist = req.IPWhitelist,
                               .user_id = uid,
                               .lifetime = lifetime});
  if (!k.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create API key", k.error());
    return;
  }
  const std::string secret = k->Secret;
  if (!req.Enabled) {
    k->Enabled = false;
    k->Secret.clear();  // the stored secret stays as sealed at creation
    if (auto err = keys_.SaveAPIKey(*k); err) {
      global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to set enabled status", err);
      return;
    }
  }
  if (!req.PairedApp.empty()) {
    if (auto err = keys_.SetAPIKeyPairedApp(k->ID, req.PairedApp); err) {
      global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to set paired app", err);
      return;
    }
    k->PairedApp = req.PairedApp;
  }
  k->Secret = secret;  // shown this once
  global::ReplyOK(c, *k);
}

void Manager::ListKeys(web::Ctx& c) {
  auto keys = keys_.ListAPIKeys({.user_id = session::GetUserID(c), .source = std::string("extapi"), .hidden = false});
  if (!keys.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list API keys", keys.error());
    return;
  }
  global::ReplyOK(c, *keys);
}

void Manager::ListKeyScopes(web::Ctx& c) {
  const bool admin = keys_.CallerIsAdmin(session::GetUserID(c));
  std::set<std::string> all;
  for (const auto& ep : gateway_.ListEndpoints()) {
    if (!ep->Hidden && !ep->Scope.empty()) all.insert(ep->Scope);
  }
  std::set<std::string> out;
  if (admin) {
    out = std::move(all);
  } else {
    const auto& families = internal::SelfServiceFamilies();
    for (const auto& s : all) {
      bool self_service = std::any_of(families.begin(), families.end(),
                                      [&](const std::string& f) { return internal::InFamily(s, f); });
      if (self_service && !keys_.CoversAdminOnlyScope(s)) out.insert(s);
    }
    for (const auto& f : families) {
      std::string wildcard = f + ".*";
      if (!keys_.CoversAdminOnlyScope(wildcard)) out.insert(wildcard);
    }
  }
  global::ReplyOK(c, std::vector<std::string>(out.begin(), out.end()));
}

// Loads the caller's own key for the delete and regenerate routes; false
// when the request has been answered.
bool Manager::OwnKey(web::Ctx& c, std::uint64_t key_id, std::string_view hidden_sentence) {
  auto k = keys_.GetAPIKeyByID(key_id);
  if (!k.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "API key not found", k.error());
    return false;
  }
  if (k->UserID != session::GetUserID(c)) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Access denied");
    return false;
  }
  if (k->Hidden) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, hidden_sentence);
    return false;
  }
  return true;
}

void Manager::DeleteKey(web::Ctx& c) {
  KeyRef req;
  if (!global::ReadJSON(c, req)) return;
  if (!OwnKey(c, req.KeyID, "This key is managed by an app and cannot be deleted here.")) return;
  if (auto err = keys_.DeleteAPIKeyForUser(req.KeyID, session::GetUserID(c)); err) {
    if (err.Is(global::errs::kNotFound))
      global::ReplyFail(c, Log(), global::kCodeInvalidInput, "API key not found", err);
    else
      global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to delete API key", err);
    return;
  }
  keys_.CloseAPIKeyConnections(req.KeyID);
  global::ReplyOK(c);
}

void Manager::RegenerateKey(web::Ctx& c) {
  KeyRef req;
  if (!global::ReadJSON(c, req)) return;
  if (!OwnKey(c, req.KeyID, "This key is managed by an app and cannot be managed here.")) return;
  auto secret = keys_.RegenerateSecretForUser(req.KeyID, session::GetUserID(c));
  if (!secret.ok()) {
    if (secret.error().Is(global::errs::kNotFound)) {
      global::ReplyFail(c, Log(), global::kCodeInvalidInput, "API key not found", secret.error());
    } else {
      global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to regenerate secret", secret.error());
    }
    return;
  }
  // Connections signed with the old secret end.
  keys_.CloseAPIKeyConnections(req.KeyID);
  global::ReplyOK(c, NewSecret{*secret});
}

}  // namespace externalapi
