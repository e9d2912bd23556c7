// Inside the doctor: the system as the hooks give it, the real one where a
// hook is empty.
#pragma once

#include <string>

#include "doctor/doctor.h"

namespace qvl::doctor::detail {

bool isRoot();
std::string serviceStatus();
qvl::Result<std::string> serviceProgram();
bool watching();
std::shared_ptr<undo::System> undoSystem();
bool shieldSupported();
// The service counts as installed unless launchd knows nothing of it.
bool installed(const std::string& status);

}  // namespace qvl::doctor::detail
