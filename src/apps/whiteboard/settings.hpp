#pragma once
// The whiteboard's settings (namespace "brimel_whiteboard"). The server
// reads the grid, AI, retention and image-size keys; the web client reads
// and writes the rest.

#include <span>
#include <string_view>
#include <vector>

#include "conf/key.hpp"
#include "conf/setting.hpp"

namespace whiteboard {

inline constexpr conf::BoolKey kKeepAlive{"component.keepAlive", false};
inline constexpr conf::TextKey kDefaultAppearance{"editor.defaultAppearance", "follow"};
inline constexpr conf::BoolKey kGridOnNewBoards{"editor.gridOnNewBoards", false};
inline constexpr conf::TextKey kWheelBehavior{"editor.wheelBehavior", "pan"};
inline constexpr conf::BoolKey kTouchGestureUndo{"editor.touchGestureUndo", true};
inline constexpr conf::BoolKey kAIAllowEdits{"ai.allowEdits", true};
inline constexpr conf::BoolKey kAIConfirmEdits{"ai.confirmEdits", false};
inline constexpr conf::IntKey kTrashRetentionDays{"trash.retentionDays", 30};
inline constexpr conf::IntKey kCheckpointRetentionDays{"checkpoints.retentionDays", 30};
inline constexpr conf::BoolKey kExportEmbedByDefault{"export.embedByDefault", true};
/// Global: one value for every user.
inline constexpr conf::IntKey kImagesMaxUploadMB{"images.maxUploadMB", 10};
inline constexpr conf::KeyValKey kCurrentStyle{"editor.currentStyle"};
inline constexpr conf::TextListKey kRecentColors{"editor.recentColors", std::span<const std::string_view>{}};
inline constexpr conf::IntKey kSidePanelWidth{"editor.sidePanelWidth", 360};
inline constexpr conf::KeyValKey kExportDefaults{"export.defaults"};
inline constexpr conf::TextKey kLibrarySort{"library.sort", "lastOpened"};
inline constexpr conf::TextKey kLibraryScope{"library.scope", "all"};
inline constexpr conf::TextListKey kLibraryTags{"library.tags", std::span<const std::string_view>{}};
inline constexpr conf::TextKey kLibraryView{"library.view", "grid"};
inline constexpr conf::BoolKey kLocalJournalNoticeHidden{"notices.localJournalHidden", false};

/// The twenty definitions in their declaration order.
std::vector<conf::Setting> SettingDefinitions();

}  // namespace whiteboard
