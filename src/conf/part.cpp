#include "conf/part.hpp"

#include "conf/rotation.hpp"
#include "enc/enc.hpp"

namespace conf {

server::Part ServerPart() {
  return {.name = "settings",
          .rotate_label = "settings (conf)",
          .rotate = conf::RotateEncryption};
}

}  // namespace conf
