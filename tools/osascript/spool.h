// The person's spool of the osascript and open stand-ins: what would have
// appeared on the screen, one JSON line per notice, dialog, password window or
// opened address, and the answers the person (a test, or a viewer) gives.
//
//   <root>/<uid>/spool.jsonl     written by the stand-ins (0600)
//   <root>/<uid>/answers.jsonl   {"id": "...", "button": "Yes"} lines from the person
//
// <root> is $QVL_OSASCRIPT_DIR when set, else /run/qvl-osascript (made 01733 so
// that every person can make their own folder, which must be 0700 and theirs).
// Links, foreign owners and loose modes are refused.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/jsonf.h"

namespace qvl::spool {

inline constexpr std::string_view kRootVar = "QVL_OSASCRIPT_DIR";
inline constexpr std::string_view kDefaultRoot = "/run/qvl-osascript";

// The calling person's spool folder, made when missing and checked.
Result<std::string> Open();
// Appends one entry; "id" is set to a fresh random ID, which is returned.
Result<std::string> Append(const std::string& dir, jsonf::Json entry);
// Waits without limit for the answer to entry `id`.
Result<std::string> WaitAnswer(const std::string& dir, const std::string& id);

// Whether the person has a desktop session (a session bus under
// XDG_RUNTIME_DIR).
bool DesktopSession();

}  // namespace qvl::spool
