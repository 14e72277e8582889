#pragma once
// The media-class step of message search: "has:image", "has:video",
// "has:sound" and "has:file" are decided by the types the attachments'
// blobs were stored with, which the message rows do not carry. The page
// reader (RunMessageSearch) reads up to kMediaSearchReadAhead rows for such
// a query, passes them through FilterByMediaClass and then cuts its page,
// so an offset counts rows before this filter.

#include <string>
#include <string_view>
#include <vector>

#include "apps/chat/records.hpp"
#include "apps/chat/search.hpp"
#include "db/db.hpp"
#include "global/error.hpp"

namespace chat {

/// The blob ids of a "media" body: its own "blobId", then each item's
/// (thumbnails left out), in body order; none for a body that is no object.
std::vector<std::string> MediaMessageBlobIDs(std::string_view body);

/// Keeps, in order, the rows that are not "media" and the "media" rows with
/// at least one blob of an asked class: image ("image/"), video ("video/"),
/// sound ("audio/") or file (any other type), in any case. A media row
/// whose blobs have no rows has no class and goes. Nothing changes when the
/// query asks for none of these classes. The blob table is read in batches
/// of bound ids.
global::Error FilterByMediaClass(const db::DB& h, const SearchQuery& q, std::vector<ChatMessage>& rows);

}  // namespace chat
