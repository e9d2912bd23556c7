// Jobs kept by systemd, where systemd is the init system: a job loaded into
// the system domain becomes a unit in /etc/systemd/system that systemd starts
// at every boot and restarts as the job asks; an agent loaded into gui/<uid>
// becomes a user unit in /etc/systemd/user, enabled for every account and
// started for that person now where their user manager can be reached.
//
// A unit follows its property list: it starts only while the list exists, so
// a deleted list is never started again, as launchd would not load it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "job.h"

namespace qvl::launchctl::systemd {

// The folder systemd's own paths are looked up under: "" (the machine), or
// $QVL_SYSTEMD_ROOT when set, so that a test's jobs never reach the machine's
// systemd.
inline constexpr const char* kRootVar = "QVL_SYSTEMD_ROOT";
std::string DefaultRoot();
inline std::function<std::string()> Root = DefaultRoot;

// The program, by its path in the table of programs.
inline constexpr std::string_view kSystemctl = "/usr/bin/systemctl";

// systemd is the init system: /run/systemd/system exists.
bool Running();

// A label that may become a unit's file name: dot-separated parts of letters,
// digits and dashes, each beginning with a letter or digit.
bool ReverseDNS(std::string_view label);

// One argument of an ExecStart line, quoted so that systemd reads back exactly
// these bytes: in double quotes, with backslash escapes, "%%" and "$$".
std::string QuoteArg(std::string_view arg);
// The units' text for a job.
std::string ServiceUnit(const Job& job);
std::string TimerUnit(const Job& job);  // only for jobs with a StartInterval

// Where the domain's units live.
std::string UnitDir(const Domain& d);

// Returned by the operations of an agent when its person's user manager can't
// be reached: the caller loads the job with a keeper of its own instead.
inline constexpr int kUseKeeper = -1;

// The subcommands, answering as launchd's: 0, or its error number with the
// message on standard error.
int Bootstrap(const Job& job);
int Bootout(const Target& t);
int Print(const Target& t);
int Kickstart(const Target& t, bool kill_first, bool show_pid);

}  // namespace qvl::launchctl::systemd
