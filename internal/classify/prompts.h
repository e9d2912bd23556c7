// Password prompts and keychain use. Stealers seldom read the keychain
// directly: they draw a fake system window asking for the person's password,
// check what was typed with the directory tools, and then use it to unlock or
// read the keychain. The password trap of the background service looks at
// every start of osascript, dscl, security and sudo; this file recognises the
// risky ones, judges the chain of programs behind them, and remembers the
// password windows shown lately so that a later check or keychain use by the
// same processes is linked to the window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "procinfo/procinfo.h"

namespace qvl::classify {

// What one program start was.
enum PromptKind : int {
  kPromptNone = 0,      // nothing recognised
  kPromptWindow = 1,    // a window asking for a password with the typed text hidden
  kPromptCheck = 2,     // a check of a password, or a password handed to a tool
  kPromptKeychain = 3,  // a use of the keychain
};

// The kind as the judgement's sentences name it; empty for kPromptNone.
std::string_view String(PromptKind kind);

// How a prompt is judged.
enum PromptLevel : int {
  kPromptAlone = 0,   // leave it alone
  kPromptTell = 1,    // worth telling
  kPromptCaught = 2,  // caught
};

// One process of a prompt's chain: its ID and its start time (microseconds
// since 1970, 0 when unknown).
struct PromptKey {
  uint32_t PID = 0;
  int64_t Started = 0;
  friend bool operator==(const PromptKey&, const PromptKey&) = default;
};

// What PromptOf recognised.
struct Prompt {
  PromptKind kind = kPromptNone;
  std::string tool;         // the program's base name
  std::string description;  // one sentence, empty when nothing was recognised
  bool recognised = false;
};

// Recognises a hidden-answer password window, a password check or hand-over,
// or a keychain use from one program start. args holds the program as started
// first; cwd is its working folder.
Prompt PromptOf(const std::string& image, const std::vector<std::string>& args, const std::string& cwd);

// The judgement of the chain of programs behind a prompt.
struct PromptJudgement {
  PromptLevel level = kPromptTell;
  std::vector<std::string> reasons;  // exactly one sentence
  std::string agent;                 // the coding agent behind it, if any
  std::vector<PromptKey> keys;       // each examined link, the process first
  std::vector<std::string> images;   // the image of each examined link, in the same order
  bool root = false;                 // the process itself runs as root
};

PromptJudgement JudgePrompt(uint32_t pid, const std::string& image, PromptKind kind);

// Remembers a password window shown by the processes of keys; label names who
// showed it.
void NoteWindow(const std::vector<PromptKey>& keys, const std::string& label);
// The label of the newest window still remembered that shares a process (same
// ID and the same, known start time) with keys.
std::optional<std::string> LinkedWindow(const std::vector<PromptKey>& keys);

// Scripts are read to at most this many bytes.
inline constexpr size_t kScriptMax = 2u << 20;

namespace facts {
// At most kScriptMax bytes of the file, if it is an ordinary file; empty on
// any failure.
std::string readScript(const std::string& path);
inline std::function<std::string(const std::string& path)> ReadScript = readScript;
// The process runs with effective user ID 0; false when that can't be read.
inline std::function<bool(uint32_t pid)> RunsAsRoot = [](uint32_t pid) {
  auto r = procinfo::UserID(pid);
  return r && *r == "0";
};
}  // namespace facts

}  // namespace qvl::classify
