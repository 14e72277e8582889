#include "aiproviders/descriptors.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include <re2/re2.h>

#include "aiproviders/registry/registry.hpp"
#include "aiproviders/usermodels.hpp"
#include "archive/zip.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "global/format.hpp"
#include "global/slot.hpp"

namespace aiproviders {
namespace {

constexpr const char* kServicePattern = "^[a-z][a-z0-9_-]{1,31}$";

}  // namespace

struct DescriptorState {
  std::mutex mu;  // guards taken
  std::function<bool(const std::string&)> taken;
};

namespace {

DescriptorState& CurrentState() { return global::SlotOf<DescriptorState>().Get(); }

bool MatchesService(const std::string& s) {
  static const RE2 re(kServicePattern);
  return RE2::FullMatch(s, re);
}

bool AbsoluteHTTP(const std::string& url) {
  std::size_t sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return false;
  std::string scheme = url.substr(0, sep);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "http" && scheme != "https") return false;
  std::string rest = url.substr(sep + 3);
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string host = authority.starts_with("[") ? authority.substr(0, authority.find(']') + 1)
                                                : authority.substr(0, authority.find(':'));
  if (host.empty() || host == "[]") return false;
  return std::none_of(host.begin(), host.end(), [](unsigned char c) { return std::isspace(c) || c < 0x20; });
}

global::Result<ProviderArtifactPayload> ReadProviderArtifact(const std::string& path) {
  auto names = archive::ListZipEntries(path, 16);
  if (!names.ok()) return global::Errorf("open artifact: %w", names.error());
  if (names->size() != 1 || (*names)[0] != kProviderFileName) {
    return global::Errorf("artifact must contain exactly one entry named %s", kProviderFileName);
  }
  auto reader = archive::ReadFileFromZip(path, kProviderFileName);
  if (!reader.ok()) return global::Errorf("open %s: %w", kProviderFileName, reader.error());
  if ((*reader)->Size() > kMaxProviderFileBytes) {
    return global::Errorf("%s exceeds %d bytes", kProviderFileName, kMaxProviderFileBytes);
  }
  // The declared size is not trusted: count what actually comes out.
  std::string text;
  char buf[16384];
  while (text.size() <= kMaxProviderFileBytes) {
    auto n = (*reader)->Read(std::span<char>(buf, sizeof buf));
    if (!n.ok()) return global::Errorf("read %s: %w", kProviderFileName, n.error());
    if (*n == 0) break;
    text.append(buf, *n);
  }
  if (text.size() > kMaxProviderFileBytes) {
    return global::Errorf("%s exceeds %d bytes", kProviderFileName, kMaxProviderFileBytes);
  }
  ProviderArtifactPayload p;
  if (global::Error err = rec::FromJSON(text, p)) return global::Errorf("decode %s: %w", kProviderFileName, err);
  return p;
}

global::Error ValidatePayload(const ProviderArtifactPayload& p) {
  if (!MatchesService(p.Service)) return global::Errorf("service %q must match %s", p.Service, kServicePattern);
  std::string_view name = p.Name;
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.remove_prefix(1);
  if (name.empty()) return global::Error::New("name must not be empty");
  if (!AbsoluteHTTP(p.BaseURL)) return global::Errorf("baseUrl %q must be an absolute http(s) URL", p.BaseURL);
  if (!p.CatalogID.empty() && !MatchesService(p.CatalogID)) {
    return global::Errorf("catalogId %q must match %s (or be omitted)", p.CatalogID, kServicePattern);
  }
  std::set<std::string> seen;
  for (const auto& m : p.Models.value_or(std::vector<catalog::ModelInfo>{})) {
    if (m.Name.empty()) return global::Error::New("model name must not be empty");
    if (!seen.insert(m.Name).second) return global::Errorf("duplicate model name %q", m.Name);
    for (const auto& l : m.ReasoningLevels) {
      if (!ValidLevelToken(l)) return global::Errorf("model %q: invalid reasoning level %q", m.Name, l);
    }
    if (!m.DefaultReasoningLevel.empty() &&
        std::find(m.ReasoningLevels.begin(), m.ReasoningLevels.end(), m.DefaultReasoningLevel) ==
            m.ReasoningLevels.end()) {
      return global::Errorf("model %q: defaultReasoningLevel %q must be a member of reasoningLevels", m.Name,
                            m.DefaultReasoningLevel);
    }
  }
  return {};
}

void RegisterDescriptor(const AIProviderDescriptor& d) {
  registry::Unregister(d.Service);
  registry::Register(registry::CompatProvider(d.Service, d.CatalogID, d.BaseURL));
}

}  // namespace

void ProviderArtifactPayload::Describe(rec::Record<ProviderArtifactPayload>& r) {
  r.Name("aiproviders.ProviderArtifactPayload");
  r.Field("Service", &ProviderArtifactPayload::Service).Json("service");
  r.Field("Name", &ProviderArtifactPayload::Name).Json("name");
  r.Field("CatalogID", &ProviderArtifactPayload::CatalogID).Json("catalogId");
  r.Field("BaseURL", &ProviderArtifactPayload::BaseURL).Json("baseUrl");
  r.Field("Models", &ProviderArtifactPayload::Models).Json("models");
}

void AIProviderDescriptor::Describe(rec::Record<AIProviderDescriptor>& r) {
  r.Name("aiproviders.AIProviderDescriptor").Table("ai_provider_descriptors");
  r.Field("ID", &AIProviderDescriptor::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("Service", &AIProviderDescriptor::Service).Json("service").UniqueIndex("idx_ai_provider_descriptors_service").Size(64);
  r.Field("Name", &AIProviderDescriptor::Name).Json("name").Size(128);
  r.Field("CatalogID", &AIProviderDescriptor::CatalogID).Json("catalogId").Column("catalog_id").Size(64);
  r.Field("BaseURL", &AIProviderDescriptor::BaseURL).Json("baseUrl").Column("base_url").Size(512);
  r.Field("ModelsJSON", &AIProviderDescriptor::ModelsJSON).Json("modelsJson").Column("models_json");
}

global::Error EnsureDescriptorsTable() {
  if (global::Error err = db::Migrate(db::MainDB(), rec::Info<AIProviderDescriptor>())) {
    return global::Errorf("AutoMigrate failed for %s: %v", "ai_provider_descriptors", err);
  }
  return {};
}

global::Error ValidateProviderArtifactZip(const std::string& path) {
  auto p = ReadProviderArtifact(path);
  if (!p.ok()) return p.error();
  return ValidatePayload(*p);
}

global::Result<AIProviderDescriptor> ApplyProviderDescriptorZip(const std::string& path) {
  auto p = ReadProviderArtifact(path);
  if (!p.ok()) return p.error();
  if (global::Error err = ValidatePayload(*p)) return err;
  db::DB h = db::MainDB();
  auto old = h.First<AIProviderDescriptor>("service = ?", {p->Service});
  if (!old.ok() && (registry::Lookup(p->Service) || ServiceTaken(p->Service))) {
    return global::Errorf("service %q conflicts with a built-in provider", p->Service);
  }
  std::string models = p->Models ? rec::ToJSON(*p->Models) : "null";
  AIProviderDescriptor d{.Service = p->Service, .Name = p->Name, .CatalogID = p->CatalogID, .BaseURL = p->BaseURL,
                         .ModelsJSON = models};
  // The replacement is one transaction: a failed insert keeps the old row.
  global::Error err = h.Transaction([&](const db::DB& tx) -> global::Error {
    if (old.ok()) {
      if (auto n = tx.Delete(*old); !n.ok()) return global::Errorf("delete previous descriptor: %w", n.error());
    }
    if (global::Error e = tx.Insert(d)) return global::Errorf("persist descriptor: %w", e);
    return {};
  });
  if (err) return err;
  RegisterDescriptor(d);
  return d;
}

global::Result<std::vector<AIProviderDescriptor>> RestoreProviderDescriptors() {
  auto rows = db::MainDB().Find<AIProviderDescriptor>("", {}, {.order = "id ASC"});
  if (!rows.ok()) return global::Errorf("load provider descriptors: %w", rows.error());
  for (const auto& d : *rows) RegisterDescriptor(d);
  return rows;
}

global::Result<std::vector<catalog::ModelInfo>> DescriptorModels(const AIProviderDescriptor& d) {
  std::vector<catalog::ModelInfo> out;
  if (d.ModelsJSON.empty() || d.ModelsJSON == "null") return out;
  if (global::Error err = rec::FromJSON(d.ModelsJSON, out)) return global::Errorf("decode models: %w", err);
  return out;
}

global::Installed<DescriptorState> InstallDescriptorState() { return global::Install<DescriptorState>(); }

void SetServiceTakenCheck(std::function<bool(const std::string&)> taken) {
  DescriptorState& s = CurrentState();
  std::lock_guard lock(s.mu);
  s.taken = std::move(taken);
}

bool ServiceTaken(const std::string& service) {
  DescriptorState& s = CurrentState();
  std::lock_guard lock(s.mu);
  if (s.taken) return s.taken(service);
  return service == "acp" || service == "github_copilot_cli";
}

}  // namespace aiproviders
