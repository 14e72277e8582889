// The terminal program serves the compiled-in edition and its apps alone.
#include "server/this_program.hpp"

namespace server {

const Program& ThisProgram() {
  static const Program kProgram;
  return kProgram;
}

}  // namespace server
