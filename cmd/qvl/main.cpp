// qvl: the person's console, the installer and, started by launchd with
// `service run`, the background service.
#include "cli/cli.h"

int main(int argc, char** argv) {
  qvl::cli::Version = "v0.12.3";
  return qvl::cli::Execute(argc, argv);
}
