// Byte sources read front to back, so that the autopsy's file work can be
// stacked: a file, the budget that charges it, a gzip stream, a tar member.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/files.h"

namespace qvl::autopsy {

class reader {
 public:
  virtual ~reader() = default;
  // Up to buf.size() bytes: the number read (0 only at the end), or an error.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

// An open file from its current position.
class fileReader final : public reader {
 public:
  explicit fileReader(const File& f) : f_(f) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  const File& f_;
};

// Reads its source in blocks of a fixed size and hands the bytes out as asked.
class bufReader final : public reader {
 public:
  bufReader(reader& r, size_t block) : r_(r), buf_(block) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  reader& r_;
  std::vector<char> buf_;
  size_t head_ = 0, tail_ = 0;
};

// Reads until buf is full or the source ends: the number read, or the error.
Result<size_t> readFull(reader& r, std::span<char> buf);

}  // namespace qvl::autopsy
