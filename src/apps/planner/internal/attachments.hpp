#pragma once
// Attachment files of events and biases: their stored names, writing the
// uploaded parts beneath the user's directory, removing them, and the
// name rule of the serving route.

#include <string>
#include <string_view>
#include <vector>

#include "apps/planner/types/records.hpp"
#include "global/error.hpp"
#include "global/time.hpp"
#include "web/ctx.hpp"

namespace planner::internal {

/// A sent file whose stored name would hold a character outside the safe
/// set (through its extension): the save is refused, nothing is written.
extern const global::Error kErrUnsafeAttachmentName;
/// A requested name that breaks the safe-file-name rule.
extern const global::Error kErrUnsafeFileName;

/// The extension of a sent name, dot included: from the last "." that comes
/// after the last "/", else "".
std::string SentExtension(std::string_view sent);
/// 16 random characters of [a-z0-9] and the sent name's extension.
global::Result<std::string> NewInternalName(std::string_view sent);
/// Whether the name holds only a-z, A-Z, 0-9, "_", "-" and "." and is no
/// "." or "..".
bool IsSafeName(std::string_view name);
/// The safe-file-name rule: the last path element of `name`, which must be
/// a safe name; kErrUnsafeFileName otherwise.
global::Result<std::string> SafeFileName(std::string_view name);

/// Writes each file part as a new file beneath `dir` (created 0755 first)
/// under a new stored name and gives their records (sent name, size,
/// stored name, the part's type, `now`). Every name is checked before the
/// first file is written; a failed write removes what this call wrote.
global::Result<std::vector<types::Attachment>> StoreUploads(const std::string& dir,
                                                            const std::vector<web::FormFile>& parts,
                                                            const global::Time& now);
/// Removes the named files beneath `dir`; a failure is logged with
/// `sentence` and sent to the app log. Names that are not safe are skipped.
void RemoveFiles(const std::string& dir, const std::vector<types::Attachment>& files, std::string_view sentence);

/// Serves a file of the user's directory: 500 when the directory cannot be
/// resolved, 404 for a name the rule refuses or a missing file, 403 for one
/// that cannot be read. Images that the bytes show to be PNG, JPEG, GIF or
/// WebP are shown inline; everything else downloads, and nothing is
/// sniffed by the browser or runs as a page of the server's origin.
void ServeAttachment(web::Ctx& c, const std::string& dir, std::string_view requested);

}  // namespace planner::internal
