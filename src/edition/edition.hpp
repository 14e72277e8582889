#pragma once
// The edition compiled into the program: product names and branding, the apps
// the server registers, a few setting defaults, themes, data-source
// categories, default plugin repositories and the online-services endpoint.
// The record never changes during a run; `Current` hands out a copy.
//
// The program holds two editions, which differ in data only: the
// production edition "zelk5" and "complete", which registers every app the
// program contains. The build chooses which one `Current` returns
// (`-DTERMINAL_EDITION=<id>`, `make run EDITION=<id>`; default "zelk5").

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "global/rec.hpp"

namespace edition {

struct AndroidApp {
  std::string PackageName;
  std::vector<std::string> CertSHA256;
  static void Describe(rec::Record<AndroidApp>& r);
};

struct Branding {
  std::string ProductName;
  std::string CompanyName;
  std::string ContactEmail;
  std::string SenderEmail;
  std::string PrivacyURL;
  std::string ImprintURL;
  std::string SocialURL;
  std::string DDNSDomain;
  std::string LogoText;
  std::string BrandColor;
  std::string LogoURL;
  std::string BootBackground;
  std::string TabTitle;
  std::string ThemeColor;
  std::string BackendName;
  std::string MobileLinkScheme;
  std::string MobileDownloadURL;
  std::string VaultDownloadURL;
  std::string FdroidRepoURL;
  std::string FdroidRepoFingerprint;
  std::vector<AndroidApp> AndroidApps;
  static void Describe(rec::Record<Branding>& r);
};

struct Theme {
  std::string ThemeID;
  std::string Name;
  std::string Description;
  std::string Author;
  std::string Version;
  static void Describe(rec::Record<Theme>& r);
};

struct PluginRepoSeed {
  std::string URL;
  std::string RepoKeyID;
  std::string RepoPubkey;
  static void Describe(rec::Record<PluginRepoSeed>& r);
};

struct Edition {
  std::string ID;
  std::string ProductName;
  edition::Branding Branding;
  std::vector<std::string> DefaultApps;
  std::vector<std::string> DefaultLayer2Apps;
  std::vector<std::string> AvailableApps;
  std::vector<std::string> DevOnlyAppIDs;
  std::string StartRoute;
  std::string DefaultTheme;
  std::vector<Theme> Themes;
  std::vector<std::string> AllowedDatasrcCategories;
  std::string OnlineServicesBaseURL;
  std::string DockerUpdateProductSlug;
  std::string DockerImageRepository;
  std::vector<PluginRepoSeed> DefaultPluginRepos;

  /// True when the app ID is among the registered apps.
  bool HasApp(std::string_view app_id) const;
  /// True when the app is registered only in developer mode.
  bool IsDevOnly(std::string_view app_id) const;
  /// True when no category list is set or it holds `category` (case-sensitive).
  bool IsDatasrcCategoryAllowed(std::string_view category) const;

  static void Describe(rec::Record<Edition>& r);
};

/// The production edition's ID.
inline constexpr std::string_view kProductionID = "zelk5";
/// The ID of the edition that registers every app the program contains.
inline constexpr std::string_view kCompleteID = "complete";

/// A copy of this build's edition.
Edition Current();

/// A copy of the compiled-in edition with that ID, whichever one the build
/// chose; none for an unknown ID.
std::optional<Edition> Compiled(std::string_view id);

/// The edition's default logo as an SVG document.
std::string LogoSVG();

/// The name of one of this edition's environment variables: "KVT_" + name.
std::string Env(std::string_view name);

/// Whether an app that the program contains is registered at start:
/// listed in AvailableApps, and for developer-only apps only while developer
/// mode is on.
bool ShouldRegister(const Edition& e, std::string_view app_id, bool developer_mode);

}  // namespace edition
