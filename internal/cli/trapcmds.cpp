// The setup commands of the extra traps: `canary` (tokens registered with the
// canary-token service), `clipboard` and `miners` (traps this platform does
// not have, except the key of a clipboard bait address, which is always
// there), and the hidden `signed-by-microsoft`.

#include <unistd.h>

#include "base/jsonf.h"
#include "base/text.h"
#include "cli/internal.h"
#include "clipbait/clipbait.h"
#include "config/secrets.h"
#include "install/install.h"
#include "paths/paths.h"
#include "platform/platform.h"
#include "ui/ui.h"

namespace qvl::cli::detail {

namespace {

// Sets up and shows canary tokens, gives out the key of a clipboard bait, and answers the other
// trap commands with an "unsupported" error. canaryOn and canaryStatus work on the same stored
// secrets, where the list of tokens itself is the on/off state. clipboardKey finds the record of
// an address in the data folder, makes the keys again from the stored seed and shows one only if
// it leads back to that address. The add functions at the end build the commands and connect them
// to these handlers, some of which leave the check for administrator rights to the command's own
// lambda.
void line(std::string_view s) {
  fwrite(s.data(), 1, s.size(), stdout);
  fwrite("\n", 1, 1, stdout);
}

constexpr std::string_view kEmailExample = "qvl canary on --email you@example.com";

struct EmailInput {
  std::string Email;
};

}  // namespace
}  // namespace qvl::cli::detail

namespace qvl::jsonf {
// The specialization can't be declared inside cli::detail, so that namespace is closed before it
// and opened again after it. EmailInput can still be named here although it sits in an unnamed
// namespace, because this is the same source file.
template <>
struct TableOf<cli::detail::EmailInput> {
  static constexpr const char* kName = "EmailInput";
  static const Table<cli::detail::EmailInput>& Get() {
    static const Table<cli::detail::EmailInput> t = {F("email", &cli::detail::EmailInput::Email)};
    return t;
  }
};
}  // namespace qvl::jsonf

namespace qvl::cli::detail {

namespace {

Status canaryStatus() {
  if (auto st = requireAdmin(); !st) return st;
  // The config isn't used further: it is loaded so that a broken or missing one is reported before
  // any state is shown.
  if (auto cfg = mustConfig(); !cfg) return Fail(cfg.error());
  auto sec = config::LoadSecrets();
  if (!sec) return Fail(sec.error());
  // There is no separate switch: one stored token is enough to count as on.
  if (!sec->Canary.Tokens.empty()) {
    std::vector<std::string> kinds;
    for (const auto& t : sec->Canary.Tokens) kinds.push_back(t.Kind);
    line("Canary tokens are " + ui::Good.Render("on") + ": " + JoinStrings(kinds, ", ") +
         ui::Muted.Render(", emailing " + sec->Canary.Email));
  } else {
    line("Canary tokens are " + ui::Bad.Render("off") + ".  " + ui::Hint("Make them:", kEmailExample));
  }
  return Ok();
}

// Takes the address from the flag, or from standard input when the flag is empty. The checks run
// before MakeCanaryTokens, so a bad address, or one that differs from that of the existing tokens,
// leaves everything as it was.
Status canaryOn(const std::string& flag) {
  std::string email = flag;
  if (!flag.empty()) {
    if (auto st = requireAdmin(); !st) return st;
  } else {
    // Checked here without requireAdmin, and before anything is read, so a refusal leaves standard
    // input untouched.
    if (geteuid() != 0)
      return Fail(Error::Refusal("this needs administrator rights: run it from an administrator terminal (its "
                                 "settings come on standard input, which can't follow it into a new window)"));
    EmailInput in;
    if (auto st = readStdinJSON(in, kEmailExample); !st) return st;
    email = in.Email;
  }
  // Trimmed before the check, so blanks or a line break around the address do no harm.
  email = std::string(TrimSpace(email));
  if (!config::ValidEmail(email)) return Fail(Error::Refusal(Quote(email) + " isn't an email address"));
  auto cfg = mustConfig();
  if (!cfg) return Fail(cfg.error());
  auto sec = config::LoadSecrets();
  if (!sec) return Fail(sec.error());
  // A token writes to the address it was registered with, for good: recording
  // another one would make `qvl canary` name an address no token writes to.
  if (const std::string to = install::CanaryAddress(*sec, email); !EqualFold(to, email))
    return Fail(Error::Refusal(fmt::format(
        "your canary tokens already email {}, and a token keeps the address it was made for: nothing was changed",
        to)));
  // From here on the spelling that CanaryAddress returns is used. It can differ from the typed one
  // only in case, as anything else was refused above.
  email = install::CanaryAddress(*sec, email);
  // Must be taken before MakeCanaryTokens, which adds to the same secrets: it is the only way to
  // tell afterwards what a failed call still made.
  const size_t before = sec->Canary.Tokens.size();
  auto made = install::MakeCanaryTokens(*cfg, *sec, email);
  // On failure the count is not returned: what the secrets gained tells.
  const size_t now = sec->Canary.Tokens.size();
  // A failure that took the list from 1 token to 3 gives 3 - 1 = 2 added. The min keeps the
  // unsigned subtraction from wrapping: 0 now and 1 before gives 0 - 0 = 0.
  const size_t added = made ? static_cast<size_t>(*made) : now - std::min(now, before);
  // Only a failure that made nothing ends here. If some tokens were made, the command goes on,
  // shows the error as a warning and returns the result of the reload.
  if (!made && added == 0) return Fail(made.error());
  // The number is the total now stored, not just those added by this call.
  line(ui::Good.Render("✓") + " " + fmt::format("{} canary token(s), alerts go to {}", now, email));
  if (!made) line(ui::Warning.Render("!") + " " + ui::Text.Render(made.error().Text()));
  if (added > 0)
    line(ui::Muted.Render(
        "Baits planted from now on carry them (`qvl bait remove` and `qvl bait add` plant one again)."));
  // The service is told even when no token was added.
  return reloadService();
}

// How to import the key for each known coin. The texts complete the phrase "use it in ...", so
// they start with an article and have no full stop.
constexpr std::pair<std::string_view, std::string_view> kWallets[] = {
    {clipbait::kBitcoin, "a Bitcoin wallet: import it as a private key (WIF), legacy address"},
    {clipbait::kBitcoinSegwit, "a Bitcoin wallet: import it as a private key (WIF), native segwit (p2wpkh) address"},
    {clipbait::kEthereum, "an Ethereum wallet (MetaMask and the like): import it as a private key"},
    {clipbait::kTron, "a Tron wallet (TronLink and the like): import it as a private key"},
};

std::string walletWords(std::string_view coin) {
  for (const auto& [c, words] : kWallets)
    if (c == coin) return std::string(words);
  // A coin without an entry still gets usable words built from its name, so a missing entry here
  // doesn't break `clipboard key`.
  return "a wallet for " + std::string(coin) + ": import it as a private key";
}

Status clipboardUnsupported() { return Fail(platform::Unsupported("the clipboard bait")); }
Status minersUnsupported() { return Fail(platform::Unsupported("the miner trap")); }

}  // namespace

// Doesn't check for administrator rights itself, although it reads the secrets and prints a
// private key: a caller has to do that first, as the `key` command does. An address without a
// record is refused before the secrets are loaded.
Status clipboardKey(std::string_view address) {
  const std::string data = paths::DataDir();
  auto entry = clipbait::Lookup(data, address);
  if (!entry) return Fail(exitf("{} isn't an address QVL put out as a bait", address));
  auto sec = config::LoadSecrets();
  if (!sec) return Fail(sec.error());
  // The last argument is a callback that drops whatever it is given, so nothing from this step
  // reaches the output.
  auto keys = clipbait::KeysFromSeed(sec->ClipboardSeed, data, [](fmt::string_view, fmt::format_args) {});
  // The record was matched without regard to blanks and case; the address
  // made again must be that one.
  const std::string again = keys ? clipbait::Address(*keys, entry->coin, entry->index) : std::string();
  // Keys that couldn't be made leave again empty, so both failures end here, and keys can be used
  // without a check below. The comparison keeps the command from showing a key that doesn't belong
  // to the address, as happens when the seed is no longer the one the bait was made from.
  if (again.empty() || !EqualFold(again, TrimSpace(address)))
    return Fail(exitf("QVL put {} out, but its key can't be made again (was QVL reinstalled since?)", address));
  const std::string key = clipbait::PrivateText(*keys, entry->coin, entry->index);
  const std::string how = "Use it in " + walletWords(entry->coin) + ".";
  // The lambda holds copies, because it may be called after this function has returned: address is
  // only a view of the caller's text, and entry and key are locals. The object it builds contains
  // the private key in full, like the printed text.
  setDetails([address = std::string(address), coin = entry->coin, key, how, at = entry->at] {
    jsonf::Json d = jsonf::Json::object();
    d["address"] = address;
    d["coin"] = coin;
    d["key"] = key;
    d["how"] = how;
    d["putOut"] = jsonf::Codec<Time>::Put(at);
    return d;
  });
  // Shown in local time, while the details above get the stored time through the codec.
  const Civil c = entry->at.Local().Fields();
  // Only the year, hour and minute are padded: day 5 at 7:09 prints as "5", then the month and
  // year, then "07:09".
  const std::string when =
      fmt::format("{} {} {:04d} {:02d}:{:02d}", c.day, monthAbbr(c.month), c.year, c.hour, c.minute);
  line("");
  line(" " + ui::Text.Render("Bait address ") + ui::Title.Render(address) +
       ui::Muted.Render(" (" + entry->coin + ", put out " + when + ")"));
  line(" " + ui::Text.Render("Private key  ") + ui::Command.Render(key));
  line("");
  line(" " + ui::Muted.Render("To get anything sent to it back, use it in " + walletWords(entry->coin) + "."));
  line(" " + ui::Muted.Render("Anyone with this key can take what's there: don't share it."));
  return Ok();
}

void addCanaryCmd(Command& root) {
  auto c = NewCommand("canary [on]", "Canary tokens: baits that email you when someone uses them");
  c->GroupID = "setup";
  c->Args = ArgRule::MaxArgs(1);
  c->Long =
      "Canary tokens are fake AWS keys and a link, made with the free canary-token service and hidden in your baits.\n"
      "If a stealer gets away with the files and uses them later, you get an email, even if this computer never\n"
      "got the chance to warn you. Your email address is shared with that service.\n"
      "`qvl canary on --email <address>` makes them (or give the address as JSON on standard input, an object with\n"
      "the key \"email\"). Baits planted from then on carry them. Once made, a token can only be switched off at\n"
      "the canary-token service.";
  c->Run = [](Command&, const std::vector<std::string>&) { return canaryStatus(); };
  auto on = NewCommand("on", "Make canary tokens that email this address");
  on->Args = ArgRule::NoArgs();
  // The reference points into the `on` command. Moving the owning pointer into the parent leaves
  // the command where it is, so the handler still sees the parsed value.
  std::string& email = on->String("email", "", "",
                                  "where the canary-token service writes (without it, the address is read as JSON "
                                  "on standard input)");
  on->Run = [&email](Command&, const std::vector<std::string>&) { return canaryOn(email); };
  c->Add(std::move(on));
  root.Add(std::move(c));
}

// Adds both traps with their full help texts, although of their commands only `clipboard key` does
// its work here.
void addTrapCmds(Command& root) {
  auto clip = NewCommand("clipboard [on|off|test]", "Detect clippers with a fake wallet address on the clipboard");
  clip->GroupID = "setup";
  clip->Args = ArgRule::MaxArgs(1);
  clip->Long =
      "Clippers swap a crypto wallet address you copied for the attacker's, so that your payment goes to them.\n"
      "With this trap on, while nobody is using the PC, QVL now and then puts a bait wallet address on the\n"
      "clipboard for a few seconds and watches it: a program that swaps it is frozen, cut off and reported.\n"
      "The clipboard is put back right after, and the bait never shows up in clipboard history.\n"
      "The bait is a real address whose key QVL holds, so nothing sent to it is lost (`qvl clipboard key`).\n"
      "Plain text on the clipboard is saved and put back; any other content (files, pictures) means no bait.";
  // One word is accepted, so "on" and "off" reach this handler and get the same answer as the bare
  // command.
  clip->Run = [](Command&, const std::vector<std::string>&) { return clipboardUnsupported(); };
  auto key = NewCommand("key <address>", "The private key of a bait address, should anything ever be sent to one");
  key->Args = ArgRule::ExactArgs(1);
  // Rights are checked before the address is looked up, so without them the command doesn't reveal
  // whether an address was a bait. ExactArgs(1) guarantees that args[0] exists.
  key->Run = [](Command&, const std::vector<std::string>& args) -> Status {
    if (auto st = requireAdmin(); !st) return st;
    return clipboardKey(args[0]);
  };
  clip->Add(std::move(key));
  auto ctest = NewCommand("test", "Watch it catch a harmless fake clipper");
  ctest->Args = ArgRule::NoArgs();
  ctest->Long =
      "Starts a harmless fake clipper from the Temp folder and has QVL put a bait out right away.\n"
      "Don't touch the mouse or keyboard for a few seconds; the clipboard is put back afterwards.";
  // The check for rights comes first, so without them the answer is about rights and not about the
  // missing trap.
  ctest->Run = [](Command&, const std::vector<std::string>&) -> Status {
    if (auto st = requireAdmin(); !st) return st;
    return clipboardUnsupported();
  };
  clip->Add(std::move(ctest));
  root.Add(std::move(clip));

  auto miners = NewCommand("miners [on|off|test]", "Detect hidden crypto miners with a fake mining pool");
  miners->GroupID = "setup";
  miners->Args = ArgRule::MaxArgs(1);
  miners->Long =
      "A hidden miner must reach a mining pool to be paid, and nearly all of them use a few dozen public pools.\n"
      "With this trap on, those pools' names lead to a fake pool on this PC: a program that logs in there to mine\n"
      "is frozen, cut off and reported, with the wallet it mines for and where it came from.\n"
      "Only the pools' names change and nothing is sent anywhere. The pools' websites don't open while it is on:\n"
      "if you mine knowingly, turn it off.";
  // As with the clipboard, the state words aren't looked at: the bare command, "on" and "off" end
  // in the same error.
  miners->Run = [](Command&, const std::vector<std::string>&) { return minersUnsupported(); };
  auto mtest = NewCommand("test", "Watch it catch a harmless fake miner");
  mtest->Args = ArgRule::NoArgs();
  mtest->Long =
      "Starts a harmless fake miner from the Temp folder. It looks up a real pool's name, which the trap points at\n"
      "QVL's fake pool, and logs in there. Nothing leaves the computer.";
  // Keeps the same order as the clipboard test: rights first, then the "unsupported" error.
  mtest->Run = [](Command&, const std::vector<std::string>&) -> Status {
    if (auto st = requireAdmin(); !st) return st;
    return minersUnsupported();
  };
  miners->Add(std::move(mtest));
  root.Add(std::move(miners));
}

void addSignedByMicrosoftCmd(Command& root) {
  auto c = NewCommand("signed-by-microsoft <file>", "");
  c->Args = ArgRule::ExactArgs(1);
  c->Hidden = true;
  // Fails for every argument without opening the file, so the error says nothing about whether the
  // file exists.
  c->Run = [](Command&, const std::vector<std::string>& args) -> Status {
    return Fail(exitf("{} isn't signed by Microsoft: checking for Microsoft's signature is only done on Windows",
                      args[0]));
  };
  root.Add(std::move(c));
}

}  // namespace qvl::cli::detail
