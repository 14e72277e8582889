#pragma once
// The core setting of the file picker: the folder it lets users browse.

#include "conf/key.hpp"

namespace fsbrowse {

/// Computed at start (the data directory).
inline constexpr conf::TextKey kFilePickerRoot{"filepicker.root"};

}  // namespace fsbrowse
