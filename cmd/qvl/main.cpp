// qvl: the person's console, the installer and, started by launchd with
// `service run`, the background service.
#include <string_view>

#include "cli/cli.h"
#include "service/service.h"

int main(int argc, char** argv) {
  // The service reads its control signals on one thread, so they are blocked
  // before any thread starts. Only for the service: a command run by a
  // person must still end on Ctrl-C.
  if (argc >= 3 && std::string_view(argv[1]) == "service" && std::string_view(argv[2]) == "run")
    qvl::service::BlockSignals();
  qvl::cli::Version = "v0.12.3";
  qvl::cli::hooks::VersionSinks.push_back([](const std::string& v) { qvl::service::Version = v; });
  qvl::cli::hooks::ServiceRun = qvl::service::Run;
  return qvl::cli::Execute(argc, argv);
}
