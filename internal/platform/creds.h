// Acting as another account on one thread. The service runs as root but must
// touch a person's files only with that person's rights: each such operation
// runs on a fresh thread whose credentials alone are switched (the raw system
// calls change only the calling thread; the C library's wrappers would change
// every thread of the process), checked, and switched back before the thread
// ends. Every other thread keeps root's rights throughout.
#pragma once

#include <sys/types.h>

#include <functional>

#include "base/error.h"

namespace qvl::platform {

// The switch itself failed; nothing ran. Wraps the system's error.
inline const Error ErrSwitchFailed = Error::Sentinel("couldn't switch credentials");
// The switch went through but the thread still has root's powers (its
// effective user or group is not the one asked for, or it kept effective
// capabilities); nothing ran.
inline const Error ErrKeptRoot = Error::Sentinel("the kernel kept root's rights");

// Runs `fn` on a new thread as user `uid` with group `gid` (and no other
// groups), waiting for it to finish. Real and saved user IDs stay 0 so that
// the thread can switch back. A half-done switch is undone. The error says
// only whether `fn` could be run as the account; `fn` reports its own
// outcome through what it captures.
Status RunAs(uid_t uid, gid_t gid, const std::function<void()>& fn);

// The calling thread's effective capabilities are empty.
bool NoEffectiveCaps();

}  // namespace qvl::platform
