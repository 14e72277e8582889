// A WASI reactor plugin with one behaviour per command name, for the call
// path's tests: success, failures with and without exit codes, traps,
// endless loops, proc_exit, standard output, files and directories beneath
// a preopen,
// memory growth, configuration and variables.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "plugin.h"

static int ctor_runs;
char* volatile grown;  // keeps the allocations of "grow" alive
static int calls;
static char init_data[256];
static char in[1 << 16];
static char out[1 << 16];

__attribute__((constructor)) static void count_ctor(void) { ctor_runs++; }

static int is(const char* input, const char* name) {
  char key[96];
  snprintf(key, sizeof key, "\"name\":\"%s\"", name);
  return strstr(input, key) != NULL;
}

static void respond(const char* s) { plugin_output_str(s); }

PLUGIN_EXPORT("init") int32_t init(void) {
  uint64_t n = plugin_input(init_data, sizeof init_data - 1);
  init_data[n] = 0;
  return 0;
}

PLUGIN_EXPORT("meta") int32_t meta(void) {
  respond("{\"pluginId\":\"behave\",\"name\":\"Behave\",\"appId\":\"datasrc\",\"category\":\"exchange\","
          "\"version\":\"1.2.3\",\"features\":[\"ohlcv\",\"orders\"]}");
  return 0;
}

PLUGIN_EXPORT("get_configuration_fields") int32_t get_configuration_fields(void) {
  respond("[{\"name\":\"apiKey\",\"label\":\"API key\",\"type\":\"text\",\"required\":true,\"encrypt\":true,"
          "\"mask\":true}]");
  return 0;
}

PLUGIN_EXPORT("get_rate_limits") int32_t get_rate_limits(void) {
  char buf[512];
  block_t key = plugin_store("rate_limits", 11);
  block_t v = host_config_get(key);
  if (v == 0) {
    respond("[{\"command\":\"*\",\"scope\":[\"ip\"],\"rps\":5,\"burst\":5,\"cost\":1,\"group\":\"\"}]");
    return 0;
  }
  uint64_t n = plugin_load(v, buf, sizeof buf - 1);
  buf[n] = 0;
  if (strcmp(buf, "exit") == 0) return 4;
  plugin_output(buf, n);
  return 0;
}

PLUGIN_EXPORT("handle_command") int32_t handle_command(void) {
  uint64_t n = plugin_input(in, sizeof in - 1);
  in[n] = 0;
  calls++;
  if (is(in, "ok")) {
    snprintf(out, sizeof out, "{\"result\":true,\"data\":{\"calls\":%d}}", calls);
    respond(out);
    return 0;
  }
  if (is(in, "cached")) {
    snprintf(out, sizeof out, "{\"result\":true,\"data\":{\"calls\":%d},\"cacheForSeconds\":30}", calls);
    respond(out);
    return 0;
  }
  if (is(in, "cachedError")) {
    respond("{\"result\":true,\"error\":\"partial\",\"cacheForSeconds\":30}");
    return 0;
  }
  if (is(in, "stream")) {
    respond("{\"result\":true,\"responseType\":\"StreamMarker\",\"data\":{\"_stream\":true,\"streamID\":\"s1\","
            "\"websocketUrl\":\"ws://127.0.0.1:1/\"},\"cacheForSeconds\":30}");
    return 0;
  }
  if (is(in, "echo")) {
    snprintf(out, sizeof out, "{\"result\":true,\"data\":%s}", in);
    respond(out);
    return 0;
  }
  if (is(in, "init")) {
    snprintf(out, sizeof out, "{\"result\":true,\"data\":{\"init\":\"%s\",\"ctors\":%d}}", init_data[0] ? "set" : "",
             ctor_runs);
    respond(out);
    return 0;
  }
  if (is(in, "fail3")) {
    respond("{\"result\":false,\"error\":\"bad symbol \",\"data\":{\"x\":1}}");
    return 3;
  }
  if (is(in, "blank3")) {
    respond("{\"result\":false,\"error\":\"  \\t \"}");
    return 3;
  }
  if (is(in, "garbage2")) {
    respond("not json");
    return 2;
  }
  if (is(in, "garbage0")) {
    respond("not json");
    return 0;
  }
  if (is(in, "falseok")) {
    respond("{\"result\":false,\"error\":\"no such market\"}");
    return 0;
  }
  if (is(in, "errorset")) {
    plugin_error_str("exchange refused the key");
    return 1;
  }
  if (is(in, "errorset0")) {
    respond("{\"result\":true}");
    plugin_error_str("recorded but returned 0");
    return 0;
  }
  if (is(in, "trap")) __builtin_trap();
  if (is(in, "loop")) {
    volatile uint64_t i = 0;
    for (;;) i++;
  }
  if (is(in, "exit7")) exit(7);
  if (is(in, "exit0")) {
    respond("{\"result\":true,\"data\":\"before exit\"}");
    exit(0);
  }
  if (is(in, "print")) {
    printf("to stdout %d\n", 42);
    fflush(stdout);
    fprintf(stderr, "to stderr\n");
    respond("{\"result\":true}");
    return 0;
  }
  if (is(in, "http")) {
    const char* req = "{\"url\":\"https://example.com/\",\"method\":\"GET\"}";
    block_t r = host_http_request(plugin_store(req, plugin_strlen(req)), 0);
    snprintf(out, sizeof out, "{\"result\":true,\"data\":{\"block\":%d}}", r != 0);
    respond(out);
    return 0;
  }
  if (is(in, "config")) {
    char v[128] = {0};
    block_t b = host_config_get(plugin_store("greeting", 8));
    if (b != 0) plugin_load(b, v, sizeof v - 1);
    snprintf(out, sizeof out, "{\"result\":true,\"data\":{\"greeting\":\"%s\",\"found\":%s}}", v, b ? "true" : "false");
    respond(out);
    return 0;
  }
  if (is(in, "var")) {
    block_t k = plugin_store("count", 5);
    block_t b = host_var_get(k);
    uint64_t count = b ? host_load_u64(b) : 0;
    count++;
    block_t nb = host_alloc(8);
    host_store_u64(nb, count);
    host_var_set(k, nb);
    snprintf(out, sizeof out, "{\"result\":true,\"data\":{\"count\":%d}}", (int)count);
    respond(out);
    return 0;
  }
  if (is(in, "files")) {
    FILE* f = fopen("/data/note.txt", "w");
    if (!f) {
      snprintf(out, sizeof out, "{\"result\":false,\"error\":\"open for write: %s\"}", strerror(errno));
      respond(out);
      return 0;
    }
    fputs("written by the plugin", f);
    fclose(f);
    char buf[64] = {0};
    f = fopen("/data/host.txt", "r");
    if (f) {
      fgets(buf, sizeof buf, f);
      fclose(f);
    }
    FILE* esc = fopen("/data/../../../etc/hostname", "r");
    FILE* link = fopen("/data/link/hostname", "r");
    // The mount itself opened as a directory, as a directory walk starts.
    struct stat st;
    const int dir_fd = open("/data/", O_RDONLY | O_DIRECTORY);
    const int is_dir = dir_fd >= 0 && fstat(dir_fd, &st) == 0 && S_ISDIR(st.st_mode);
    snprintf(out, sizeof out,
             "{\"result\":true,\"data\":{\"read\":\"%s\",\"escape\":%s,\"link\":%s,\"dir\":%s}}", buf,
             esc ? "true" : "false", link ? "true" : "false", is_dir ? "true" : "false");
    if (esc) fclose(esc);
    if (link) fclose(link);
    if (dir_fd >= 0) close(dir_fd);
    respond(out);
    return 0;
  }
  if (is(in, "dirs")) {
    // Each step's errno (0 for success): a directory made, refused while a
    // file is in it, emptied and removed; then the same calls aimed out of
    // the mount through a link and through "..".
    int r[8];
#define STEP(i, call) r[i] = (call) == 0 ? 0 : errno
    STEP(0, mkdir("/data/sub", 0755));
    FILE* f = fopen("/data/sub/f.txt", "w");
    if (f) {
      fputs("x", f);
      fclose(f);
    }
    STEP(1, rmdir("/data/sub"));
    STEP(2, unlink("/data/sub/f.txt"));
    STEP(3, rmdir("/data/sub"));
    STEP(4, mkdir("/data/link/made", 0755));
    STEP(5, unlink("/data/link/hostname"));
    STEP(6, mkdir("/data/../escaped", 0755));
    STEP(7, rmdir("/data/link"));
#undef STEP
    snprintf(out, sizeof out,
             "{\"result\":true,\"data\":{\"mkdir\":%s,\"rmdirFull\":%s,\"unlink\":%s,\"rmdir\":%s,"
             "\"mkdirThroughLink\":%s,\"unlinkThroughLink\":%s,\"mkdirAbove\":%s,\"rmdirLink\":%s}}",
             r[0] ? "false" : "true", r[1] ? "false" : "true", r[2] ? "false" : "true", r[3] ? "false" : "true",
             r[4] ? "false" : "true", r[5] ? "false" : "true", r[6] ? "false" : "true", r[7] ? "false" : "true");
    respond(out);
    return 0;
  }
  if (is(in, "grow")) {
    // Grows memory in 1 MiB steps until the cap refuses.
    int mib = 0;
    for (; mib < 4096; mib++) {
      char* p = malloc(1 << 20);
      if (p == NULL) break;
      p[(1 << 20) - 1] = 1;
      grown = p;
    }
    snprintf(out, sizeof out, "{\"result\":true,\"data\":{\"mib\":%d}}", mib);
    respond(out);
    return 0;
  }
  if (is(in, "bigalloc")) {
    // Asks the host for a block larger than it keeps.
    block_t b = host_alloc((uint64_t)1 << 40);
    snprintf(out, sizeof out, "{\"result\":true,\"data\":{\"zero\":%s}}", b == 0 ? "true" : "false");
    respond(out);
    return 0;
  }
  if (is(in, "badoffset")) {
    // Reads far outside any block.
    host_load_u64(((uint64_t)1 << 40) + 3);
    respond("{\"result\":true}");
    return 0;
  }
  if (is(in, "badoutput")) {
    block_t b = plugin_store("abc", 3);
    host_output_set(b, 4096);
    return 0;
  }
  if (is(in, "clock")) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    unsigned char r[16];
    getentropy(r, sizeof r);
    int nonzero = 0;
    for (int i = 0; i < 16; i++) nonzero |= r[i];
    snprintf(out, sizeof out, "{\"result\":true,\"data\":{\"year2020\":%s,\"random\":%s}}",
             ts.tv_sec > 1577836800 ? "true" : "false", nonzero ? "true" : "false");
    respond(out);
    return 0;
  }
  snprintf(out, sizeof out, "{\"result\":false,\"error\":\"unknown command\"}");
  respond(out);
  return 1;
}

PLUGIN_EXPORT("shutdown") int32_t shutdown(void) { return 0; }
