#include "edition/edition.hpp"

#include <algorithm>

namespace edition {

namespace {

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The build picks one of the editions below (CMake's TERMINAL_EDITION);
// a name that matches none stops the compile rather than the server.
#ifndef TERMINAL_EDITION
#define TERMINAL_EDITION "zelk5"
#endif
constexpr std::string_view kSelected = TERMINAL_EDITION;
static_assert(kSelected == kProductionID || kSelected == kCompleteID,
              "TERMINAL_EDITION names no compiled-in edition (zelk5, complete)");

Edition Production() {
  Edition e;
  e.ID = std::string(kProductionID);
  e.ProductName = "Corvane Desk";
  Branding& b = e.Branding;
  b.ProductName = "Corvane Desk";
  b.CompanyName = "Corvane Systems";
  b.ContactEmail = "contact@corvane.example";
  b.SenderEmail = "no-reply@corvane.example";
  b.PrivacyURL = "";
  b.ImprintURL = "";
  b.SocialURL = "";
  b.DDNSDomain = "corvane.example";
  b.LogoText = "Corvane Desk";
  b.BrandColor = "#DC143C";
  b.LogoURL = "/public/logo.svg";
  b.BootBackground = "linear-gradient(to bottom, #17060A 0%, #08080A 100%)";
  b.TabTitle = "Corvane Desk";
  b.ThemeColor = "#0C0C0E";
  b.BackendName = "Corvane Desk";
  b.MobileLinkScheme = "corvanedesk";
  b.MobileDownloadURL = "https://downloads.corvane.example/mobile/corvane-desk.apk";
  b.VaultDownloadURL = "";
  b.FdroidRepoURL = "https://fdroid.corvane.example/repo";
  b.FdroidRepoFingerprint = "3B7A1F0C9D2E4B6A8C0D1E2F3A4B5C6D7E8F9A0B1C2D3E4F5A6B7C8D9E0F1A2B";
  b.AndroidApps = {AndroidApp{
      .PackageName = "example.corvane.desk",
      .CertSHA256 = {"3B:7A:1F:0C:9D:2E:4B:6A:8C:0D:1E:2F:3A:4B:5C:6D:7E:8F:9A:0B:1C:2D:3E:4F:5A:6B:7C:8D:9E:0F:1A:2B"},
  }};
  e.DefaultApps = {"zelk5_yqv", "brimel_chat", "market_proxy", "brimel_telegram_bot"};
  e.DefaultLayer2Apps = {"market_proxy"};
  e.AvailableApps = {"zelk5_yqv",           "brimel_chat",        "market_proxy",
                     "brimel_telegram_bot", "brimel_plugin_repo", "brimel_welcome"};
  e.DevOnlyAppIDs = {};
  e.StartRoute = "/views/zelk5_yqv";
  e.DefaultTheme = "blackcherry";
  e.Themes = {Theme{.ThemeID = "blackcherry",
                    .Name = "Black Cherry",
                    .Description = "A black theme with cherry red accents.",
                    .Author = "zelk5",
                    .Version = "1.0.0"}};
  e.AllowedDatasrcCategories = {"cex", "dex", "ai"};
  e.OnlineServicesBaseURL = "https://online.corvane.example";
  e.DockerUpdateProductSlug = "terminal";
  e.DockerImageRepository = "corvane/terminal";
  e.DefaultPluginRepos = {PluginRepoSeed{
      .URL = "https://online.corvane.example/pubrest/plugin_repo/v1/corvane/index",
      .RepoKeyID = "ed25519:Q29ydmFuZVJlcG9LZXkx",
      // The repository's Ed25519 public key itself (standard Base64 of its
      // 32 bytes), which the index signature is checked with; the key ID
      // only names it.
      .RepoPubkey = "47AVessvoM1ulfr0Zwb5ynVVuzsxEUgfMK+kbV0Bc50=",
  }};
  return e;
}

// The production record with every app of the program registered, and the
// journal and the taxes app enabled for new users besides its own defaults,
// so that one command serves a build where all of them can be tried.
Edition Complete() {
  Edition e = Production();
  e.ID = std::string(kCompleteID);
  e.ProductName = "Corvane Desk Complete";
  e.Branding.ProductName = e.ProductName;
  e.Branding.TabTitle = e.ProductName;
  e.DefaultApps = {"zelk5_yqv",           "brimel_chat",    "market_proxy",
                   "brimel_telegram_bot", "brimel_journal", "brimel_taxes"};
  // The construction order of the program's apps, then the edition's own.
  e.AvailableApps = {"brimel_agents",
                     "brimel_chat",        "brimel_charts",       "brimel_dashboard",
                     "brimel_datapipes",   "brimel_welcome",      "example_app",         "brimel_journal",
                     "market_proxy",       "brimel_notes",        "brimel_planner",      "brimel_plugin_repo",
                     "brimel_taxes",       "brimel_vault",        "brimel_whiteboard",   "brimel_telegram_bot",
                     "brimel_schedulerui",
                     "zelk5_yqv"};
  return e;
}

}  // namespace

void AndroidApp::Describe(rec::Record<AndroidApp>& r) {
  r.Name("edition.AndroidApp");
  r.Field("PackageName", &AndroidApp::PackageName).Json("packageName");
  r.Field("CertSHA256", &AndroidApp::CertSHA256).Json("certSha256");
}

void Branding::Describe(rec::Record<Branding>& r) {
  r.Name("edition.Branding");
  r.Field("ProductName", &Branding::ProductName).Json("productName");
  r.Field("CompanyName", &Branding::CompanyName).Json("companyName");
  r.Field("ContactEmail", &Branding::ContactEmail).Json("contactEmail");
  r.Field("SenderEmail", &Branding::SenderEmail).Json("senderEmail");
  r.Field("PrivacyURL", &Branding::PrivacyURL).Json("privacyUrl");
  r.Field("ImprintURL", &Branding::ImprintURL).Json("imprintUrl");
  r.Field("SocialURL", &Branding::SocialURL).Json("socialUrl");
  r.Field("DDNSDomain", &Branding::DDNSDomain).Json("ddnsDomain");
  r.Field("LogoText", &Branding::LogoText).Json("logoText");
  r.Field("BrandColor", &Branding::BrandColor).Json("brandColor");
  r.Field("LogoURL", &Branding::LogoURL).Json("logoUrl");
  r.Field("BootBackground", &Branding::BootBackground).Json("bootBackground");
  r.Field("TabTitle", &Branding::TabTitle).Json("tabTitle");
  r.Field("ThemeColor", &Branding::ThemeColor).Json("themeColor");
  r.Field("BackendName", &Branding::BackendName).Json("backendName");
  r.Field("MobileLinkScheme", &Branding::MobileLinkScheme).Json("mobileLinkScheme");
  r.Field("MobileDownloadURL", &Branding::MobileDownloadURL).Json("mobileDownloadUrl");
  r.Field("VaultDownloadURL", &Branding::VaultDownloadURL).Json("vaultDownloadUrl");
  r.Field("FdroidRepoURL", &Branding::FdroidRepoURL).Json("fdroidRepoUrl");
  r.Field("FdroidRepoFingerprint", &Branding::FdroidRepoFingerprint).Json("fdroidRepoFingerprint");
  r.Field("AndroidApps", &Branding::AndroidApps).Json("androidApps");
}

void Theme::Describe(rec::Record<Theme>& r) {
  r.Name("edition.Theme");
  r.Field("ThemeID", &Theme::ThemeID).Json("themeId");
  r.Field("Name", &Theme::Name).Json("name");
  r.Field("Description", &Theme::Description).Json("description");
  r.Field("Author", &Theme::Author).Json("author");
  r.Field("Version", &Theme::Version).Json("version");
}

void PluginRepoSeed::Describe(rec::Record<PluginRepoSeed>& r) {
  r.Name("edition.PluginRepoSeed");
  r.Field("URL", &PluginRepoSeed::URL).Json("url");
  r.Field("RepoKeyID", &PluginRepoSeed::RepoKeyID).Json("repoKeyId");
  r.Field("RepoPubkey", &PluginRepoSeed::RepoPubkey).Json("repoPubkey");
}

void Edition::Describe(rec::Record<Edition>& r) {
  r.Name("edition.Edition");
  r.Field("ID", &Edition::ID).Json("id");
  r.Field("ProductName", &Edition::ProductName).Json("productName");
  r.Field("Branding", &Edition::Branding).Json("branding");
  r.Field("DefaultApps", &Edition::DefaultApps).Json("defaultApps");
  r.Field("DefaultLayer2Apps", &Edition::DefaultLayer2Apps).Json("defaultLayer2Apps").OmitEmpty();
  r.Field("AvailableApps", &Edition::AvailableApps).Json("availableApps");
  r.Field("DevOnlyAppIDs", &Edition::DevOnlyAppIDs).Json("devOnlyAppIDs");
  r.Field("StartRoute", &Edition::StartRoute).Json("startRoute");
  r.Field("DefaultTheme", &Edition::DefaultTheme).Json("defaultTheme");
  r.Field("Themes", &Edition::Themes).Json("themes");
  r.Field("AllowedDatasrcCategories", &Edition::AllowedDatasrcCategories).Json("allowedDatasrcCategories").OmitEmpty();
  r.Field("OnlineServicesBaseURL", &Edition::OnlineServicesBaseURL).Json("onlineServicesBaseUrl").OmitEmpty();
  r.Field("DockerUpdateProductSlug", &Edition::DockerUpdateProductSlug).Json("dockerUpdateProductSlug").OmitEmpty();
  r.Field("DockerImageRepository", &Edition::DockerImageRepository).Json("dockerImageRepository").OmitEmpty();
  r.Field("DefaultPluginRepos", &Edition::DefaultPluginRepos).Json("defaultPluginRepos").OmitEmpty();
}

bool Edition::HasApp(std::string_view app_id) const { return Contains(AvailableApps, app_id); }

bool Edition::IsDevOnly(std::string_view app_id) const { return Contains(DevOnlyAppIDs, app_id); }

bool Edition::IsDatasrcCategoryAllowed(std::string_view category) const {
  return AllowedDatasrcCategories.empty() || Contains(AllowedDatasrcCategories, category);
}

std::optional<Edition> Compiled(std::string_view id) {
  if (id == kProductionID) return Production();
  if (id == kCompleteID) return Complete();
  return std::nullopt;
}

Edition Current() {
  static const Edition kEdition = *Compiled(kSelected);
  return kEdition;
}

std::string LogoSVG() {
  return R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="340" height="140" viewBox="0 0 340 140">
  <defs>
    <filter id="softGlow" x="-30%" y="-30%" width="160%" height="160%">
      <feGaussianBlur in="SourceGraphic" stdDeviation="2.5" result="blur"/>
      <feMerge>
        <feMergeNode in="blur"/>
        <feMergeNode in="SourceGraphic"/>
      </feMerge>
    </filter>
  </defs>
  <text x="170" y="88" text-anchor="middle" dominant-baseline="middle" font-family="Arial, Helvetica, sans-serif" font-size="100" font-weight="900" fill="#ff2d55" letter-spacing="-7" filter="url(#softGlow)">KVT</text>
</svg>
)svg";
}

std::string Env(std::string_view name) { return "KVT_" + std::string(name); }

bool ShouldRegister(const Edition& e, std::string_view app_id, bool developer_mode) {
  if (!e.HasApp(app_id)) return false;
  if (e.IsDevOnly(app_id)) return developer_mode;
  return true;
}

}  // namespace edition
