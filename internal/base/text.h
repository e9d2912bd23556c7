// Text helpers shared by every package: Go-style %q quoting, UTF-8 decoding,
// Unicode case mapping and small string utilities.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvl {

// Decodes one UTF-8 sequence at the start of `s`. Invalid or truncated input
// gives U+FFFD with width 1; an empty input gives width 0.
struct Rune {
  char32_t r;
  int width;
  bool valid;
};
Rune DecodeRune(std::string_view s);
void AppendRune(std::string& out, char32_t r);

bool ValidUTF8(std::string_view s);
// Every invalid byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

// A text in double quotes, with backslash escapes for quotes, backslashes and
// control or non-printable characters, \x for invalid bytes, \u and \U forms
// for other non-printable characters (the %q of the system's messages).
std::string Quote(std::string_view s);

// Printable as Unicode defines it for display: letters, marks, numbers,
// punctuation, symbols and the ASCII blank.
bool IsPrint(char32_t r);

// Unicode simple case mapping; invalid bytes become U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Equal without regard to case.
bool EqualFold(std::string_view a, std::string_view b);

// Blanks (Unicode white space) removed at both ends / at the right end.
std::string_view TrimSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);

std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep);
size_t CountOf(std::string_view s, std::string_view sub);

// Lower-case hexadecimal of the bytes.
std::string Hex(std::string_view bytes);

}  // namespace qvl
