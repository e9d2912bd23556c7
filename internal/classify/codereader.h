// What code a shell, a script interpreter or make runs, read from its argument
// list alone: a script file, code on the command line, a module named by its
// name, or nothing (it reads its commands from standard input). The readers
// never open a file, except that make's looks whether a default makefile
// exists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvl::classify {

// Where a shell's or interpreter's code comes from. 0 means not a shell or
// interpreter, or arguments unknown; the readers never give it.
enum CodeValue : int {
  kCodeUnknown = 0,
  kCodeScript = 1,  // a script file; the text is its path as the arguments name it
  kCodeInline = 2,  // code given on the command line
  kCodeModule = 3,  // code named as a module, package or class, not as a file
  kCodeStdin = 4,   // no code given: commands come from standard input
};

struct ScriptCode {
  std::string script;  // for kCodeScript: the path as given (relative paths are the caller's to resolve)
  int code = kCodeStdin;
  friend bool operator==(const ScriptCode&, const ScriptCode&) = default;
};

struct ShellCode {
  std::string script;
  int code = kCodeStdin;
  std::string startup;  // a start-up file named with --rcfile or --init-file, or empty
  friend bool operator==(const ShellCode&, const ShellCode&) = default;
};

// args holds the program first.
ShellCode shellCode(const std::vector<std::string>& args);

// name is the interpreter's file name; cwd its working folder (used by make).
ScriptCode interpCode(std::string_view name, const std::vector<std::string>& args, std::string_view cwd);

// The makefile make reads, always as a script (kCodeScript).
ScriptCode makeCode(const std::vector<std::string>& args, std::string_view cwd);

// The interpreter key of a file name: trailing digits and dots removed, lower
// case, "pypy" read as "python" and "gmake" as "make".
std::string interpKey(std::string_view name);

}  // namespace qvl::classify
