#pragma once
// Knowledge-base folders: named, ordered folders of one knowledge-base
// channel of a server hosted here, into which articles are filed. Names are
// 1 to 100 characters after trimming and unique within their channel
// without regard to case; a channel holds at most 200 folders.
//
// The cores check the channel, the name rules and the limit, and refuse
// with a sentence for the user; errors are store failures. Creating and
// renaming are serialised in the process so that two requests cannot both
// pass the duplicate and limit checks.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "apps/chat/records.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"

namespace chat {

inline constexpr int kKbFolderNameMax = 100;
inline constexpr std::size_t kKbFoldersPerChannel = 200;

/// A folder after a change, or the sentence that refused the change.
struct KbFolderChange {
  ChatKbFolder folder;
  std::string refusal;
};

struct KbFolderSummary {
  std::string ID, Name, LegacyName;
  int Position = 0;
  static void Describe(rec::Record<KbFolderSummary>& r);
};
KbFolderSummary SummaryOf(const ChatKbFolder& f);

struct KbFoldersResponse {
  std::map<std::string, std::vector<KbFolderSummary>> Channels;
  static void Describe(rec::Record<KbFoldersResponse>& r);
};

/// The caller's permission bits in a channel.
using KbFolderBits = std::function<std::int64_t(std::string_view channel_id)>;

/// The trimmed name; false when it is empty or longer than 100 characters.
bool CleanKbFolderName(std::string_view name, std::string& out);
/// Whether two names are equal ignoring letter case (ASCII, Latin-1,
/// Greek and Cyrillic letters are folded).
bool KbFolderNamesEqual(std::string_view a, std::string_view b);

/// Create and rename read the channel's folders and then write, both under
/// `folder_mu` (the app's folder lock).
global::Result<KbFolderChange> CreateKbFolderCore(std::mutex& folder_mu, const db::DB& h, std::string_view server_id,
                                                  std::string_view channel_id, std::string_view name);
global::Result<KbFolderChange> RenameKbFolderCore(std::mutex& folder_mu, const db::DB& h, std::string_view server_id,
                                                  std::string_view folder_id, std::string_view name);
/// Delete and reorder give the refusal's sentence, empty on success.
global::Result<std::string> DeleteKbFolderCore(const db::DB& h, std::string_view server_id,
                                               std::string_view folder_id);
/// The named folders first in the given order (repeats skipped), then the
/// channel's others in their order; positions 0, 1, 2, ... in one
/// transaction. An ID that is no folder of the channel refuses the whole
/// list.
global::Result<std::string> ReorderKbFoldersCore(const db::DB& h, std::string_view server_id,
                                                 std::string_view channel_id,
                                                 const std::vector<std::string>& ordered_ids);
/// The server's folders under their channels, those the caller may view.
global::Result<KbFoldersResponse> FoldersForChannels(const db::DB& h, std::string_view server_id,
                                                     const KbFolderBits& bits);

}  // namespace chat
