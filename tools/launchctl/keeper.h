// The keeper of one loaded job: a process of its own that starts the job,
// restarts it as its description asks, stops it when the job is booted out
// and reports every change in the job's status file.
//
// Requests reach the keeper as signals:
//   SIGTERM  boot out: TERM to the job's process group, KILL after its
//            ExitTimeOut, then the keeper ends (freeing the job's lock)
//   SIGUSR1  kickstart: start the job unless it runs
//   SIGUSR2  kickstart -k: stop a running job the same way, then start it
// Carried-out kickstarts are counted in the status ("handled").
#pragma once

#include "job.h"

namespace qvl::launchctl {

// Starts a keeper for the job, detached from the caller (its own session,
// not the caller's child, standard streams on /dev/null). `lock` is the
// job's lock, which passes to the keeper. Returns once the keeper has started
// the job (when it starts at load) and written its first status.
Status StartKeeper(const Job& job, File lock);

}  // namespace qvl::launchctl
