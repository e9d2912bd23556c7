// The guided setup of `qvl install` and `qvl configure`: a few terminal pages
// whose answers become the installer's options, and the same answers taken
// from an existing install without asking (`--yes --keep-settings`). Nothing
// here writes anything; the caller fills the options' version, account and
// tour and runs the steps.
//
//   auto r = wizard::RunWizard({.User = person, .Plan = plan, .Cfg = cfg});
//   if (r && !r->Ok) { /* cancelled: change nothing */ }
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "baits/catalog.h"
#include "base/error.h"
#include "config/config.h"
#include "config/secrets.h"
#include "install/install.h"
#include "ui/form.h"

namespace qvl::wizard {

struct WizardInput {
  config::UserInfo User;                   // the person whose files are protected
  std::vector<baits::Availability> Plan;   // every catalog decoy and whether it can be planted
  std::optional<config::Config> Cfg;       // the existing install's settings; none on a first install
  std::optional<config::Secrets> Secrets;  // none counts as an empty record
  bool Custom = false;                     // open an existing install straight in the custom mode
};

struct WizardResult {
  install::Options Options;
  bool Ok = false;  // false: the person quit or cancelled, nothing is to change
};

// Runs the form on the terminal (standard input and output) and gives the
// answers as options. Quitting is not an error.
Result<WizardResult> RunWizard(const WizardInput& in);
// The options of an existing install as they are, asking nothing.
install::Options KeepOptions(const WizardInput& in);

// The toolkit's keys with filtering off in every list, so typing never
// filters one.
ui::FormKeys KeyMap();
// An http(s) address with a host, else "enter a full URL starting with https://".
Status validURL(std::string_view text);
// Exactly one e-mail address in message-header form (a display name with the
// address in angle brackets is fine), else "enter a valid email address".
Status validEmail(std::string_view text);

}  // namespace qvl::wizard
