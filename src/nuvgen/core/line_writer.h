// Writing whole lines to a file descriptor without stdio buffering and
// without allocating.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <system_error>

namespace nuvgen {

// Writes `text` to `fd` in one call where the system takes it whole (as it
// does for a line on a pipe or a file), so lines of several writers are not
// mixed and a reader sees each line as soon as it is written. Retries after a
// signal or a partial write. Returns false, with errno telling why, when the
// system refuses the rest.
inline bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Builds one line in a fixed buffer: plain pieces and unsigned decimals.
// Pieces that do not fit are cut off; callers size the buffer for their
// longest line.
template <std::size_t Capacity>
class LineBuffer {
 public:
  LineBuffer& operator<<(std::string_view piece) {
    const std::size_t n = piece.size() < room() ? piece.size() : room();
    for (std::size_t i = 0; i < n; ++i) data_[size_++] = piece[i];
    return *this;
  }

  // Plain decimal digits: no sign, no separators, no leading zeros.
  LineBuffer& operator<<(std::uint64_t value) {
    const auto result = std::to_chars(data_ + size_, data_ + Capacity, value);
    if (result.ec == std::errc{}) size_ = static_cast<std::size_t>(result.ptr - data_);
    return *this;
  }

  std::string_view view() const { return {data_, size_}; }

 private:
  std::size_t room() const { return Capacity - size_; }

  char data_[Capacity];
  std::size_t size_ = 0;
};

}  // namespace nuvgen
