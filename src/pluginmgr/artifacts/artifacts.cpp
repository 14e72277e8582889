#include "pluginmgr/artifacts/artifacts.hpp"

#include <mutex>
#include <shared_mutex>

#include "archive/zip.hpp"
#include "files/files.hpp"
#include "global/format.hpp"

namespace pluginmgr {

void DataArtifactPayload::Describe(rec::Record<DataArtifactPayload>& r) {
  r.Name("pluginmgr.DataArtifactPayload");
  r.Field("Name", &DataArtifactPayload::Name).Json("name");
  r.Field("Description", &DataArtifactPayload::Description).Json("description");
  r.Field("Prompt", &DataArtifactPayload::Prompt).Json("prompt");
  r.Field("ToolAllowlist", &DataArtifactPayload::ToolAllowlist).Json("toolAllowlist");
  r.Field("SeedFiles", &DataArtifactPayload::SeedFiles).Json("seedFiles");
  r.Field("UsableAs", &DataArtifactPayload::UsableAs).Json("usableAs");
}

struct ArtifactState {
  std::shared_mutex mu;
  std::map<std::string, DataArtifactEntry> entries;
};

global::Installed<ArtifactState> InstallArtifactState() { return global::Install<ArtifactState>(); }

namespace {

ArtifactState& Reg() { return global::SlotOf<ArtifactState>().Get(); }

std::string Trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

std::string EntryList(const std::vector<std::string>& names) {
  std::string s = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) s += ' ';
    s += names[i];
  }
  return s + "]";
}

}  // namespace

DataArtifactOption WithDataArtifactValidator(DataArtifactValidateFunc validate) {
  return [validate = std::move(validate)](DataArtifactEntry& e) { e.Validate = validate; };
}

global::Error RegisterDataArtifact(const std::string& category, const std::string& app_id,
                                   DataArtifactApplyFunc apply, std::vector<DataArtifactOption> options) {
  if (Trim(category).empty()) return global::Error::New("data artifact category must not be empty");
  if (Trim(app_id).empty()) return global::Error::New("data artifact appID must not be empty");
  if (!apply) return global::Error::New("data artifact apply hook must not be nil");
  auto& reg = Reg();
  std::unique_lock lock(reg.mu);
  auto it = reg.entries.find(category);
  if (it != reg.entries.end() && it->second.AppID != app_id) {
    return global::Errorf("data artifact category %q already registered for app %q", category, it->second.AppID);
  }
  DataArtifactEntry entry{.AppID = app_id, .Apply = std::move(apply)};
  for (auto& opt : options) {
    if (opt) opt(entry);
  }
  reg.entries[category] = std::move(entry);
  return {};
}

std::optional<DataArtifactEntry> DataArtifactEntryFor(const std::string& category, const std::string& app_id) {
  auto& reg = Reg();
  std::shared_lock lock(reg.mu);
  auto it = reg.entries.find(category);
  if (it == reg.entries.end() || it->second.AppID != app_id) return std::nullopt;
  return it->second;
}

bool IsDataArtifactCategory(const std::string& category, const std::string& app_id) {
  return DataArtifactEntryFor(category, app_id).has_value();
}

global::Error ApplyDataArtifact(const std::string& category, const std::string& app_id, const context::Context& ctx,
                                std::uint64_t user_id, const std::string& path) {
  auto entry = DataArtifactEntryFor(category, app_id);
  if (!entry) {
    return global::Errorf("category %q is not a registered data-artifact category for app %q", category, app_id);
  }
  return entry->Apply(ctx, user_id, path);
}

void ClearDataArtifacts() {
  auto& reg = Reg();
  std::unique_lock lock(reg.mu);
  reg.entries.clear();
}

global::Error CheckSeedPath(const std::string& path) {
  if (Trim(path).empty()) return global::Error::New("seed file: empty path");
  if (path.find('\\') != std::string::npos) return global::Errorf("seed file %q: backslashes are not allowed", path);
  if (path[0] == '/') return global::Errorf("seed file %q: absolute paths are not allowed", path);
  if (files::CleanPath(path) != path) return global::Errorf("seed file %q: path must be a clean relative path", path);
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (path.compare(i, j - i, "..") == 0 && j - i == 2) {
      return global::Errorf("seed file %q: path traversal is not allowed", path);
    }
    i = j + 1;
  }
  return {};
}

global::Result<DataArtifactPayload> ValidateDataArtifactZip(const std::string& path) {
  auto names = archive::ListZipEntries(path);
  if (!names.ok()) return global::Errorf("not a readable data artifact zip: %w", names.error());
  if (names->size() != 1 || (*names)[0] != kSkillFileName) {
    return global::Errorf("data artifact must contain exactly one entry named %s (found %s)", kSkillFileName,
                          EntryList(*names));
  }
  if ((*names)[0].ends_with('/')) return global::Errorf("data artifact entry %s must be a file", kSkillFileName);
  auto reader = archive::ReadFileFromZip(path, kSkillFileName);
  if (!reader.ok()) return global::Errorf("open %s: %w", kSkillFileName, reader.error());
  // Read one byte beyond the limit, whatever size the entry claims.
  std::string bytes;
  char buf[1 << 14];
  while (bytes.size() <= kMaxSkillFileBytes) {
    const std::size_t want = std::min<std::size_t>(sizeof buf, kMaxSkillFileBytes + 1 - bytes.size());
    auto n = (*reader)->Read(std::span<char>(buf, want));
    if (!n.ok()) return global::Errorf("read %s: %w", kSkillFileName, n.error());
    if (*n == 0) break;
    bytes.append(buf, *n);
  }
  if (bytes.size() > kMaxSkillFileBytes) {
    return global::Errorf("%s exceeds %d bytes", kSkillFileName, kMaxSkillFileBytes);
  }
  DataArtifactPayload payload;
  if (auto err = rec::FromJSON(bytes, payload); err) return global::Errorf("decode %s: %w", kSkillFileName, err);
  if (Trim(payload.Name).empty()) return global::Error::New("skill payload: name is required");
  if (Trim(payload.Prompt).empty()) return global::Errorf("skill payload %q: prompt is required", payload.Name);
  if (payload.SeedFiles.size() > kMaxSeedFiles) {
    return global::Errorf("skill payload: %d seed files exceeds the limit of %d", payload.SeedFiles.size(),
                          kMaxSeedFiles);
  }
  for (const auto& [seed, content] : payload.SeedFiles) {
    if (auto err = CheckSeedPath(seed); err) return err;
    if (content.size() > kMaxSeedFileBytes) {
      return global::Errorf("seed file %q: %d bytes exceeds the limit of %d", seed, content.size(), kMaxSeedFileBytes);
    }
  }
  return payload;
}

}  // namespace pluginmgr
