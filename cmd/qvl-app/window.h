// The window of qvl-app (GTK and WebKit, all in window.cpp).
#pragma once

#include <string>
#include <vector>

#include "app.h"

namespace qvl::app {

// Builds and runs the window; returns the exit status when it has closed.
int run(App& a, const std::vector<std::string>& args);

// Puts the navigation guard in place on the main thread (queued, no wait).
void tryInstallGuard();
// The native renderer's name ("" when it is not known).
std::string glRenderer();

// The single-instance lock: true when this process is the one copy (it then
// listens for second starts and hands them to `a.second`); false when it
// handed its arguments to the running copy and should end.
bool takeInstance(App& a, const std::vector<std::string>& args);

}  // namespace qvl::app
