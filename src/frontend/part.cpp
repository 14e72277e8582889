#include "frontend/part.hpp"

#include <string>
#include <vector>

#include "conf/rows.hpp"
#include "edition/edition.hpp"
#include "frontend/keys.hpp"

namespace frontend {
namespace {

// Web-font services that the default policy allows, and the chart-widget
// services that earlier default policies allowed in frames.
constexpr const char* kFontStyleOrigin = "https://fonts.googleapis.com";
constexpr const char* kFontFileOrigin = "https://fonts.gstatic.com";
constexpr const char* kChartFrameOrigins = "https://s.tradingview.com https://www.tradingview-widget.com";

std::string CurrentCSP() {
  return std::string("default-src 'self'; connect-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'unsafe-inline'; "
                     "worker-src 'self'; style-src 'self' 'unsafe-inline' ") +
         kFontStyleOrigin + "; font-src 'self' " + kFontFileOrigin +
         "; img-src 'self' data: blob:; media-src 'self' blob:; frame-src 'self' https:;";
}

// The three earlier default policies, oldest last.
std::vector<std::string> LegacyCSPs() {
  std::string style = std::string("style-src 'self' 'unsafe-inline' ") + kFontStyleOrigin + "; font-src 'self' " +
                      kFontFileOrigin + "; img-src 'self' data: blob:;";
  std::string frames = std::string("frame-src 'self' ") + kChartFrameOrigins + ";";
  std::string first = std::string("default-src 'self'; connect-src 'self'; script-src 'self' 'wasm-unsafe-eval' "
                                  "'unsafe-inline'; worker-src 'self'; ") +
                      style + " media-src 'self' blob:; " + frames;
  std::string second = "default-src 'self'; connect-src 'self'; script-src 'self' 'unsafe-inline'; " + style +
                       " media-src 'self' blob:; " + frames;
  std::string third = "default-src 'self'; connect-src 'self'; script-src 'self' 'unsafe-inline'; " + style + frames;
  return {first, second, third};
}

}  // namespace

void DeclareSettings(conf::Rows& rows) {
  // Among the web client's own state, after its panels' and charts'.
  rows.In(conf::Section::kClientState, conf::Rank::kClientStartRoute);
  rows.AddComputed(kStartRoute, rows.Edition().StartRoute, "UH", "Start Route");
  // Between the form token's rows and the token signer's secret, which the
  // access tokens' part declares.
  rows.In(conf::Section::kSecurity, conf::Rank::kSecurityCSP);
  rows.AddComputed(kCSP, CurrentCSP(), "GAR", "Content Security Policy", 4).Description =
      "The Content-Security-Policy header sent with every page.";
  // A policy nobody changed follows the current one.
  for (auto& legacy : LegacyCSPs()) rows.WasDefault(kCSP.name, std::move(legacy));
}

server::Part SettingsPart() { return {.name = "web client settings", .settings = &DeclareSettings}; }

}  // namespace frontend
