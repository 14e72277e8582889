// Freestanding: echoes its input; the export the benchmark measures.
#include "plugin.h"

static char buf[1 << 16];

PLUGIN_EXPORT("echo") int32_t echo(void) {
  uint64_t n = plugin_input(buf, sizeof buf);
  plugin_output(buf, n);
  return 0;
}

// Answers every command with its own command text as data.
PLUGIN_EXPORT("handle_command") int32_t handle_command(void) {
  static const char head[] = "{\"result\":true,\"data\":";
  static const char tail[] = "}";
  uint64_t h = sizeof head - 1;
  uint64_t n = plugin_input(buf + h, sizeof buf - h - 1);
  for (uint64_t i = 0; i < h; i++) buf[i] = head[i];
  buf[h + n] = tail[0];
  plugin_output(buf, h + n + 1);
  return 0;
}
