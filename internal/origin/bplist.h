// A reader of binary property lists (format "bplist00") limited to what the
// where-from attribute holds: one string, or an array of strings.
//
// Kept free of std::expected and other C++23 library parts so that the fuzzing
// harness can build it with clang.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvl::origin {

inline constexpr size_t kMaxObjects = 1024;
inline constexpr size_t kMaxStrings = 8;

// The strings of the top object: the one string when it is a string, the
// string elements of an array in order (at most kMaxStrings; other elements
// skipped). Anything the reader does not take gives an empty list. ASCII
// strings come back as their bytes; UTF-16 strings as UTF-8, with unpaired
// surrogates written as U+FFFD.
std::vector<std::string> plistStrings(std::string_view data);

}  // namespace qvl::origin
