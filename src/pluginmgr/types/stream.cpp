#include "pluginmgr/types/stream.hpp"

namespace pluginmgr::types {

void StreamData::Describe(rec::Record<StreamData>& r) {
  r.Name("types.StreamData");
  r.Field("StreamID", &StreamData::StreamID).Json("streamId");
  r.Field("Data", &StreamData::Data).Json("data");
}

}  // namespace pluginmgr::types
