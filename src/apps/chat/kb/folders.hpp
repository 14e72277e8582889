#pragma once
// Knowledge-base folders: named, ordered folders of one knowledge-base
// channel of a server hosted here, into which articles are filed. Names are
// 1 to 100 characters after trimming and unique within their channel
// without regard to case; a channel holds at most 200 folders.
//
// The cores check the channel, the name rules and the limit, and refuse
// with a sentence for the user; errors are store failures. Creating and
// renaming are serialised in the process so that two requests cannot both
// pass the duplicate and limit checks. What they need of the channels and
// of the caller's rights comes from the chat app as functions.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "apps/chat/kb/records.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"

namespace chat::kb {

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

/// What a caller may do in one channel, or with "" in the server as a
/// whole.
struct Rights {
  bool view = false;    // sees the channel
  bool post = false;    // may post in it
  bool manage = false;  // may manage the server's channels
};
/// The caller's rights in a channel.
using RightsIn = std::function<Rights(std::string_view channel_id)>;

/// The type of a channel of the server ("chat", "kb", "voice"); an error
/// of kind kNotFound when the server has no such channel.
using ChannelTypeOf =
    std::function<global::Result<std::string>(const db::DB& h, std::string_view server_id, std::string_view channel_id)>;

/// The trimmed name; false when it is empty or longer than 100 characters.
bool CleanKbFolderName(std::string_view name, std::string& out);
/// Whether two names are equal ignoring letter case (ASCII, Latin-1,
/// Greek and Cyrillic letters are folded).
bool KbFolderNamesEqual(std::string_view a, std::string_view b);

/// Create and rename read the channel's folders and then write, both under
/// `folder_mu` (the room's folder lock).
global::Result<KbFolderChange> CreateKbFolderCore(std::mutex& folder_mu, const db::DB& h,
                                                  const ChannelTypeOf& channel_type, std::string_view server_id,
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
                                                     const RightsIn& rights);

}  // namespace chat::kb
