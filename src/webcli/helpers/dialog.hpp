#pragma once
// A dialog the web client opens in place of printing a command's output.
// The client treats an output line that starts with kDialogMarker as such a
// dialog; the JSON of the dialog follows the marker. Submitting the dialog
// sends a new command line: `SubmitCmd`, a blank and the dialog's text in
// double quotes (every double quote in it preceded by a backslash).

#include <string>
#include <string_view>

#include "global/rec.hpp"

namespace webcli::helpers {

/// What starts an output line that asks the client for a dialog.
inline constexpr std::string_view kDialogMarker = "#!dialog:";

struct Dialog {
  std::string Type;
  std::string Title;
  std::string SubmitCmd;

  static void Describe(rec::Record<Dialog>& r);

  /// The marker followed by the dialog's JSON, e.g.
  /// #!dialog:{"type":"sql","title":"Execute SQL Query","submitCmd":"db sql-exec"}
  std::string String() const;
};

}  // namespace webcli::helpers
