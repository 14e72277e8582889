#pragma once
// Masking of secrets in texts that are logged or sent to the browser.

#include <string>
#include <string_view>

namespace global {

/// Sent in place of a stored secret; a save that carries it back unchanged
/// keeps the stored value.
inline constexpr std::string_view kSecretMask = "********";

/// True when `s` is exactly the secret mask.
inline bool IsMaskedString(std::string_view s) { return s == kSecretMask; }

/// The connection string with every password replaced by "****": the value
/// of each "password=" pair up to the next white space (the key keeps its
/// case), and the password of a URL's user information
/// ("postgres://user:****@host/db"). Text without a password is unchanged.
std::string MaskDSN(std::string_view dsn);

}  // namespace global
