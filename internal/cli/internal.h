// What the command line's own files and tests share: the global options, the
// JSON-lines mode, the administrator gate, standard-input settings and the
// pieces of the root's pages.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "alerts/alerts.h"
#include "autopsy/record.h"
#include "base/error.h"
#include "base/jsonf.h"
#include "base/text.h"
#include "cli/tree.h"
#include "config/config.h"
#include "config/public.h"
#include "config/secrets.h"
#include "config/state.h"
#include "respond/respond.h"
#include "takedown/takedown.h"
#include "trust/trust.h"

namespace qvl::cli::detail {

// ---- Global options and the process ------------------------------------------

struct Globals {
  bool json = false;            // machine output, one result line
  bool yes = false;             // never ask; refuse instead of asking for rights
  bool elevated_pause = false;  // accepted and never read
  bool capturing = false;       // the capture of standard output is running
  std::vector<std::string> args;  // the process's arguments, argv[0] first
};
Globals& G();

namespace hooks {
// Standard input is a terminal.
inline std::function<bool()> StdinIsTerminal;
// Ends the process at once with the status (after a failed re-run).
inline std::function<void(int)> Exit;
// The app channel's socket (empty: the fixed one under the data root).
inline std::function<std::string()> AppSocket;
// Tells the running service to read its settings again (svcctl's reload
// signal when unset).
inline std::function<Status()> Reload;
// The program the safe test copies as its fake stealer (this executable
// when unset; a test program points it at the built qvl).
inline std::function<Result<std::string>()> TestExecutable;
// The service's state word (svcctl's Status when unset).
inline std::function<std::string()> ServiceState;
// A multiple choice on the terminal: the title, the description, the
// options and which are preselected; the chosen indexes, or nothing when it
// was broken off.
inline std::function<std::optional<std::vector<size_t>>(const std::string& title, const std::string& description,
                                                        const std::vector<std::string>& options,
                                                        const std::vector<bool>& preselected)>
    ChooseMany;
}  // namespace hooks
bool stdinIsTerminal();

// errContinued: the command was done by its re-run under sudo; success,
// never printed.
inline const Error errContinued = Error::Sentinel("continued in the administrator window");

// A command's error from a format.
template <class... A>
Error exitf(fmt::format_string<A...> f, A&&... args) {
  return Error::New(fmt::format(f, std::forward<A>(args)...));
}

// The settings, or LoadConfig's error unchanged.
Result<config::Config> mustConfig();

// ---- Administrator rights ------------------------------------------------------

Status requireAdmin();
// The executable's absolute path.
Result<std::string> exePath();

// Standard input, read whole (at most 65,536 bytes), refusing a terminal.
Result<std::string> readStdinText(std::string_view example);
// The first JSON value and whether anything but white space follows it.
Status decodeOneValue(std::string_view text, jsonf::Json& out);

// Fills `target` from one JSON value on standard input. A key the record
// doesn't have is refused at every depth, not only at the top.
template <class R>
Status readStdinJSON(R& target, std::string_view example) {
  auto text = readStdinText(example);
  if (!text) return Fail(text.error());
  jsonf::Json j;
  if (auto st = decodeOneValue(*text, j); !st) return st;
  jsonf::RefuseUnknownKeys strict;
  if (auto st = jsonf::DecodeInto(j, target); !st)
    return Fail(Error::Wrapping("standard input isn't the settings this takes: " + st.error().Text(), st.error()));
  return Ok();
}

Result<long long> grantUID(long long uid);
// Asks the service over the app channel for a ticket for the uid.
Result<std::string> mintTicket(long long uid);

// ---- JSON-lines mode --------------------------------------------------------------

// Starts capturing standard output; the end function stops and returns the
// captured text.
std::function<std::string()> captureStdout();
void step(std::string_view text);
// The details of the result line: encoded only when the line is written.
void setDetails(std::function<jsonf::Json()> encode);
template <class T>
void setDetails(std::shared_ptr<T> value) {
  setDetails([value]() -> jsonf::Json {
    if constexpr (jsonf::HasTable<T>) return jsonf::Encode(*value);
    else return jsonf::Json(*value);
  });
}
// Writes the result line; a failure to write it comes back.
Status printJSON(const Error* err, std::string_view captured);
std::string plainMessage(std::string_view text);
bool banner(std::string_view line);
// Forgets the details and the writer (between runs in one test process).
void resetJSONMode();
// How long the end of the capture waits for other holders of the pipe.
inline std::atomic<int> captureGraceMs{3000};

// ---- Pages and commands ----------------------------------------------------------

inline constexpr std::string_view kTagline = "Tripwires for the programs that steal your secrets";
std::string rootHelp(Command& root);
std::string renderWelcome();
Status welcome();
// The status, printed once from the settings, state and newest alerts, or the
// public status when those can't be read.
Error notBuilt();
// The setup commands.
void addInstallCmd(Command& root);
void addConfigureCmd(Command& root);
void addUninstallCmd(Command& root);
// The card after an install or repair, and the count of decoys still waiting.
std::string renderDoneCard(const config::Config& c, const config::State* st, const config::Secrets* sec, bool first);
std::string doneCard(bool first);
std::string waitingLine(const config::State* st);
// The `undo` group, and its settings in a sentence.
void addUndoCmd(Command& root);
std::string undoSettingsLine(const config::Undo& u);
// The `virozurav` group.
void addVirozuravCmd(Command& root);
// The `bait` group.
void addBaitCmd(Command& root);
// The `update` group.
void addUpdateCmd(Command& root);
// The update channel of this computer: from the settings ("stable" when not
// installed), else from the public status.
Result<std::string> channelFrom(const std::function<Result<config::Config>()>& settings,
                                const std::function<Result<config::Public>()>& status);
// A finished update in the state; app news owed when none are marked.
void recordUpdated(const std::string& from, const std::string& to);
void oweAppNews();
// The person of the settings, else the one chosen automatically.
Result<config::UserInfo> settingsPerson();

// ---- Settings commands ----------------------------------------------------------------

// `preset`, and the response pieces the card shares: a comma-separated list of
// action words, and what happens to a critical reader in a few words.
void addPresetCmd(Command& root);
Result<std::vector<config::Action>> parseActions(std::string_view text);
std::string responseLine(const config::Config& cfg);

// One on/off setting: shown without a word, switched with "on" or "off",
// saved, then the service told.
struct Switch {
  std::string Command;  // as typed after qvl: "instant", "update auto"
  std::string Short;
  std::string Long;
  std::string Status;   // "Instant freeze is "
  std::string OnWord = "on", OffWord = "off";
  std::string Confirm;  // " Instant freeze "
  bool AsTyped = false;  // the confirmation repeats the word as typed (else lower-cased)
  bool config::Config::*Field = nullptr;
  bool OnMeans = true;  // the field's value when the feature is on
};
// The switches by command: instant, recorder, agents, recent, update auto.
const Switch& switchNamed(std::string_view command);
Status runSwitch(const Switch& s, const std::vector<std::string>& args);
// Adds the switch as a child of `parent`, named by the last word of its command.
void addSwitchCmd(Command& parent, std::string_view command);

// `phone` and its subcommands; phoneSet validates, merges and saves a channel
// (the body of `phone set`).
void addPhoneCmd(Command& root);
Status phoneSet(bool sendTest, config::PhoneSetting setting);
// The words for a phone tier: "every alert this Mac shows you", …
std::string phoneTierWords(std::string_view tier);

// ---- After a catch -----------------------------------------------------------------

// Text on standard output, as it is / with a line feed.
void print(std::string_view s);
void println(std::string_view s);
// Text a program chose (names, paths, signers, rule texts, echoed words)
// made safe for the terminal the way the alert views show it: escape
// sequences, direction overrides and other hidden characters written as
// "‹U+XXXX›", invalid UTF-8 as U+FFFD. `visibleLines` keeps line feeds and
// tabs, for messages made of several lines.
std::string visible(std::string_view text);
std::string visibleLines(std::string_view text);
// Tells the service to reload its settings (hooks::Reload, else svcctl).
Status reloadService();

// Local times for people: "Mon 14:05" and "Mon Mar 7 14:05".
std::string dayClock(const Time& t);
std::string dayDate(const Time& t);
// "Jan" for 1 … "Dec" for 12.
std::string_view monthAbbr(int month);

// Decoy ID → decoy name from the state file; empty when it can't be read.
std::map<std::string, std::string> baitNames();

// The alert table and the detail view, as plain text until the terminal
// toolkit draws them.
// "suspicious", "critical" or "info" in the tier's colour.
std::string tierWord(std::string_view tier);
// The time left until `t`, in words ("2 days 3 hours", "40 minutes").
std::string untilWords(const Time& t);

// The step of the alert's to-do list a person means: by number (1 to 3
// digits) or by its 12-hex-digit key.
struct StepPick {
  std::string ID;
  std::string Text;
  std::vector<std::string> Steps;
};
Result<StepPick> stepOf(const alerts::Alert& a, std::string_view arg);
void addAlertsCmd(Command& root);

// Prints a response report (✓ lines, ✗ errors, or the "Nothing to undo" line).
void printReport(const respond::Report& r);
// A fingerprint of the alert's program: its SHA-256 in lower-case hex, or
// empty and why not.
using FingerprintFunc = std::function<std::pair<std::string, std::string>(const alerts::Alert&)>;
// The program as the catch saw it: hashed only while a process the alert froze
// (`caught`, taken from the state before it was let go) still lives and the
// file at the image path is still its running image (same device, inode, size
// and modification time before and after hashing); else nothing, since the
// file may have been swapped since the catch. 4 s, at most 512 MiB.
std::pair<std::string, std::string> fingerprintCaught(const alerts::Alert& a,
                                                      const std::vector<config::FrozenProcess>& caught);
// Waits (200 ms polls up to `limit`) for the service to store the hash, then
// asks `fingerprint`; the stored alert is never changed.
alerts::Alert fingerprinted(const alerts::Alert& a, const std::function<Result<alerts::Alert>(std::string_view)>& load,
                            const FingerprintFunc& fingerprint, std::chrono::nanoseconds limit);
void addActCmds(Command& root);  // trust, kill, resume, release (in that order)

// Rules: merged by program, saved, then the service told.
Status addIgnore(const std::vector<config::IgnoreRule>& rules);
// The one refusal of `ignore add`, or empty.
std::string tricksRuleProblem(std::string_view pattern, std::string_view signer, bool allow_tricks);
struct RuleDetail {
  std::string ID;
  int Number = 0;
  config::IgnoreRule Rule;
  std::string Says;
};
std::vector<RuleDetail> ruleDetails(const std::vector<config::IgnoreRule>& rules,
                                    const std::map<std::string, std::string>& names);
void addIgnoreCmd(Command& root);

struct SuggestionDetail {
  std::string ID;
  config::IgnoreRule Rule;
  std::string Tier;
  int Count = 0;
  Time Last;
  bool Recommended = false;
  std::string Says;
  std::vector<std::string> Alerts;
};
std::vector<SuggestionDetail> suggestionDetails(const std::vector<trust::Suggestion>& s,
                                                const std::map<std::string, std::string>& names);
// A path longer than 70 characters as its first 34, "…" and its last 35.
std::string shortPath(std::string_view path);
void addLearnCmd(Command& root);
void addDoctorCmd(Command& root);

// The safe test's fake stealer: a copy of this program in a temporary folder,
// run as the person.
struct testReader {
  std::string Path;
  uint32_t PID = 0;
  std::string As;  // "as <name>"
  int child = -1;  // the process while held

  // Kills the process, waits up to 5 s, deletes the copy; again: only deletes.
  void Close();
};
Result<testReader> startTestReader(std::string_view exe, const std::string& decoy);
// The reader's folders in the order tried (TMPDIR or /tmp, /private/tmp, /Users/Shared).
std::vector<std::string> testReaderDirs();
void addTestReaderCmd(Command& root);

std::string testReason(const alerts::Alert& a);
std::string renderTestResult(const alerts::Alert& a, bool phone_warn, const std::string& phone);
// Adds the phone keys to `details`; the Phone row's text and whether it is a
// problem.
std::pair<bool, std::string> testPhone(const std::string& alert_id, jsonf::Json& details);
Status runTest();
// `qvl install` with no flags given: the guided setup on a terminal.
Status guidedInstall();
void addTestCmd(Command& root);

alerts::Alert demoAlert();
void addNotifyCmd(Command& root);
// `autopsy` and `export-ioc`, and their pieces.
void addAutopsyCmd(Command& root);
void addExportIOCCmd(Command& root);
// `report` and `reports`: the one-shot report pages.
void addReportCmds(Command& root);
std::string indentWrap(std::string_view text, int width);
// Writes a new file as the person in their folder, numbering the name from
// " (2)" on until one is free; `written` names it.
Status writeNew(const std::string& folder, const std::string& base, const std::string& ext, std::string_view bytes,
                const config::UserInfo& person, std::string& written);

// ---- Takedowns ------------------------------------------------------------------

namespace hooks {
// Deletes a webhook (a takedown::Client's DeleteWebhook when unset).
inline std::function<takedown::Outcome(const takedown::Context&, std::string_view address)> DeleteWebhook;
}  // namespace hooks
// The n-th address of an alert's autopsy, by its number as typed.
struct PickedAddress {
  int N = 0;
  autopsy::Address Address;
};
Result<PickedAddress> addressAt(const alerts::Alert& a, std::string_view number);
// A webhook deletion with its checks; `note` stores the takedown in the alert.
struct TakedownDone {
  int N = 0;
  alerts::Takedown Takedown;
};
Result<TakedownDone> deleteWebhook(const takedown::Context& ctx, const alerts::Alert& a, std::string_view number,
                                   bool offline, const std::function<Status(const alerts::Takedown&)>& note);
// `ioc` and its subcommands.
void addIocCmd(Command& root);

// `canary`, `clipboard` and `miners`, and the hidden `signed-by-microsoft`.
void addCanaryCmd(Command& root);
void addTrapCmds(Command& root);
void addSignedByMicrosoftCmd(Command& root);
// The work of `clipboard key`: the key of a bait address QVL put out.
Status clipboardKey(std::string_view address);

}  // namespace qvl::cli::detail
