#pragma once
// The data-source package's share of start-up and its entry points for other
// packages: the connection routes under /api/datasrc (and the AI chat's
// /api/aichat group), the upkeep that follows plugin updates, the narrow
// entry points of the market proxy and the order move, and the rotation of
// connection secrets.
//
// Start-up (the server's data-source step): RegisterRoutes, then Init and
// InitPluginSystem (manager.hpp). Every handler checks at request time that
// the manager exists.

#include <cstdint>
#include <string>
#include <vector>

#include "datasrc/manager.hpp"
#include "enc/enc.hpp"
#include "global/error.hpp"
#include "web/app.hpp"

namespace datasrc {

/// Under the signed-in `api` group: "/datasrc" with the connection routes
/// (and the mounts of `DatasrcMounts()`), then "/aichat" with the AI scope
/// routes and the chat compatibility surface. Fails when a route cannot
/// be mounted.
global::Error RegisterRoutes(web::RouteGroup& api);
/// The "/datasrc" group once RegisterRoutes ran (the plugin routes mount
/// there); null before.
web::RouteGroup* DatasrcGroup();
/// Forgets the group (InitPluginSystem is done with it, or the server
/// stops): it holds the application's middleware, which must not outlive it.
void ReleaseDatasrcGroup();
/// Further route tables mounted on "/datasrc" by RegisterRoutes, in order
/// (the command and user-model routes, the coding-agent catalogue).
std::vector<std::function<void(web::RouteGroup&)>>& DatasrcMounts();

/// Who may save a connection to `service`; nothing means allowed. The
/// coding-agent package fills it (service "acp").
using ServiceAccessCheck = std::function<global::Error(const std::string& service, std::uint64_t user_id)>;
ServiceAccessCheck& CheckServiceAccess();

/// The reaction to an update of a data-source plugin: every connection of
/// `plugin_id` takes `category`, loses its streams, live instance and cached
/// answers, and each owner is told once ("data-sources-changed").
void HandlePluginUpdated(const std::string& plugin_id, const std::string& category);

/// Connections one user may keep.
inline constexpr std::size_t kMaxConnectionsPerUser = 100;
/// The largest settings object of one connection, as JSON text.
inline constexpr std::size_t kMaxConfigurationBytes = 64 * 1024;
/// Inserts `c` (sealed, its ID written back) unless its owner already keeps
/// kMaxConnectionsPerUser connections: then it fails with code 1009
/// "Maximum connections (%d) reached" and nothing is written. The count and
/// the insert are one transaction holding the owner's lock, so saves made at
/// once never pass the bound. Other failures wrap the driver's error.
global::Error InsertConnectionWithRoom(const db::DB& h, Connection& c);

/// Creates a connection for a user (the market proxy): the label defaults
/// to the service, the type follows the plugin ID, the declared secrets are
/// sealed. The owner is told. Refused as InsertConnectionWithRoom refuses.
global::Error CreateConnection(Connection c);
/// Deletes the user's connections of one service; the user is told when
/// there was one.
global::Error DeleteConnectionByService(std::uint64_t user_id, const std::string& service);
/// Registers a further built-in service ("datasrc manager not initialized"
/// before Init).
global::Error RegisterProvider(const std::string& service, core::DataSourceFactory factory,
                               std::function<std::vector<ConfigField>()> fields, core::DataSourceMetadata metadata);
/// The features a connection offers; empty on any failure.
std::vector<std::string> ConnectionFeatures(std::uint64_t connection_id);

/// The configuration fields that govern a connection: the registry's for a
/// built-in service, the plugin's for a plugin connection ("datasrc or
/// plugin manager not initialized" while there is no plugin manager).
global::Result<std::vector<ConfigField>> ConfigFieldsForConnection(const Connection& c);

/// Re-seals the connections' secrets from the old master secret to the new
/// one. Built-in connections by their services' fields; plugin and
/// descriptor connections (whose fields only their plugins know) by trying
/// every text value: a value that opens under the old key (the GCM tag
/// checks it) is sealed anew. Fails only when the rows cannot be read.
global::Error RotateEncryption(const enc::Rotation& r);

/// Sends "data-sources-changed" with no data to the user's browsers.
void NotifyDataSourcesChanged(std::uint64_t user_id, web::Ctx* sender = nullptr);

}  // namespace datasrc
