// Where a program file came from when it was downloaded: the address, the page
// that led to it and the program that downloaded it, as the download recorded
// them in two extended attributes of the file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::origin {

// The macOS attribute names; on this platform they are read as user.<name>.
inline constexpr std::string_view kQuarantine = "com.apple.quarantine";
inline constexpr std::string_view kWhereFroms = "com.apple.metadata:kMDItemWhereFroms";

// Attribute values past this many bytes are not read at all.
inline constexpr size_t kMaxAttr = 8192;
// Texts taken from attributes are cut to this many bytes (then "…").
inline constexpr size_t kMaxText = 400;

struct Origin {
  std::string File;      // "file": the path whose attributes were read
  std::string URL;       // "url": the address it was downloaded from
  std::string Referrer;  // "referrer": the page that led to it
  std::string Via;       // "via": the program that downloaded it

  // Where it came from, as a phrase: the address, else the page, else "the
  // internet, by <program>", else "the internet".
  std::string Where() const;
  // "Downloaded from: <where>", with " (<name>)" appended when the origin
  // belongs to another file than `file` (such as a parent program).
  std::string Line(std::string_view file) const;

  friend bool operator==(const Origin&, const Origin&) = default;
};

// None gives an empty text.
std::string Where(const std::optional<Origin>& o);
std::string Line(const std::optional<Origin>& o, std::string_view file);

// The origin recorded on the file (links followed), or none.
std::optional<Origin> Of(const std::string& path);

// The first origin among the paths, tried in order; empty paths and paths
// equal (ignoring case) to one tried before are skipped.
std::optional<Origin> Find(const std::vector<std::string>& paths);

// An attribute text made fit to show: blanks trimmed at both ends; control
// characters, U+FFFD and invalid UTF-8 removed; cut to kMaxText bytes on a
// character boundary with "…" appended.
std::string Clean(std::string_view text);

}  // namespace qvl::origin
