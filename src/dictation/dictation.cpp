#include "dictation/dictation.hpp"

#include <sys/stat.h>

#include <array>

#include "conf/config.hpp"
#include "dictation/keys.hpp"
#include "files/files.hpp"
#include "global/logging.hpp"
#include "dictation/internal/log.hpp"
#include "web/ctx.hpp"
#include "web/routes.hpp"

namespace dictation {
namespace {

constexpr std::array<std::string_view, 5> kFiles = {
    "encoder-model.fp16.onnx", "decoder_joint-model.fp16.onnx", "encoder-model.int8.onnx",
    "decoder_joint-model.int8.onnx", "vocab.txt"};

bool Enabled() { return conf::Instance(conf::kCoreAppID).Get(0, kEnabled); }

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void Status(web::Ctx& c) {
  const bool enabled = Enabled();
  bool fp16 = false, int8 = false;
  if (enabled) {
    const std::string dir = ModelDir();
    fp16 = VariantReady(dir, "encoder-model.fp16.onnx", "decoder_joint-model.fp16.onnx");
    int8 = VariantReady(dir, "encoder-model.int8.onnx", "decoder_joint-model.int8.onnx");
  }
  auto b = [](bool v) { return v ? "true" : "false"; };
  c.SendJSON(std::string(R"({"result":true,"data":{"enabled":)") + b(enabled) + R"(,"fp16Ready":)" + b(fp16) +
             R"(,"int8Ready":)" + b(int8) + "}}");
}

void Model(web::Ctx& c) {
  const std::string_view name = c.Param("file");
  // The name is checked against the fixed list before the disk is touched.
  if (!Enabled() || !IsModelFile(name)) {
    c.StopWithStatus(404);
    return;
  }
  c.RemoveHeader("Content-Encoding");
  if (auto err = c.SendFile(files::JoinPath({ModelDir(), name})); err) {
    Log().Debugf("failed to send a model file: %v", err);
  }
}

constexpr web::Route<> kRoutes[] = {
    {"GET", "/status", &Status},
    {"GET", "/models/{file}", &Model},
};

}  // namespace

std::string ModelDir() { return files::AppDataDir("dictation"); }

bool IsModelFile(std::string_view name) {
  for (auto f : kFiles) {
    if (f == name) return true;
  }
  return false;
}

bool VariantReady(const std::string& dir, std::string_view encoder, std::string_view decoder) {
  return Exists(files::JoinPath({dir, encoder})) && Exists(files::JoinPath({dir, decoder})) &&
         Exists(files::JoinPath({dir, "vocab.txt"}));
}

global::Error RegisterRoutes(web::RouteGroup& api) {
  const std::string dir = ModelDir();
  // A fixed text that names the package itself, so the process logger's.
  if (auto err = files::MkdirAll(dir, 0755)) logging::Warnf("dictation: could not create model directory %s: %v", dir, err);
  auto g = api.Group("/dictation");
  return web::Mount(g, kRoutes);
}

}  // namespace dictation
