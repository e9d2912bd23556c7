// What the command line's own files and tests share: the global options, the
// JSON-lines mode, the administrator gate, standard-input settings and the
// pieces of the root's pages.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/jsonf.h"
#include "base/text.h"
#include "cli/tree.h"
#include "config/config.h"

namespace qvl::cli::detail {

// ---- Global options and the process ------------------------------------------

struct Globals {
  bool json = false;            // machine output, one result line
  bool yes = false;             // never ask; refuse instead of asking for rights
  bool elevated_pause = false;  // accepted and never read
  bool capturing = false;       // the capture of standard output is running
  std::vector<std::string> args;  // the process's arguments, argv[0] first
};
Globals& G();

namespace hooks {
// Standard input is a terminal.
inline std::function<bool()> StdinIsTerminal;
// Ends the process at once with the status (after a failed re-run).
inline std::function<void(int)> Exit;
// The app channel's socket (empty: the fixed one under the data root).
inline std::function<std::string()> AppSocket;
// Tells the running service to read its settings again (svcctl's reload
// signal when unset).
inline std::function<Status()> Reload;
}  // namespace hooks
bool stdinIsTerminal();

// errContinued: the command was done by its re-run under sudo; success,
// never printed.
inline const Error errContinued = Error::Sentinel("continued in the administrator window");

// A command's error from a format.
template <class... A>
Error exitf(fmt::format_string<A...> f, A&&... args) {
  return Error::New(fmt::format(f, std::forward<A>(args)...));
}

// The settings, or LoadConfig's error unchanged.
Result<config::Config> mustConfig();

// ---- Administrator rights ------------------------------------------------------

Status requireAdmin();
// The executable's absolute path.
Result<std::string> exePath();

// Standard input, read whole (at most 65,536 bytes), refusing a terminal.
Result<std::string> readStdinText(std::string_view example);
// The first JSON value and whether anything but white space follows it.
Status decodeOneValue(std::string_view text, jsonf::Json& out);
Status checkKnownKeys(const jsonf::Json& j, const std::vector<std::string>& keys);

// Fills `target` from one JSON value on standard input.
template <class R>
Status readStdinJSON(R& target, std::string_view example) {
  auto text = readStdinText(example);
  if (!text) return Fail(text.error());
  jsonf::Json j;
  if (auto st = decodeOneValue(*text, j); !st) return st;
  auto bad = [](const Error& e) {
    return Error::Wrapping("standard input isn't the settings this takes: " + e.Text(), e);
  };
  std::vector<std::string> keys;
  for (const auto& f : jsonf::TableOf<R>::Get()) keys.push_back(f.key);
  if (auto st = checkKnownKeys(j, keys); !st) return Fail(bad(st.error()));
  if (auto st = jsonf::DecodeInto(j, target); !st) return Fail(bad(st.error()));
  return Ok();
}

Result<long long> grantUID(long long uid);
// Asks the service over the app channel for a ticket for the uid.
Result<std::string> mintTicket(long long uid);

// ---- JSON-lines mode --------------------------------------------------------------

// Starts capturing standard output; the end function stops and returns the
// captured text.
std::function<std::string()> captureStdout();
void step(std::string_view text);
// The details of the result line: encoded only when the line is written.
void setDetails(std::function<jsonf::Json()> encode);
template <class T>
void setDetails(std::shared_ptr<T> value) {
  setDetails([value]() -> jsonf::Json {
    if constexpr (jsonf::HasTable<T>) return jsonf::Encode(*value);
    else return jsonf::Json(*value);
  });
}
void printJSON(const Error* err, std::string_view captured);
std::string plainMessage(std::string_view text);
bool banner(std::string_view line);
// Forgets the details and the writer (between runs in one test process).
void resetJSONMode();
// How long the end of the capture waits for other holders of the pipe.
inline std::atomic<int> captureGraceMs{3000};

// ---- Pages and commands ----------------------------------------------------------

inline constexpr std::string_view kTagline = "Tripwires for the programs that steal your secrets";
std::string rootHelp(Command& root);
std::string renderWelcome();
Status welcome();
// The status, printed once from the settings, state and newest alerts, or the
// public status when those can't be read.
Status printStatusOnce();
Error notBuilt();
// The setup commands.
void addInstallCmd(Command& root);
void addConfigureCmd(Command& root);
void addUninstallCmd(Command& root);
// The `undo` group.
void addUndoCmd(Command& root);
// `autopsy` and `export-ioc`, and their pieces.
void addAutopsyCmd(Command& root);
void addExportIOCCmd(Command& root);
std::string indentWrap(std::string_view text, int width);
// Writes a new file as the person in their folder, numbering the name from
// " (2)" on until one is free; `written` names it.
Status writeNew(const std::string& folder, const std::string& base, const std::string& ext, std::string_view bytes,
                const config::UserInfo& person, std::string& written);

}  // namespace qvl::cli::detail
