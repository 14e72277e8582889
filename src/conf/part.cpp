#include "conf/part.hpp"

#include "conf/rotation.hpp"
#include "enc/enc.hpp"

namespace conf {

server::Part ServerPart() {
  return {.name = "settings",
          .rotate_label = "settings (conf)",
          .rotate = [](const enc::Rotation& r) { return conf::RotateEncryption(r); }};
}

}  // namespace conf
