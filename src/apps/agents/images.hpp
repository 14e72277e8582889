#pragma once
// Images attached to a user message: workspace files named by their
// workspace-relative paths become base64 data URLs (at most four of at most
// 4 MiB each, typed by their bytes), read from the server's disk inside
// the browse scope or through the workspace's machine; the check that the
// task's model takes images; the data of a "user/message" event; the
// image list of a draft; and the sentence a user reads for a refusal.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "apps/agents/store.hpp"
#include "clk/clock.hpp"
#include "global/error.hpp"

namespace agents {

inline constexpr int kMaxImagesPerMessage = 4;

/// Reads one file for an attachment: the size the file system reports and
/// the bytes (a local read stops after 4 MiB plus one byte).
using ImageReader = std::function<global::Result<std::pair<std::int64_t, std::string>>(const std::string& path)>;

/// The data URLs of the workspace's files in `paths` (each path once).
global::Result<std::vector<std::string>> ResolveImageAttachments(const context::Context& c, const Store& store,
                                                                 std::uint64_t user, const std::string& workspace,
                                                                 const std::vector<std::string>& paths,
                                                                 const clk::Clock& clock = clk::Default());
/// The same over a reader, with paths cleaned against `base`; the first
/// failing path ends it.
global::Result<std::vector<std::string>> ResolveImagePaths(const std::vector<std::string>& paths,
                                                           const std::string& base, const ImageReader& read);
/// Refuses a model that the catalogue knows as without image input, and a
/// task without an AI connection (`service` empty).
global::Error GateVision(const std::string& service, const std::string& model);
/// Compact JSON {"images"?, "queued", "text"}; "{}" when encoding fails.
std::string UserMessageEventData(const std::string& text, const std::vector<std::string>& images, bool queued);
/// Trimmed entries of 1 to 1024 bytes with an image extension, the first four.
std::vector<std::string> SanitizeDraftImages(const std::vector<std::string>& images);
/// The error's text without a trailing ": invalid".
std::string ValidationMessage(const global::Error& err);

}  // namespace agents
