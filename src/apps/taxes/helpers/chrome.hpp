#pragma once
// The browser that prints report documents to PDF.

#include <string>

namespace taxes::helpers {

/// The first of "google-chrome-stable", "google-chrome-beta",
/// "google-chrome", "chromium-browser" and "chromium" found as an
/// executable file in a directory of PATH, with its path; empty when none.
std::string FindChromeBinary();

}  // namespace taxes::helpers
