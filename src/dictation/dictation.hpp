#pragma once
// The speech model files of in-browser dictation: the administrator places
// them in <appdata>/dictation; the server tells the client whether dictation
// is on and which variant is complete, and serves the files as stored
// (uncompressed, with byte ranges).

#include <string>
#include <string_view>

#include "web/app.hpp"

namespace dictation {

/// The route prefix of the model files; response compression skips it.
inline constexpr std::string_view kModelPathPrefix = "/api/dictation/models/";

/// <appdata>/dictation.
std::string ModelDir();

/// Whether `name` is one of the five servable file names.
bool IsModelFile(std::string_view name);

/// True when `encoder`, `decoder` and vocab.txt all exist in `dir`.
bool VariantReady(const std::string& dir, std::string_view encoder, std::string_view decoder);

/// Creates the model directory and registers GET "/dictation/status" and
/// "/dictation/models/{file}" on `api` (the signed-in group at /api).
global::Error RegisterRoutes(web::RouteGroup& api);

}  // namespace dictation
