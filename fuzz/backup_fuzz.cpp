// Backup archives on restore: backup::RestoreBackup over the input taken as
// an archive (answering "n" to every question, the database target in a
// fresh directory), and backup::ParseManifest over the input taken as a
// manifest.
//
// Invariants: a restore writes nothing but the database file and its
// companions in the target's directory (the home directory and a sibling
// stay empty); a parsed manifest written with ManifestJSON parses back to
// the same text.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "backup/backup.hpp"
#include "support/check.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

testsupport::TempDir& Dir() {
  static auto* dir = new testsupport::TempDir;
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  Dir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);

  if (auto m = backup::ParseManifest(text); m.ok()) {
    const std::string once = backup::ManifestJSON(*m);
    auto back = backup::ParseManifest(once);
    FUZZ_CHECK(back.ok(), once + "\n" + (back.ok() ? std::string() : back.error().Text()));
    FUZZ_CHECK(backup::ManifestJSON(*back) == once, once);
  }

  const fs::path base = fs::path(Dir().Path()) / "run";
  std::error_code ec;
  fs::remove_all(base, ec);
  fs::create_directories(base / "home");
  fs::create_directories(base / "beside");
  fs::create_directories(base / "db");
  const std::string zip = (base / "in.zip").string();
  {
    std::ofstream out(zip, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  std::string answers;
  for (int i = 0; i < 32; ++i) answers += "n\n";
  std::istringstream in(answers);
  std::ostringstream out;
  backup::Env env{.in = in, .out = out, .store = nullptr, .version = "fuzz",
                  .read_password = [](std::string_view) -> global::Result<std::string> {
                    return global::Error::New("no password here");
                  },
                  .output_is_terminal = [] { return false; },
                  .home = (base / "home").string()};
  cmd::BackupRestoreFlags flags{.db_path = (base / "db" / "terminal.db").string(), .input = zip};
  (void)backup::RestoreBackup(flags, env);

  FUZZ_CHECK(fs::is_empty(base / "home"), "restore wrote into the home directory");
  FUZZ_CHECK(fs::is_empty(base / "beside"), "restore wrote beside its target");
  for (const auto& e : fs::directory_iterator(base)) {
    const std::string name = e.path().filename().string();
    FUZZ_CHECK(name == "in.zip" || name == "home" || name == "beside" || name == "db", "restore wrote " + name);
  }
  for (const auto& e : fs::directory_iterator(base / "db")) {
    const std::string name = e.path().filename().string();
    FUZZ_CHECK(name.starts_with("terminal.db"), "restore wrote " + name + " beside the database");
  }
  return 0;
}
