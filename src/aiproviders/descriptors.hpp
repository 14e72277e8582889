#pragma once
// Provider descriptors: OpenAI-compatible services installed from an
// "ai_provider" artifact (a zip holding one "provider.json"), stored in
// table "ai_provider_descriptors" and registered as providers.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "aiproviders/catalog/catalog.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"
#include "global/slot.hpp"

namespace aiproviders {

inline constexpr const char* kProviderFileName = "provider.json";
inline constexpr std::uint64_t kMaxProviderFileBytes = 262'144;

/// The content of "provider.json".
struct ProviderArtifactPayload {
  std::string Service;
  std::string Name;
  std::string CatalogID;
  std::string BaseURL;
  std::optional<std::vector<catalog::ModelInfo>> Models;
  static void Describe(rec::Record<ProviderArtifactPayload>& r);
};

struct AIProviderDescriptor {
  std::uint64_t ID = 0;
  std::string Service;
  std::string Name;
  std::string CatalogID;
  std::string BaseURL;
  std::string ModelsJSON;
  static void Describe(rec::Record<AIProviderDescriptor>& r);
};

/// Table "ai_provider_descriptors" on the main database.
global::Error EnsureDescriptorsTable();

/// Reads and checks an artifact; nothing is stored. The entry's size is
/// checked on the bytes read, not on what the archive declares.
global::Error ValidateProviderArtifactZip(const std::string& path);
/// Checks, replaces the stored descriptor of the service and registers its
/// provider. A service that a built-in provider or another data source
/// (see SetServiceTakenCheck) already uses is refused.
global::Result<AIProviderDescriptor> ApplyProviderDescriptorZip(const std::string& path);
/// Registers every stored descriptor, by ID.
global::Result<std::vector<AIProviderDescriptor>> RestoreProviderDescriptors();
/// The stored model list; empty for none.
global::Result<std::vector<catalog::ModelInfo>> DescriptorModels(const AIProviderDescriptor& d);

/// Tells whether a service name belongs to a data source that is not a
/// provider ("acp", "github_copilot_cli" by default). Thread-safe.
void SetServiceTakenCheck(std::function<bool(const std::string&)> taken);
bool ServiceTaken(const std::string& service);

struct DescriptorState;
/// Installs a fresh state (the default check) for the owner's lifetime.
global::Installed<DescriptorState> InstallDescriptorState();

}  // namespace aiproviders
