/*
 * Pulls bytes from an open file and cuts a source's blocks into the sizes callers ask for. Errors
 * pass up unchanged, and a count of 0 ends the reading in readFull as well.
 */
#include "autopsy/reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qvl::autopsy {

Result<size_t> fileReader::Read(std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(f_.Fd(), buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(Error::Path("read", f_.Name(), errno));
  }
}

Result<size_t> bufReader::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  // Refills only once the block is used up, so a call may return less than asked: with 3 bytes
  // left and 10 wanted it gives 3, and readFull asks again.
  if (head_ == tail_) {
    auto n = r_.Read(buf_);
    if (!n) return n;
    head_ = 0;
    tail_ = *n;
    if (tail_ == 0) return 0;
  }
  const size_t k = std::min(buf.size(), tail_ - head_);
  std::copy_n(buf_.data() + head_, k, buf.data());
  head_ += k;
  return k;
}

Result<size_t> readFull(reader& r, std::span<char> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = r.Read(buf.subspan(done));
    if (!n) return n;
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

}  // namespace qvl::autopsy
