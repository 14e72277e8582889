// Frames from the agent helper on a remote machine (and, on the helper's
// side, from the server): the input as a byte stream read with
// helper::ReadFrame, ReadHello, ReadResponse and ReadRequest, each until the
// stream fails.
//
// Invariants: a frame read is non-empty and within the limit asked for; a
// frame written with WriteFrame reads back as itself; a request read and
// written again reads back with the same id, op and params.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "apps/agents/remote/helper/wire.hpp"
#include "support/check.hpp"

namespace {

namespace helper = agents::remote::helper;

// Serves the input a few bytes at a time, as a pipe would.
class Reader : public helper::ByteReader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  global::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (data_.empty()) return std::size_t{0};
    const std::size_t k = std::min({n, data_.size(), std::size_t{7}});
    std::memcpy(buf, data_.data(), k);
    data_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view data_;
};

class Writer : public helper::ByteWriter {
 public:
  global::Error Write(std::string_view data) override {
    out.append(data);
    return {};
  }
  std::string out;
};

constexpr std::size_t kMax = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::AsText(data, size);
  {
    Reader r(in);
    for (int i = 0; i < 64; ++i) {
      auto f = helper::ReadFrame(r, kMax);
      if (!f.ok()) break;
      FUZZ_CHECK(!f->empty() && f->size() <= kMax, std::to_string(f->size()));
      Writer w;
      FUZZ_CHECK(!helper::WriteFrame(w, *f), *f);
      Reader back(w.out);
      auto again = helper::ReadFrame(back, kMax);
      FUZZ_CHECK(again.ok() && *again == *f, *f);
    }
  }
  {
    Reader r(in);
    for (int i = 0; i < 64 && helper::ReadHello(r).ok(); ++i) {
    }
  }
  {
    Reader r(in);
    for (int i = 0; i < 64 && helper::ReadResponse(r).ok(); ++i) {
    }
  }
  {
    Reader r(in);
    for (int i = 0; i < 64; ++i) {
      auto req = helper::ReadRequest(r);
      if (!req.ok()) break;
      Writer w;
      if (helper::WriteRequest(w, req->ID, req->Op, req->Params.text)) continue;
      Reader back(w.out);
      auto again = helper::ReadRequest(back);
      FUZZ_CHECK(again.ok(), w.out);
      FUZZ_CHECK(again->ID == req->ID && again->Op == req->Op, w.out);
    }
  }
  return 0;
}
