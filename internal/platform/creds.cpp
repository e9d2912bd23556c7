#include "platform/creds.h"

#include <grp.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/task.h"

namespace qvl::platform {

namespace {

long RawSetgroups(size_t n, const gid_t* list) { return syscall(SYS_setgroups, n, list); }
long RawSetresgid(gid_t r, gid_t e, gid_t s) { return syscall(SYS_setresgid, r, e, s); }
long RawSetresuid(uid_t r, uid_t e, uid_t s) { return syscall(SYS_setresuid, r, e, s); }

constexpr uid_t kKeep = static_cast<uid_t>(-1);

// Puts the thread back to root with its earlier groups. True when the thread
// is root again.
bool Restore(const std::vector<gid_t>& groups, gid_t egid) {
  bool ok = RawSetresuid(kKeep, 0, kKeep) == 0;
  ok = RawSetresgid(kKeep, egid, kKeep) == 0 && ok;
  ok = RawSetgroups(groups.size(), groups.data()) == 0 && ok;
  return ok && geteuid() == 0;
}

// The operation on the calling thread: switch, check, run, switch back.
Status switched(uid_t uid, gid_t gid, const std::function<void()>& fn) {
  const gid_t old_egid = getegid();
  std::vector<gid_t> old_groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
  if (!old_groups.empty()) {
    int n = getgroups(static_cast<int>(old_groups.size()), old_groups.data());
    old_groups.resize(static_cast<size_t>(std::max(n, 0)));
  }
  const gid_t one[1] = {gid};
  int err = 0;
  if (RawSetgroups(1, one) != 0) {
    err = errno;
  } else if (RawSetresgid(kKeep, gid, kKeep) != 0) {
    err = errno;
  } else if (RawSetresuid(kKeep, uid, kKeep) != 0) {
    err = errno;
  }
  if (err != 0) {
    Restore(old_groups, old_egid);
    return Fail(Error::Wrapping(Error::Errno(err).Text(), ErrSwitchFailed));
  }
  if (geteuid() != uid || getegid() != gid || !NoEffectiveCaps()) {
    Restore(old_groups, old_egid);
    return Fail(ErrKeptRoot);
  }
  try {
    fn();
  } catch (...) {
    // The function owns its outcome; an escaped exception must not leave
    // the thread with the account's rights or end the process.
  }
  Restore(old_groups, old_egid);
  return Ok();
}

}  // namespace

bool NoEffectiveCaps() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &hdr, data) != 0) return false;
  for (const auto& d : data)
    if (d.effective != 0) return false;
  return true;
}

Status RunAs(uid_t uid, gid_t gid, const std::function<void()>& fn) {
  Status result = Ok();
  // A fresh task per operation, joined before returning: the switched
  // credentials never outlive the operation or reach another one.
  Task worker;
  try {
    worker = Task("run as another account", [&](std::stop_token) { result = switched(uid, gid, fn); });
  } catch (const std::system_error& e) {
    return Fail(Error::Wrapping(e.what(), ErrSwitchFailed));
  }
  worker.Join();
  return result;
}

}  // namespace qvl::platform
