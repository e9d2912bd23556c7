// What only package wizard's own files and tests share: the working answers,
// the rules that hide the optional pages, the finish step and the review.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wizard/wizard.h"

namespace qvl::wizard::detail {

// The extras shown at the end of the review.
struct trapAnswers {
  bool asked = false;
  bool clippersSupported = false, minersSupported = false;
  bool clippers = false, miners = false;
  bool shieldAsked = false, shieldSupported = false;
  std::vector<std::string> lists;
  bool undoSupported = false, undo = false;
};

// What the last page summarises.
struct reviewFacts {
  std::string mode;
  int count = 0;  // decoys
  std::string preset;
  std::string phoneKind;
  std::string ntfyTopic;
  bool canaryRow = false;
  bool autoUpdate = false;
  std::string learning;
  bool learningMatters = false;
  trapAnswers traps;
};

struct wizard {
  WizardInput in;
  install::Options opts;  // its Baits and Preset are answers themselves

  std::string mode;
  bool sync = true;
  std::vector<std::string> warnActs, critActs;
  std::string learning;
  std::string phoneKind;
  std::string ntfyServer, ntfyTopic, ntfyToken;
  std::string discordURL;
  std::string poToken, poKey;
  config::EmailConfig email;
  std::string portText;
  std::string phoneLevel;
  bool clippers = false, miners = false;
  std::vector<std::string> lists;
  bool canary = false;
  std::string canaryEmail;
  bool recent = true;
  bool autoUpdate = true;
  bool final = true;

  std::string syncNote;
  std::vector<std::string> syncIDs;
  int preselected = 0;
  // Fixed when built.
  bool shieldSup = false, undoSup = false, clipSup = false, minerSup = false;
  bool undoOn = false, trapsNew = false, shieldNew = false, updatesNew = false;
  int trapQuestions = 0;

  ui::Form form;

  bool custom() const { return mode == "custom"; }
  bool syncApplies() const { return mode == "recommended" && !syncNote.empty(); }
  bool trapsApply() const { return trapQuestions > 0 && (mode != "keep" || trapsNew); }
  bool shieldApplies() const { return shieldSup && (mode != "keep" || shieldNew); }
  bool warnResponds() const;
  bool updatesApply() const { return mode != "keep" || updatesNew; }

  // The answers as options, and whether to go on.
  std::pair<install::Options, bool> finish() const;
  reviewFacts facts() const;
};

// The answers at their defaults and the form bound to them (it points into
// the record, which therefore never moves).
std::unique_ptr<wizard> newWizard(const WizardInput& in);
// The form's width: the text width less 2, at most 96.
int formWidth();
// Puts the form's pages on the wizard.
void buildForm(wizard& w);

std::string reviewSummary(const reviewFacts& f);
std::vector<std::pair<std::string, std::string>> rows(const trapAnswers& t);
// A backslash before every "\", "_", "*" and "`".
std::string noteText(std::string_view s);
// 10 characters of "abcdefghijkmnpqrstuvwxyz23456789" from secure random bytes.
std::string randomWord();
std::string presetShort(std::string_view id);
std::string presetLabel(std::string_view id);
std::vector<std::string> without(const std::vector<std::string>& list, const std::vector<std::string>& drop);
// A decimal integer as typed (an optional sign, then digits only).
std::optional<long long> parseInt(std::string_view s);
// The ntfy server's check: blanks and one trailing "/" dropped, then the
// server rules.
Status serverCheck(const std::string& s);
// The response words offered for both tiers, in order.
const std::vector<std::string>& responseActions();

}  // namespace qvl::wizard::detail
