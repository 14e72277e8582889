// Type sniffing from a file's first bytes, from many threads at once: the
// answers are libmagic's, and the process maps its database once instead
// of once per thread.

#include <gtest/gtest.h>
#include <magic.h>

#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "files/filetype.hpp"

namespace files {
namespace {

// Mappings of a compiled magic database in this process.
int MagicMappings() {
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);) n += line.find(".mgc") != std::string::npos;
  return n;
}

struct Case {
  const char* name;
  std::string head;
  const char* want;
};

std::vector<Case> Cases() {
  return {
      {"png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x10\0\0\0\x10\x08\x06\0\0\0", 29), "image/png"},
      {"jpeg", std::string("\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 20), "image/jpeg"},
      {"gif", "GIF89a\x01\0\x01\0\x80\0\0", "image/gif"},
      {"pdf", "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n", "application/pdf"},
      {"gzip", std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10), "application/gzip"},
      {"text", "just some words in a plain text file\n", "text/plain"},
      {"html", "<!DOCTYPE html><html><head><title>x</title></head></html>\n", "text/html"},
      {"empty", "", "application/x-empty"},
  };
}

// libmagic loaded its own way, the reference for what the shared database
// answers.
class OwnHandle {
 public:
  OwnHandle() : m_(magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR)) {
    if (m_ && magic_load(m_, nullptr) != 0) {
      magic_close(m_);
      m_ = nullptr;
    }
  }
  ~OwnHandle() {
    if (m_) magic_close(m_);
  }
  bool ok() const { return m_ != nullptr; }
  std::string Type(const std::string& head) {
    const char* t = magic_buffer(m_, head.data(), head.size());
    return t ? t : "";
  }

 private:
  magic_t m_;
};

TEST(SniffMIME, KnowsCommonTypesByTheirBytesAsLibmagicLoadedItsOwnWayDoes) {
  OwnHandle own;
  ASSERT_TRUE(own.ok());
  auto cases = Cases();
  // Beyond the table, the first bytes of this test program and of a few
  // cut and mixed heads.
  std::ifstream self("/proc/self/exe", std::ios::binary);
  std::string exe(kSniffBytes, '\0');
  self.read(exe.data(), static_cast<std::streamsize>(exe.size()));
  std::vector<std::string> more = {exe, exe.substr(0, 4), "\x89PNG", "{\"a\": [1, 2]}\n", "#!/bin/sh\necho hi\n",
                                   std::string(kSniffBytes, 'x'), std::string("\0\1\2\3", 4)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = SniffMIME(c.head);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(*got, own.Type(c.head));
  }
  for (std::size_t i = 0; i < more.size(); ++i) {
    SCOPED_TRACE(i);
    auto got = SniffMIME(more[i]);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, own.Type(more[i]));
  }
}

// Many long-lived threads (as a worker pool's are) sniffing at once each
// get the right answers, and while they all live the database is mapped
// once for the process, not once per thread.
TEST(SniffMIME, ManyThreadsShareOneMappingOfTheDatabase) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 20;
  const auto cases = Cases();
  std::vector<std::vector<std::string>> wrong(kThreads);
  std::latch sniffed(kThreads);
  std::latch release(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (const auto& c : cases) {
          auto got = SniffMIME(c.head);
          if (!got.ok()) {
            wrong[t].push_back(std::string(c.name) + ": " + got.error().Text());
          } else if (*got != c.want) {
            wrong[t].push_back(std::string(c.name) + ": " + *got);
          }
        }
      }
      sniffed.count_down();
      release.wait();
    });
  }
  sniffed.wait();
  const int mappings = MagicMappings();
  release.count_down();
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_TRUE(wrong[t].empty()) << wrong[t].front();
  }
  EXPECT_EQ(mappings, 1);
}

}  // namespace
}  // namespace files
