#pragma once
// What a member hears of a channel key rotation.

#include <string>

namespace chat {

/// One "key_rotated" frame for one member, written once the rotation that
/// made it has committed.
struct KeyRotationNotice {
  std::string pubkey;
  std::string frame;
};

}  // namespace chat
