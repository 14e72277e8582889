#pragma once
#include <string>
#include <string_view>

namespace db::internal {
/// The connection string with its password replaced by "****": the value of
/// every "password=" pair (any case) up to the next white space, and the
/// password of a URL between the user's ":" and the "@".
std::string MaskPassword(std::string_view dsn);
}  // namespace db::internal
