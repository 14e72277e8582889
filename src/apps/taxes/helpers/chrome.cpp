#include "apps/taxes/helpers/chrome.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "devtools/browser.hpp"
#include "devtools/page.hpp"

namespace taxes::helpers {

std::string FindChromeBinary() {
  const char* env = std::getenv("PATH");
  const std::string_view path = env != nullptr ? env : "";
  for (const char* name : {"google-chrome-stable", "google-chrome-beta", "google-chrome", "chromium-browser",
                           "chromium"}) {
    for (std::size_t at = 0; at <= path.size();) {
      const std::size_t colon = std::min(path.find(':', at), path.size());
      std::string dir(path.substr(at, colon - at));
      at = colon + 1;
      if (dir.empty()) continue;  // an empty entry would mean the working directory
      const std::string file = dir + "/" + name;
      struct stat st{};
      if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0) return file;
    }
  }
  return {};
}

global::Result<std::unique_ptr<devtools::Browser>> StartBrowser(const std::string& path) {
  return devtools::Browser::Launch({.program = path});
}

global::Result<std::string> ConvertHTMLToPDF(devtools::Browser& browser, std::string_view html,
                                             std::chrono::steady_clock::time_point deadline) {
  auto page = devtools::Page::Open(
      browser,
      {.check_request = [](std::string_view) { return global::Error::New("report documents load nothing"); },
       .every_request = true},
      deadline);
  if (!page.ok()) return page.error();
  if (auto err = (*page)->SetContent(html, deadline)) return err;
  return (*page)->PrintToPDF(deadline);
}

}  // namespace taxes::helpers
