// The traps on the ways a program gets administrator rights without a
// prompt: what the system reads from a command a program put in a
// run-as-administrator shortcut point.
#pragma once

#include <string>
#include <string_view>

namespace qvl::elevtrap {

// The program named at the head of a command line: the quoted text when it
// starts with a double quote (all the rest when the quote never closes), else
// the text up to and including the first ".exe" that ends a word, else the
// text before the first blank. Blank text gives "".
std::string Program(std::string_view command);

}  // namespace qvl::elevtrap
