/*
 * Prints failures to standard error and hands back their number, so that a subcommand can report
 * one and return its exit status in a single statement.
 */
#include "report.h"

#include <cstdio>

#include <fmt/format.h>

namespace qvl::launchctl {

std::string_view Words(int code) {
  switch (code) {
    case kPerm: return "Operation not permitted";
    case kNoEnt: return "No such file or directory";
    case kIO: return "Input/output error";
    case kInval: return "Invalid argument";
    case kInProgress: return "Operation now in progress";
    case kNoService: return "Could not find specified service";
    case kNoDomain: return "Domain does not support specified action";
  }
  return "Unknown error";
}

// Bytes from 0x80 up pass unchanged, so UTF-8 stays readable. Doubling the backslash keeps a real
// newline, shown as \n, apart from a typed backslash and n, shown as \\n.
std::string Shown(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7F) out += fmt::format("\\x{:02x}", c);
    else if (c == '\\') out += "\\\\";
    else out += static_cast<char>(c);
  }
  return out;
}

int Failed(std::string_view verb, int code, std::string_view detail) {
  fmt::print(stderr, "{} failed: {}: {}\n", verb, code, Words(code));
  // Only the detail is escaped; `verb` is printed as given.
  if (!detail.empty()) fmt::print(stderr, "{}\n", Shown(detail));
  std::fflush(stderr);
  return code;
}

int NotFound(std::string_view domain, std::string_view label) {
  fmt::print(stderr, "Bad request.\nCould not find service \"{}\" in domain for {}\n", Shown(label), domain);
  std::fflush(stderr);
  return kNoService;
}

}  // namespace qvl::launchctl
