// A reader of a zip archive's central directory: the list of members with
// their names, unpacked sizes and CRC-32s, read without unpacking anything.
// The archive is hostile input (a program that was caught made it), so every
// offset and length is checked against the file and against the directory's
// own extent, and the caller bounds the work through the source it reads
// from.
//
// Kept free of std::expected and other C++23 library parts so that the fuzzing
// harness can build it with clang.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace qvl::autopsy {

// Where the directory reader gets its bytes, and what it is allowed to do.
class zipSource {
 public:
  virtual ~zipSource() = default;
  // Up to n bytes at offset off into buf: the number read (fewer only at the
  // end of the file), or -1 when reading failed or may not go on.
  virtual int64_t readAt(int64_t off, char* buf, size_t n) = 0;
  // One more directory record is about to be looked at; false stops the walk.
  virtual bool entry() = 0;
};

// Window sizes for the end record: where it is nearly always, then the most a
// 65,535-byte archive comment can push it back.
inline constexpr int64_t kZipEndNear = 1024;
inline constexpr int64_t kZipEndFar = 66560;
// The largest block the directory is read in.
inline constexpr size_t kZipReadBlock = 65536;

// One member as the central directory lists it.
struct zipRecord {
  std::string_view name;  // the raw bytes of its name (valid only during the call)
  uint64_t size = 0;      // unpacked size, from the 64-bit extra field when the record defers to it
  uint32_t crc = 0;       // CRC-32 of the unpacked content
  bool folder = false;    // a folder rather than a file
};

enum class zipWalk {
  done,      // every record the end record counts was read
  failed,    // the source refused a read or a record (its own reason applies)
  notZip,    // no usable end record, or a directory outside the file
  shortList  // the records ran out before the count the end record gives
};

// Walks the central directory of a file of `size` bytes and calls `each` for
// every record in order, at most as many as the end record counts.
zipWalk walkZipDirectory(zipSource& src, int64_t size, const std::function<void(const zipRecord&)>& each);

}  // namespace qvl::autopsy
