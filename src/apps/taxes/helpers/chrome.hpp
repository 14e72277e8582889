#pragma once
// The browser that prints report documents to PDF.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "global/error.hpp"

namespace devtools {
class Browser;
}

namespace taxes::helpers {

/// How long one document may take to print.
inline constexpr std::chrono::seconds kPrintDocumentDeadline{30};

/// Starts the browser at `path` headless over its DevTools pipe, with a
/// private profile removed on close.
global::Result<std::unique_ptr<devtools::Browser>> StartBrowser(const std::string& path);

/// Prints `html` to a PDF file in a fresh page of `browser`: the HTML is
/// set as the content of a blank page (no file origin), every request the
/// page makes (images, styles, frames, scripts' fetches) is refused, and
/// the printing ends by `deadline`. The PDF's bytes.
global::Result<std::string> ConvertHTMLToPDF(devtools::Browser& browser, std::string_view html,
                                             std::chrono::steady_clock::time_point deadline);

/// The first of "google-chrome-stable", "google-chrome-beta",
/// "google-chrome", "chromium-browser" and "chromium" found as an
/// executable file in a directory of PATH, with its path; empty when none.
std::string FindChromeBinary();

}  // namespace taxes::helpers
