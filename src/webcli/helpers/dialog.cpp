#include "webcli/helpers/dialog.hpp"

namespace webcli::helpers {

void Dialog::Describe(rec::Record<Dialog>& r) {
  r.Name("helpers.Dialog");
  r.Field("Type", &Dialog::Type).Json("type");
  r.Field("Title", &Dialog::Title).Json("title");
  r.Field("SubmitCmd", &Dialog::SubmitCmd).Json("submitCmd");
}

std::string Dialog::String() const { return std::string(kDialogMarker) + rec::ToJSON(*this); }

}  // namespace webcli::helpers
