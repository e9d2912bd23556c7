// dseditgroup for this system: the membership check of the macOS tool.
//
//   dseditgroup -o checkmember [-m member] [-n node] [-t user] group
//
// Prints "yes <member> is a member of <group>" and exits 0, or "no <member>
// is NOT a member of <group>" and exits 67. macOS's administrators' group
// "admin" is, here, whoever may administer the machine: members of sudo,
// admin or wheel. Any other group is looked up by its own name. Without -m
// the member is the account running the tool.
//
// Exit status: 0 member, 67 not a member (or no such account), 64 bad
// arguments.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kNotMember = 67;
constexpr int kUsageError = 64;

int Usage() {
  std::fputs("usage: dseditgroup -o checkmember [-m member] [-n nodename] [-t user] groupname\n", stderr);
  return kUsageError;
}

// The account's groups (its primary group among them); empty when the
// account is unknown.
std::vector<gid_t> GroupsOf(const std::string& name) {
  const passwd* pw = getpwnam(name.c_str());
  if (!pw) return {};
  const gid_t primary = pw->pw_gid;
  int n = 64;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  while (getgrouplist(name.c_str(), primary, groups.data(), &n) < 0) groups.resize(static_cast<size_t>(n));
  groups.resize(static_cast<size_t>(n));
  return groups;
}

bool InGroup(const std::vector<gid_t>& groups, const char* name) {
  const struct group* g = getgrnam(name);
  if (!g) return false;
  for (gid_t id : groups)
    if (id == g->gr_gid) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string op, member, group;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool takes_value = a == "-o" || a == "-m" || a == "-n" || a == "-t";
    if (takes_value) {
      if (i + 1 >= argc) return Usage();
      const std::string value = argv[++i];
      if (a == "-o") op = value;
      else if (a == "-m") member = value;
      else if (a == "-t" && value != "user") return Usage();
      continue;
    }
    if (a.starts_with("-") || !group.empty()) return Usage();
    group = a;
  }
  if (op != "checkmember" || group.empty()) return Usage();
  if (member.empty()) {
    const passwd* pw = getpwuid(geteuid());
    if (pw) member = pw->pw_name;
  }

  const std::vector<gid_t> groups = member.empty() ? std::vector<gid_t>{} : GroupsOf(member);
  bool yes = false;
  if (group == "admin") {
    for (const char* g : {"sudo", "admin", "wheel"}) yes = yes || InGroup(groups, g);
  } else {
    yes = InGroup(groups, group.c_str());
  }
  if (yes) {
    std::printf("yes %s is a member of %s\n", member.c_str(), group.c_str());
    return 0;
  }
  std::printf("no %s is NOT a member of %s\n", member.c_str(), group.c_str());
  return kNotMember;
}
