// Emoji normalisations per second of 1024 x 1024 PNGs through
// NormaliseEmojiImage (decode, Catmull-Rom to 128 px, lossless WebP) next
// to `cwebp -resize 128 0` of the same files, one process per file as an
// operator would run it.
//
//   bench_chat_emoji [files] [rounds]   (default 8 files, 3 rounds)
//
// The figure is the ratio of the two rates.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "apps/chat/emojis/normalise.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  testsupport::TempDir dir;
  std::vector<std::string> paths;
  std::vector<std::string> images;
  for (int i = 0; i < files; ++i) {
    const std::string path = dir / ("in" + std::to_string(i) + ".png");
    // Plasma gives photograph-like content; the seed makes each file differ.
    auto r = testsupport::RunProcess({"/usr/bin/convert", "-seed", std::to_string(i + 1), "-size", "1024x1024",
                                      "plasma:", "-depth", "8", path});
    if (r.status != 0) {
      std::fprintf(stderr, "convert failed\n");
      return 1;
    }
    paths.push_back(path);
    images.push_back(testsupport::ReadFile(path));
  }

  std::size_t out_bytes = 0;
  auto start = Clock::now();
  for (int round = 0; round < rounds; ++round) {
    for (const std::string& img : images) {
      auto got = chat::NormaliseEmojiImage(img, "image/png");
      if (!got.ok() || got->unchanged) {
        std::fprintf(stderr, "normalisation failed\n");
        return 1;
      }
      out_bytes += got->bytes.size();
    }
  }
  const double ours = double(files * rounds) / Seconds(start);

  start = Clock::now();
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      auto r = testsupport::RunProcess(
          {"/usr/bin/cwebp", "-quiet", "-resize", "128", "0", paths[i], "-o", dir / ("out" + std::to_string(i) + ".webp")});
      if (r.status != 0) {
        std::fprintf(stderr, "cwebp failed\n");
        return 1;
      }
    }
  }
  const double theirs = double(files * rounds) / Seconds(start);
  std::printf("files %d x rounds %d of 1024x1024 PNG (average output %zu bytes)\n", files, rounds,
              out_bytes / std::size_t(files * rounds));
  std::printf("NormaliseEmojiImage   %8.1f /s\n", ours);
  std::printf("cwebp -resize 128 0   %8.1f /s\n", theirs);
  std::printf("ratio                 %8.2f\n", ours / theirs);
  return 0;
}
