// A plugin node of the data pipes for the plugin node tests. The command
// "process" answers by the node's configured "mode": "object" gives
// {"value": 42, "debug": "x"}, "number" gives 3.5, "false" a failure
// without text, "exit" ends with exit code 1, and "echo" answers the
// command's parameters ({"config": ..., "inputs": ...}). "get_node_meta"
// describes the node. Each command asks the host for the time and logs a
// line, so a recipe without "time_now" or "log_record" fails its load.
#include <string.h>

#include "plugin.h"

PLUGIN_IMPORT("extism:host/user", "time_now") block_t pipe_time_now(block_t);
PLUGIN_IMPORT("extism:host/user", "log_record") block_t pipe_log_record(block_t);

#define META "{\"pluginId\":\"pipenode\",\"name\":\"Pipe Node\",\"appId\":\"brimel_datapipes\"," \
  "\"category\":\"Indicator\",\"version\":\"1.0.0\"}"

static char in[1 << 14];
static char out[(1 << 14) + 64];

PLUGIN_EXPORT("meta") int32_t meta(void) {
  plugin_output_str(META);
  return 0;
}

PLUGIN_EXPORT("get_configuration_fields") int32_t get_configuration_fields(void) {
  plugin_output_str("[]");
  return 0;
}

PLUGIN_EXPORT("init") int32_t init(void) { return 0; }
PLUGIN_EXPORT("shutdown") int32_t shutdown(void) { return 0; }

static int has(const char* s) { return strstr(in, s) != NULL; }

PLUGIN_EXPORT("handle_command") int32_t handle_command(void) {
  uint64_t n = plugin_input(in, sizeof in - 1);
  in[n] = 0;
  pipe_time_now(0);
  static const char line[] = "{\"level\":\"info\",\"message\":\"command\"}";
  pipe_log_record(plugin_store(line, sizeof line - 1));
  if (has("\"name\":\"get_node_meta\"")) {
    plugin_output_str("{\"result\":true,\"data\":{\"label\":\"Pipe Node\",\"inputs\":[\"input\"],"
                      "\"outputs\":[\"value\"]}}");
    return 0;
  }
  if (!has("\"name\":\"process\"")) {
    plugin_output_str("{\"result\":false,\"error\":\"unknown command\"}");
    return 0;
  }
  if (has("\"mode\":\"object\"")) {
    plugin_output_str("{\"result\":true,\"data\":{\"value\":42,\"debug\":\"x\"}}");
  } else if (has("\"mode\":\"number\"")) {
    plugin_output_str("{\"result\":true,\"data\":3.5}");
  } else if (has("\"mode\":\"false\"")) {
    plugin_output_str("{\"result\":false}");
  } else if (has("\"mode\":\"exit\"")) {
    return 1;
  } else if (has("\"mode\":\"echo\"")) {
    // The parameters are the last member of the command: {"name":...,"params":{...}}.
    const char* p = strstr(in, "\"params\":");
    if (p == NULL || n < 2) return 2;
    p += 9;
    uint64_t len = (uint64_t)(in + n - 1 - p);  // without the command's closing brace
    memcpy(out, "{\"result\":true,\"data\":", 22);
    memcpy(out + 22, p, len);
    out[22 + len] = '}';
    plugin_output(out, 23 + len);
  } else {
    plugin_output_str("{\"result\":false,\"error\":\"no mode\"}");
  }
  return 0;
}
