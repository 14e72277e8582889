// Zip archives from outside: archive::UnzipArchive, ExtractZipFile (with
// and without its top directory) and ReadFileFromZip over the input taken
// as a zip file, extracted into a fresh directory each time.
//
// Invariants: nothing is written beside the destination (a sibling
// directory stays empty, and so does the directory that holds both); the
// destination holds only directories and regular files, none with bits
// beyond 0777, within the size limits; an entry reader never returns more
// than it was allowed.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "archive/zip.hpp"
#include "support/check.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

constexpr archive::ZipLimits kLimits{.max_entries = 64, .max_entry_bytes = 256 * 1024, .max_total_bytes = 1024 * 1024};

testsupport::TempDir& Dir() {
  static testsupport::TempDir* dir = new testsupport::TempDir;
  return *dir;
}

void CheckTree(const fs::path& dest) {
  std::error_code ec;
  if (!fs::exists(dest, ec)) return;
  std::uintmax_t total = 0;
  for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    FUZZ_CHECK(::lstat(it->path().c_str(), &st) == 0, it->path().string());
    FUZZ_CHECK(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode), it->path().string());
    FUZZ_CHECK((st.st_mode & ~(S_IFMT | 0777)) == 0, it->path().string());
    if (S_ISREG(st.st_mode)) {
      FUZZ_CHECK(static_cast<std::uint64_t>(st.st_size) <= kLimits.max_entry_bytes, it->path().string());
      total += static_cast<std::uintmax_t>(st.st_size);
    }
  }
  FUZZ_CHECK(total <= kLimits.max_total_bytes, dest.string());
}

void CheckNothingBeside(const fs::path& base) {
  // base holds the archive, the destination and the empty sibling only.
  FUZZ_CHECK(fs::is_empty(base / "beside"), "an entry was written beside the destination");
  for (const auto& e : fs::directory_iterator(base)) {
    const std::string name = e.path().filename().string();
    FUZZ_CHECK(name == "in.zip" || name == "dest" || name == "beside", "an entry was written next to the destination: " + name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  Dir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path base = fs::path(Dir().Path()) / "run";
  std::error_code ec;
  fs::remove_all(base, ec);
  fs::create_directories(base / "beside");
  const std::string zip = (base / "in.zip").string();
  {
    std::ofstream out(zip, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const fs::path dest = base / "dest";

  (void)archive::UnzipArchive(zip, (dest / "u").string(), kLimits);
  CheckTree(dest / "u");
  CheckNothingBeside(base);
  (void)archive::ExtractZipFile(zip, (dest / "x").string(), false, kLimits);
  CheckTree(dest / "x");
  CheckNothingBeside(base);
  (void)archive::ExtractZipFile(zip, (dest / "s").string(), true, kLimits);
  CheckTree(dest / "s");
  CheckNothingBeside(base);

  if (auto reader = archive::ReadFileFromZip(zip, "a.txt"); reader.ok()) {
    auto all = (*reader)->ReadAll(4096);
    if (all.ok()) FUZZ_CHECK(all->size() <= 4096, "entry reader went past its limit");
  }
  return 0;
}
