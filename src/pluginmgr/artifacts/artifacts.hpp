#pragma once
// Data artifacts: repository releases that are ZIP archives some app turns
// into data of its own (an agents skill, an AI provider description). Apps
// register an apply hook per category in the server's registry during
// start-up (one per services::Services); the repository install checks the archive with the category's
// validator and the install confirmation runs the hook.
//
//   pluginmgr::RegisterDataArtifact("skill", "brimel_agents",
//       [](const context::Context& c, std::uint64_t uid, const std::string& path) { ... });
//   auto payload = pluginmgr::ValidateDataArtifactZip(path);   // the "skill.json" payload
//
// The registry is guarded by a read-write lock; hooks run outside it.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "context/context.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"
#include "global/slot.hpp"

namespace pluginmgr {

/// (context, user ID, path of the artifact file) -> error.
using DataArtifactApplyFunc = std::function<global::Error(const context::Context&, std::uint64_t, const std::string&)>;
/// The category's own archive check (path) -> error.
using DataArtifactValidateFunc = std::function<global::Error(const std::string&)>;

struct DataArtifactEntry {
  std::string AppID;
  DataArtifactApplyFunc Apply;
  DataArtifactValidateFunc Validate;  // empty: ValidateDataArtifactZip
};

using DataArtifactOption = std::function<void(DataArtifactEntry&)>;
DataArtifactOption WithDataArtifactValidator(DataArtifactValidateFunc validate);

/// Registers (or, for the same app, replaces whole) the hook of a category.
/// Failures: "data artifact category must not be empty", "data artifact
/// appID must not be empty", "data artifact apply hook must not be nil",
/// "data artifact category %q already registered for app %q".
global::Error RegisterDataArtifact(const std::string& category, const std::string& app_id,
                                   DataArtifactApplyFunc apply, std::vector<DataArtifactOption> options = {});

/// The entry of the category when it is registered for `app_id`.
std::optional<DataArtifactEntry> DataArtifactEntryFor(const std::string& category, const std::string& app_id);
bool IsDataArtifactCategory(const std::string& category, const std::string& app_id);
/// Runs the category's hook: "category %q is not a registered data-artifact
/// category for app %q" without one.
global::Error ApplyDataArtifact(const std::string& category, const std::string& app_id, const context::Context& ctx,
                                std::uint64_t user_id, const std::string& path);
/// Empties the registry: no category stays registered for any app.
void ClearDataArtifacts();

struct ArtifactState;
/// Installs an empty registry of categories for the owner's lifetime.
global::Installed<ArtifactState> InstallArtifactState();

/// The content of "skill.json".
struct DataArtifactPayload {
  std::string Name;
  std::string Description;
  std::string Prompt;
  std::vector<std::string> ToolAllowlist;
  std::map<std::string, std::string> SeedFiles;
  std::vector<std::string> UsableAs;
  static void Describe(rec::Record<DataArtifactPayload>& r);
};

inline constexpr const char* kSkillFileName = "skill.json";
inline constexpr std::uint64_t kMaxSkillFileBytes = 8'388'608;
inline constexpr std::size_t kMaxSeedFiles = 20;
inline constexpr std::uint64_t kMaxSeedFileBytes = 262'144;

/// Checks a skill archive (exactly one entry "skill.json" of at most 8 MiB,
/// a name and a prompt, at most 20 clean relative seed paths of at most
/// 256 KiB each) and returns its payload.
global::Result<DataArtifactPayload> ValidateDataArtifactZip(const std::string& path);

/// The seed-path rules: not empty, no backslash, not absolute, clean, no "..".
global::Error CheckSeedPath(const std::string& path);

}  // namespace pluginmgr
