// Freestanding: hands its input to the host function "extism:host/user"
// "shout" and answers with what the host returned.
#include "plugin.h"

PLUGIN_IMPORT("extism:host/user", "shout") block_t host_shout(block_t);

static char buf[4096];

PLUGIN_EXPORT("handle_command") int32_t handle_command(void) {
  uint64_t n = plugin_input(buf, sizeof buf);
  block_t r = host_shout(plugin_store(buf, n));
  host_output_set(r, host_length(r));
  return 0;
}
