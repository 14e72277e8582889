#pragma once
// A read-only file for Beast's file body that exposes one byte range as if it
// were the whole file, so a 206 answer streams from disk like a 200.

#include <algorithm>
#include <cstdint>

#include <boost/beast/core/file.hpp>

namespace web::internal {

class RangeFile {
 public:
  using native_handle_type = boost::beast::file::native_handle_type;

  RangeFile() = default;
  RangeFile(RangeFile&&) = default;
  RangeFile& operator=(RangeFile&&) = default;

  native_handle_type native_handle() const { return f_.native_handle(); }
  void native_handle(native_handle_type fd) { f_.native_handle(fd); }
  bool is_open() const { return f_.is_open(); }
  void close(boost::beast::error_code& ec) { f_.close(ec); }
  void open(char const* path, boost::beast::file_mode mode, boost::beast::error_code& ec) {
    f_.open(path, mode, ec);
    if (!ec) length_ = f_.size(ec);
  }

  /// Restricts the file to [offset, offset + length).
  void Limit(std::uint64_t offset, std::uint64_t length, boost::beast::error_code& ec) {
    f_.seek(offset, ec);
    start_ = offset;
    length_ = length;
    read_ = 0;
  }

  std::uint64_t size(boost::beast::error_code& ec) const {
    ec = {};
    return length_;
  }
  std::uint64_t pos(boost::beast::error_code& ec) const {
    ec = {};
    return read_;
  }
  void seek(std::uint64_t offset, boost::beast::error_code& ec) {
    f_.seek(start_ + offset, ec);
    if (!ec) read_ = offset;
  }
  std::size_t read(void* buffer, std::size_t n, boost::beast::error_code& ec) {
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, length_ - read_));
    if (n == 0) {
      ec = {};
      return 0;
    }
    std::size_t got = f_.read(buffer, n, ec);
    read_ += got;
    return got;
  }
  std::size_t write(void const*, std::size_t, boost::beast::error_code& ec) {
    ec = boost::beast::errc::make_error_code(boost::beast::errc::operation_not_supported);
    return 0;
  }

 private:
  boost::beast::file f_;
  std::uint64_t start_ = 0;
  std::uint64_t length_ = 0;
  std::uint64_t read_ = 0;
};

}  // namespace web::internal
