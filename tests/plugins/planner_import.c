// An import plugin of the planner for the import tests: the command
// "import_events" answers a fixed list of five elements whatever the
// range asked for: two events, a string (index 2), an event without a
// title (index 3) and an event of another zone. It asks the host for the
// time once per command, so a missing "time_now" fails its load.
#include <string.h>

#include "plugin.h"

PLUGIN_IMPORT("extism:host/user", "time_now") block_t planner_time_now(block_t);

#define META "{\"pluginId\":\"plannerimport\",\"name\":\"Planner Import\",\"appId\":\"brimel_planner\"," \
  "\"category\":\"Import\",\"version\":\"1.0.0\"}"

#define EVENTS                                                                                  \
  "[{\"title\":\"US CPI m/m\",\"startDate\":\"2024-03-12T12:30:00Z\","                          \
  "\"endDate\":\"2024-03-12T12:45:00Z\",\"notes\":\"Consumer prices\",\"timezone\":\"UTC\"},"    \
  "{\"title\":\"Retail Sales\",\"startDate\":\"2024-03-14T12:30:00Z\"},"                        \
  "\"not an event\","                                                                           \
  "{\"startDate\":\"2024-03-15T09:00:00Z\"},"                                                   \
  "{\"title\":\"Core CPI y/y\",\"startDate\":\"2024-03-12T12:31:00.5Z\","                       \
  "\"timezone\":\"America/New_York\",\"tags\":[\"macro\"]}]"

static char in[1 << 12];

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

PLUGIN_EXPORT("handle_command") int32_t handle_command(void) {
  uint64_t n = plugin_input(in, sizeof in - 1);
  in[n] = 0;
  if (strstr(in, "\"name\":\"import_events\"") == NULL) {
    plugin_output_str("{\"result\":false,\"error\":\"unknown command\"}");
    return 0;
  }
  if (planner_time_now(0) == 0) {
    plugin_output_str("{\"result\":false,\"error\":\"no clock\"}");
    return 0;
  }
  plugin_output_str("{\"result\":true,\"data\":" EVENTS "}");
  return 0;
}
