// The welcome-tour steps the desktop app still owes the person
// (welcome-tour.json in the data folder): known steps only, in tour order, and
// a list of nothing but "updates" counts as finished.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/timeval.h"

namespace qvl::tour {

// "phone", "clipboard", "miners", "virozurav", "updates".
const std::vector<std::string>& Steps();

Status Write(const std::vector<std::string>& steps);
std::vector<std::string> Left();
Status Clear();

Status WriteAt(const std::string& path, const std::vector<std::string>& steps, Time at);
std::vector<std::string> LeftAt(const std::string& path);
Status ClearAt(const std::string& path);

}  // namespace qvl::tour
