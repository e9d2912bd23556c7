// `qvl autopsy`: the stored autopsy of a caught program laid out in the
// terminal (or looked into again with --now), and `qvl export-ioc`: the file
// of what is safe to share about it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "alerts/alerts.h"
#include "autopsy/report.h"
#include "autopsy/run.h"
#include "autopsy/staged.h"
#include "baits/owner.h"
#include "base/text.h"
#include "cli/internal.h"
#include "config/state.h"
#include "paths/paths.h"
#include "procinfo/procinfo.h"
#include "ui/ui.h"

namespace qvl::cli::detail {

namespace {

// Shows the autopsy stored in an alert, can run a new one on a program that is still alive, and
// writes a shareable file about it. Both commands check for admin rights and load the alert before
// anything else. With --now the new findings are saved into the alert first, and the updated alert
// is what gets printed. The export is built fully in memory, then takes one of two ways to disk: a
// new, numbered name in the Downloads folder, or a replaced file at a path of the caller's choice.
void put(std::string_view s) { fwrite(s.data(), 1, s.size(), stdout); }
void line(std::string_view s) {
  put(s);
  put("\n");
}

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A fixed ASCII set, so wrapping doesn't depend on the locale and bytes above 127, as in UTF-8
// text, never count as blanks.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A fresh look at a program that is still there, stored in its alert.
Result<alerts::Alert> lookAgain(const alerts::Alert& a) {
  // Neither config nor state is required: one that fails to load is passed on as null. Without a
  // config the memory image setting counts as not switched off.
  auto cfg = config::LoadConfig();
  auto st = config::LoadState();
  auto c = autopsy::CaseFrom(a, cfg ? &*cfg : nullptr, st ? &*st : nullptr);
  if (!c) return Fail(c.error());
  // One living process is enough to go on, be it in the frozen list or the main one. A PID of 0
  // means there is none and isn't asked about.
  const bool left = std::any_of(c->Frozen.begin(), c->Frozen.end(), [](uint32_t p) { return procinfo::Alive(p, 0); });
  if (!left && !(c->PID != 0 && procinfo::Alive(c->PID, 0)))
    return Fail(Error::New("the program of this alert isn't running any more: there's nothing left to look into"));
  line(ui::Muted.Render("Looking into it (this can take a few seconds)…"));
  // The service's own options, the program's account among them: its staging
  // is told from the person's own new files by who owns them.
  const autopsy::RunOptions o = autopsy::HostOptions(!(cfg && cfg->NoMemoryImage));
  const autopsy::Autopsy found = autopsy::Run(*c, o);
  // Only the Autopsy field is replaced, so the rest of the alert, its ticked steps among them,
  // stays as stored.
  return alerts::Update(a.ID, [&](alerts::Alert& x) { x.Autopsy = autopsy::ToAlert(found); });
}

// Fails with the error of a refused name; the folder itself must be a real
// folder, not a link to one.
Status plainFolder(const std::string& folder) {
  struct stat st {};
  // lstat doesn't follow links, so a link to a folder shows up as a link and fails S_ISDIR; stat
  // would let it through. Any lstat failure gets the same message.
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Fail(Error::Refusal(fmt::format("your Downloads folder isn't there ({})", folder)));
  return Ok();
}

}  // namespace

// Wraps each line of the text on its own and indents it by two spaces. Runs of blanks shrink to
// one space, and the result has no newline at the end. The limit is counted in bytes, without the
// indent, and is never below 20.
std::string indentWrap(std::string_view text, int width) {
  const size_t limit = static_cast<size_t>(std::max(width, 20));
  std::vector<std::string> out;
  for (const std::string& piece : Split(text, "\n")) {
    std::vector<std::string_view> words;
    std::string_view p(piece);
    for (size_t i = 0; i < p.size();) {
      while (i < p.size() && blank(p[i])) ++i;
      size_t j = i;
      while (j < p.size() && !blank(p[j])) ++j;
      // After trailing blanks i and j are both at the end, and no empty word is added. The views
      // point into this piece, so they are only good within this turn of the loop.
      if (j > i) words.push_back(p.substr(i, j - i));
      i = j;
    }
    if (words.empty()) {
      // Keeps empty lines as gaps between paragraphs; joining no words would lose them.
      out.emplace_back("  ");
      continue;
    }
    std::string cur;
    for (std::string_view w : words) {
      // The 1 is the space before the word. A word longer than the limit is never split: it gets a
      // line to itself, and the check for an empty line keeps a bare indent from being put out
      // before it.
      if (!cur.empty() && cur.size() + 1 + w.size() > limit) {
        out.push_back("  " + cur);
        cur.clear();
      }
      if (!cur.empty()) cur += ' ';
      cur.append(w);
    }
    out.push_back("  " + cur);
  }
  return JoinStrings(out, "\n");
}

void printAutopsy(const alerts::Alert& a) {
  const int width = ui::Width();
  line("");
  line(ui::Heading.Render(autopsy::visibleText(a.Title)));
  const Civil c = a.Time.Local().Fields();
  // Months count from 1 here, the table from 0: (1 + 11) % 12 is 0 for Jan, (12 + 11) % 12 is 11
  // for Dec. The remainders also keep odd values above the range from reading past the tables.
  line(ui::Muted.Render(fmt::format("{} {} {} {}, {:02d}:{:02d}:{:02d}  ·  alert {}", kDays[c.weekday % 7],
                                    kMonths[(c.month + 11) % 12], c.day, c.year, c.hour, c.minute, c.second, a.ID)));
  const auto sections = autopsy::Render(a);
  std::string answer, sent;
  if (a.Autopsy) {
    answer = a.Autopsy->Answer;
    // Stays empty when the stored autopsy can't be converted, which the colour choice below treats
    // as not being "nothing".
    if (auto au = autopsy::FromAlert(*a.Autopsy)) sent = au->Sent;
  }
  for (size_t i = 0; i < sections.size(); ++i) {
    line("");
    line(ui::Title.Render(sections[i].Title));
    for (size_t j = 0; j < sections[i].Lines.size(); ++j) {
      std::string text = sections[i].Lines[j];
      // Only the very first line, the verdict, is coloured. "read" is bad unless sent is exactly
      // "nothing", "no-sign" is good, and everything else, a missing autopsy included, is a
      // warning.
      if (i == 0 && j == 0) {
        const ui::Style& s = answer == "read" && sent != "nothing" ? ui::Bad
                             : answer == "no-sign"                 ? ui::Good
                                                                   : ui::Warning;
        text = s.Render(text);
      }
      // With a width of 80 the text gets 76, so with its indent a line ends by column 78.
      line(indentWrap(text, width - 4));
    }
  }
  line("");
}

// Tries names until one is free: base.json, then "base (2).json", up to "base (50).json". The path
// is handed back in written, which is set only on success.
Status writeNew(const std::string& folder, const std::string& base, const std::string& ext, std::string_view bytes,
                const config::UserInfo& person, std::string& written) {
  // The test for an empty string must come first, as the second one reads the first character.
  // Relative paths are refused too.
  if (folder.empty() || folder[0] != '/') return Fail(Error::Refusal("QVL doesn't know your Downloads folder"));
  if (auto s = plainFolder(folder); !s) return s;
  for (int n = 1; n <= 50; ++n) {
    const std::string path = JoinPath(folder, n == 1 ? base + ext : fmt::format("{} ({}){}", base, n, ext));
    Status s = baits::WriteNewFile(path, bytes, person);
    if (s) {
      written = path;
      return Ok();
    }
    // A taken name shows up as EEXIST from the write itself, so there is no separate check that
    // another program could slip in after. Any other error ends the search, since a different name
    // wouldn't help.
    if (IsErrno(s.error(), EEXIST)) continue;
    (void)baits::RemoveFile(path, person);
    return s;
  }
  return Fail(Error::New(fmt::format("too many files named {} in {}", base + ext, folder)));
}

// The export without --downloads: written by root, as a new file renamed over
// the path, never through a link or into something that isn't a plain file.
Status writeOver(const std::string& path, std::string_view bytes) {
  struct stat st {};
  // A path that doesn't exist yet passes: lstat fails and the file is simply created. An existing
  // plain file is replaced.
  if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return Fail(Error::Refusal(fmt::format("QVL won't write to {}: it's a link or not a plain file", path)));
  // Mode 0644 lets the person read the file although root wrote it.
  return baits::replaceFile(path, bytes, 0644);
}

void addAutopsyCmd(Command& root) {
  auto c = NewCommand("autopsy <alert-id>", "Did it take your real data? Everything QVL found about a caught program");
  c->GroupID = "respond";
  c->Args = ArgRule::ExactArgs(1);
  c->Long =
      "Shows what QVL found out about a caught program while it was frozen: which of your real passwords, cookies,\n"
      "wallets and keys it had opened (from the flight recorder), what it has open, what it staged and where it was\n"
      "sending. QVL does this by itself a moment after every catch.\n"
      "--now looks into the program again from here, if it's still frozen, without the flight recorder and the\n"
      "network record, which only QVL's service keeps.";
  bool& now = c->Bool("now", "", false, "look into the program again from here, if it's still frozen");
  c->Run = [&now](Command&, const std::vector<std::string>& args) -> Status {
    if (auto st = requireAdmin(); !st) return st;
    auto a = alerts::Load(args[0]);
    if (!a) return Fail(a.error());
    if (now) {
      auto saved = lookAgain(*a);
      if (!saved) return Fail(saved.error());
      // From here on the updated alert is used, so what is printed below is the new look.
      a = std::move(saved);
    }
    if (a->Autopsy) {
      // A zero finish time marks an autopsy that has been stored but hasn't ended; its partial
      // findings are still printed.
      if (a->Autopsy->Finished.IsZero())
        line(ui::Warning.Render("The autopsy is still running; this is what it has so far."));
      printAutopsy(*a);
      return Ok();
    }
    line(ui::Muted.Render("No autopsy for this alert."));
    if (!a->Process) {
      line(ui::Muted.Render("It isn't about a program."));
    } else if (a->Tier == config::kCritical || a->Did(config::kFreeze)) {
      // Suggested only for critical alerts and for programs that were frozen. It repeats the ID as
      // it was typed.
      line(ui::Hint("If it's still frozen:", "qvl autopsy " + args[0] + " --now"));
    } else {
      line(ui::Muted.Render("QVL looks into programs it caught as stealers, and anything it froze; this one was only "
                            "noted."));
    }
    return Ok();
  };
  root.Add(std::move(c));
}

void addExportIOCCmd(Command& root) {
  auto c = NewCommand("export-ioc <alert-id>", "Write a file of what's safe to share about a caught program");
  c->GroupID = "respond";
  c->Args = ArgRule::ExactArgs(1);
  c->Long =
      "Writes a file you may share (with an antivirus maker, a CERT, an abuse desk): the program's fingerprint\n"
      "(SHA-256, file name, where it was, with your home folder written as ~), where it was sending (bot tokens,\n"
      "webhooks, addresses in its own file, connections) and the attacker's wallet when a clipper was caught.\n"
      "Nothing of yours is in it: no file contents, no memory, no user name, no addresses that could be from your\n"
      "own data. Nothing is sent anywhere: sharing the file is up to you.";
  std::string& output = c->String("output", "o", "", "where to write it (default: qvl-ioc-<alert id>.json here)");
  bool& downloads = c->Bool("downloads", "", false,
                            "write it to the protected person's Downloads folder, under a new name (never over a file)");
  c->Run = [&output, &downloads](Command&, const std::vector<std::string>& args) -> Status {
    if (auto st = requireAdmin(); !st) return st;
    auto a = alerts::Load(args[0]);
    if (!a) return Fail(a.error());
    // Stays empty both when there is no autopsy and when the stored one can't be converted.
    std::optional<autopsy::Autopsy> au;
    if (a->Autopsy)
      if (auto d = autopsy::FromAlert(*a->Autopsy)) au = std::move(*d);
    // An alert without a program still passes if its autopsy names a wallet, since that alone is
    // worth sharing.
    if (!a->Process && !(au && !au->AttackerWallet.empty()))
      return Fail(Error::Refusal("this alert isn't about a program: there's nothing to share"));
    config::UserInfo person;
    if (auto cfg = mustConfig()) person = cfg->User;
    const autopsy::IOC ioc = autopsy::MakeIOC(*a, person.Profile);
    // Made before any path is touched, so a failure here leaves no file behind.
    auto bytes = autopsy::MarshalIOC(ioc);
    if (!bytes) return Fail(bytes.error());
    std::string path;
    if (downloads) {
      if (!output.empty()) return Fail(Error::Refusal("--downloads and --output: one or the other"));
      if (auto s = writeNew(baits::Downloads(person), "qvl-ioc-" + a->ID, ".json", *bytes, person, path); !s)
        return s;
    } else {
      path = output.empty() ? "qvl-ioc-" + a->ID + ".json" : output;
      std::error_code ec;
      const auto abs = std::filesystem::absolute(path, ec);
      // Makes the path full, so the message and the details show where the file went whatever
      // folder the command ran in: "../x.json" from /tmp/a becomes /tmp/x.json. Dots are removed
      // by text alone, without looking at links. If the current folder can't be found, the path
      // stays as typed.
      if (!ec) path = abs.lexically_normal().string();
      if (auto s = writeOver(path, *bytes); !s) return s;
    }
    // The details are parsed from the very bytes that were written, so both show the same. Text
    // that doesn't parse gives a null ioc, with the path still there.
    setDetails([path, text = *bytes]() -> jsonf::Json {
      jsonf::Json d = jsonf::Json::object();
      d["path"] = path;
      auto j = jsonf::Parse(text);
      d["ioc"] = j ? *j : jsonf::Json();
      return d;
    });
    line(ui::Good.Render("✓") + " Wrote " + autopsy::visibleText(path));
    line(ui::Muted.Render("It holds the program's fingerprint and where it was sending, nothing of yours. Nothing was "
                          "uploaded: share it only if you choose to."));
    if (!a->Autopsy) line(ui::Muted.Render("(This alert has no autopsy, so only its connections are in it.)"));
    return Ok();
  };
  root.Add(std::move(c));
}

}  // namespace qvl::cli::detail
