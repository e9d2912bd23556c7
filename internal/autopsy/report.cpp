// The report of an autopsy: titled sections of plain lines, built only from
// the stored alert. Every name, path and free text that comes from the
// examined program is shown in its visible form, so that control sequences
// or invisible characters in it neither act on a terminal nor hide anything.
#include <algorithm>

#include <fmt/format.h>

#include "autopsy/report.h"
#include "autopsy/addresses.h"
#include "base/text.h"
#include "config/config.h"
#include "provenance/provenance.h"

namespace qvl::autopsy {

namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Unicode's White_Space.
bool whiteSpace(char32_t r) {
  switch (r) {
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // 0x09 to 0x0D run from tab to carriage return; 0x2000 to 0x200A are spaces of various
      // widths.
      return (r >= 0x09 && r <= 0x0D) || (r >= 0x2000 && r <= 0x200A);
  }
}

// The text with its hidden characters (but those `keep` lets stay) and its
// invalid bytes marked; `changed` tells whether anything was.
std::string mark(std::string_view s, bool keepTab, bool& changed) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    // The loop advances by the decoded width, for invalid bytes too, so that width must be at
    // least 1 for non-empty text or the loop would not end.
    const Rune d = DecodeRune(s);
    if (!d.valid) {
      // Shows the raw byte, since there is no character to name: a stray 0xFF becomes ‹0xFF›,
      // while a hidden U+200B becomes ‹U+200B›.
      out += fmt::format("‹0x{:02X}›", static_cast<unsigned char>(s[0]));
      changed = true;
    } else if (hiddenRune(d.r) && !(keepTab && d.r == '\t')) {
      out += fmt::format("‹U+{:04X}›", static_cast<uint32_t>(d.r));
      changed = true;
    } else {
      out.append(s.substr(0, static_cast<size_t>(d.width)));
    }
    s.remove_prefix(static_cast<size_t>(d.width));
  }
  return out;
}

// Finds white space at either end of a name, where it is easily missed on screen; visible() puts
// quotes around such a name.
bool edgedWithBlank(std::string_view s) {
  if (s.empty()) return false;
  const Rune first = DecodeRune(s);
  if (first.valid && whiteSpace(first.r)) return true;
  // the last character: back up over continuation bytes
  size_t i = s.size() - 1;
  while (i > 0 && s.size() - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  // At most three steps back are needed, as a UTF-8 character has no more than four bytes. For a
  // text ending in E3 80 80 (U+3000) the loop stops at E3, and the decoded width of 3 equals the
  // bytes left. If the two differ, the tail isn't one whole character and doesn't count as a
  // blank.
  const Rune last = DecodeRune(s.substr(i));
  return last.valid && static_cast<size_t>(last.width) == s.size() - i && whiteSpace(last.r);
}

std::string dayTime(Time t) {  // "Mar 5 14:03"
  const Civil c = t.Local().Fields();
  // Months count from 1 and the table from 0: March gives (3 + 11) % 12 = 2, and December gives
  // 11. The remainder keeps the index inside the table.
  return fmt::format("{} {} {:02d}:{:02d}", kMonths[(c.month + 11) % 12], c.day, c.hour, c.minute);
}

std::string kindWords(const std::string& k) {
  if (k == kWebhook) return "Discord webhook";
  if (k == kBot) return "Telegram bot";
  if (k == kURL) return "web address";
  // A kind without words of its own, such as "connection", is shown as it is.
  return k;
}

std::string actionWords(const std::string& a) {
  // Each phrase has to read well after "Couldn't ", which is where didLines puts it. An action not
  // in this list is shown by its stored name.
  static const std::pair<std::string_view, std::string_view> kWords[] = {
      {"kill", "kill it"},
      {"freeze", "freeze it"},
      {"isolate", "isolate this Mac"},
      {"put-back", "put back what it changed"},
      {"left-running", "leave it running"},
      {"block-program", "cut its internet"},
      {"disable-adapters", "turn off the network adapters"},
  };
  for (const auto& [k, w] : kWords)
    if (k == a) return std::string(w);
  return a;
}

std::vector<std::string> shown(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const auto& l : lines) out.push_back(visibleText(l));
  return out;
}

// Lists the new files, each followed by its archive entries, then the unpacked folders, then the
// notes that explain them. The notes come last because they depend on what was listed. An empty
// result makes Render leave the section out.
std::vector<std::string> stagedLines(const Autopsy& au) {
  std::vector<std::string> out;
  bool hiddenNames = false;
  for (const Staged& s : au.Staged) {
    const std::string path = visible(s.Path);
    // visible() returns the path unchanged when nothing in it needs showing, so a difference means
    // that something was marked or quoted.
    if (path != s.Path) hiddenNames = true;
    std::string line = fmt::format("{}  {}  {}", clock(s.Appeared), size(s.Size), path);
    if (s.HeldOpen) line += "  (it has this open)";
    if (!s.What.empty()) line += "  " + visibleText(s.What);
    out.push_back(std::move(line));
    // Entries with a What are always listed, as they are the finds; of the others, only the first
    // 20. The count starts from those already left out when the record was made. With 25 plain
    // entries, 2 with a What and More at 3, there are 22 lines and then "… and 8 more".
    int listed = 0, more = s.More;
    for (const ArchiveEntry& e : s.Entries) {
      if (e.What.empty() && listed >= 20) {
        ++more;
        continue;
      }
      if (e.What.empty()) ++listed;
      std::string m = "    " + visible(e.Name);
      if (!e.What.empty()) m += "  - " + visibleText(e.What);
      out.push_back(std::move(m));
    }
    if (more > 0) out.push_back(fmt::format("    … and {} more", more));
  }
  for (const Unpacked& u : au.Unpacked)
    out.push_back(fmt::format(
        "{}  {} files, {}: the program's own code, unpacked there while it ran (it runs code from this folder); not "
        "listed",
        visible(u.Dir), u.Files, size(u.Size)));
  if (hiddenNames)
    out.push_back("(‹U+…› marks characters that don't show on screen: a folder or file named so you can't see or type "
                  "its name is a stealer's trick to hide what it collects.)");
  if (!out.empty()) {
    out.push_back("(Files that appeared in these places while it ran. Unless it has one open, QVL can't prove it made "
                  "it.)");
  } else if (!au.StagedWhere.empty()) {
    // Said only when StagedWhere names places that were looked in. With no files and no places the
    // list stays empty, so the report doesn't claim a search that wasn't recorded.
    out.push_back("Nothing new in the places stealers usually put what they collect.");
  }
  return out;
}

std::vector<std::string> addressLines(const alerts::Alert& a, const Autopsy& au) {
  std::vector<std::string> out;
  // Counted in a pass of its own, because the line that sums up the rest is written right after
  // the eighth such address, before the later ones are reached.
  int memOnly = 0;
  for (const Address& x : au.Addresses)
    if (x.Kind == kURL && !Shareable(x.Kind, x.Value, x.Where)) ++memOnly;
  int listedMemOnly = 0;
  for (const Address& x : au.Addresses) {
    const bool mine = x.Kind == kURL && !Shareable(x.Kind, x.Value, x.Where);
    // Only web addresses that Shareable turns down are limited to eight. The loop goes on past
    // them, so a bot or webhook further down the list is still shown.
    if (mine && listedMemOnly >= 8) continue;
    // The kind is padded to 16 columns plus a blank, so the values line up with each other and
    // with the "attacker wallet" line below.
    std::string line = fmt::format("{:<16} {}  (seen in its {})", kindWords(x.Kind), visibleText(x.Value), x.Where);
    // Looks the takedown up by the stored value; the visible form might differ from it and find
    // nothing.
    if (const alerts::Takedown* t = a.TakedownOf(x.Value)) line += "  [" + takedownWord(*t) + "]";
    if (mine) line += ", may be from your own data it collected";
    out.push_back(std::move(line));
    // The count goes up only for these limited addresses, as && stops at the first false. It
    // reaches 8 once, so the summary is written once: 11 addresses give eight lines and "… and 3
    // more", while exactly 8 give no summary.
    if (mine && ++listedMemOnly == 8 && memOnly > 8)
      out.push_back(fmt::format("… and {} more web addresses found only in its memory: text of its own libraries, or "
                                "your data it collected, more likely than where it sends{}.",
                                memOnly - 8,
                                au.Evidence.empty() ? "" : " (all of them are in autopsy.json in the evidence folder)"));
  }
  if (!au.AttackerWallet.empty())
    out.push_back("attacker wallet  " + visibleText(au.AttackerWallet) + "  (" +
                  (au.WalletNote.empty() ? std::string("what it swapped in for yours") : visibleText(au.WalletNote)) +
                  ")");
  if (au.MemoryScanned > 0) out.push_back(fmt::format("({} of its memory looked through.)", size(au.MemoryScanned)));
  // The hints go last, after every address they may refer to has been listed.
  auto hints = reportHints(a, au);
  out.insert(out.end(), hints.begin(), hints.end());
  return out;
}

}  // namespace

bool hiddenRune(char32_t r) { return alerts::HiddenRune(r, true); }

// For free text: tabs stay, unlike in visible(), which is for names and paths.
std::string visibleText(std::string_view text) {
  bool changed = false;
  std::string out = mark(text, true, changed);
  return changed ? out : std::string(text);
}

// Works on one path component at a time, so only the odd name gets quotes and the separators stay
// readable: with a folder named " a", /tmp/ a/x becomes /tmp/" a"/x.
std::string visible(std::string_view path) {
  std::string out;
  bool any = false;
  size_t i = 0;
  while (i < path.size()) {
    const size_t j = path.find_first_of("/\\", i);
    // A separator at the current position is copied as it is, which also keeps doubled slashes.
    // Otherwise the component runs to the next separator, or to the end when there is none.
    if (j == i) {
      out.push_back(path[i++]);
      continue;
    }
    const std::string_view comp = path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    bool changed = false;
    std::string m = mark(comp, false, changed);
    // Quotes show where the name begins and ends, which marks alone can't do for ordinary blanks
    // at its edges.
    if (changed || edgedWithBlank(comp)) {
      any = true;
      out += "\"" + m + "\"";
    } else {
      out.append(comp);
    }
    i += comp.size();
  }
  return any ? out : std::string(path);
}

// Units are powers of 1024. GB and MB get one decimal, so 1572864 is "1.5 MB"; KB is cut down to a
// whole number, so 1536 is "1 KB".
std::string size(int64_t n) {
  if (n >= (int64_t{1} << 30)) return fmt::format("{:.1f} GB", static_cast<double>(n) / static_cast<double>(1 << 30));
  if (n >= (int64_t{1} << 20)) return fmt::format("{:.1f} MB", static_cast<double>(n) / static_cast<double>(1 << 20));
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{} KB", n / 1024);
}

std::string takedownWord(const alerts::Takedown& t) {
  std::string w;
  if (t.State == "deleted") {
    w = "shut down by you, ";
  } else if (t.State == "already-gone") {
    w = "already gone, ";
  } else if (t.State == "rate-limited") {
    w = "Discord asked to wait, ";
  } else {
    // Any state other than the three above is reported as a failed attempt, so a new kind of
    // success needs its own branch.
    w = "shutting it down didn't work, ";
  }
  return w + dayTime(t.Time);
}

std::vector<std::string> reportHints(const alerts::Alert& a, const Autopsy& au) {
  std::vector<std::string> out;
  const std::string s = alerts::ShortID(a.ID);
  // Stops after four hints, not four addresses: those that give no hint don't use up the limit.
  for (size_t i = 0; i < au.Addresses.size() && out.size() < 4; ++i) {
    const Address& x = au.Addresses[i];
    // The number in the command is the address's place among all addresses, counted from 1. A bot
    // that comes third gets 3 even if its hint is the first one shown.
    const size_t n = i + 1;
    if (x.Kind == kBot) {
      out.push_back(fmt::format("The Telegram bot is the stealer's own, not yours. Only Telegram can shut it down: qvl "
                                "ioc bot-report {} {} writes the report to send to {}.",
                                s, n, kTelegramAbuse));
    } else if (x.Kind == kWebhook) {
      const alerts::Takedown* t = a.TakedownOf(x.Value);
      // Once the webhook is gone there is nothing left to do. After a refusal to hurry or a failed
      // attempt the hint stays, so that it can be tried again.
      if (t && (t->State == "deleted" || t->State == "already-gone")) continue;
      out.push_back(fmt::format("The Discord webhook is the stealer's own mailbox, not yours. Shut it down (Discord lets "
                                "whoever has its address delete it; nothing of yours is sent): qvl ioc webhook-delete "
                                "{} {}. Or report it to Discord's Trust & Safety ({}).",
                                s, n, kDiscordTrustSafety));
    }
  }
  return out;
}

std::vector<std::string> sentLines(const Autopsy& au) {
  std::vector<std::string> out;
  for (const NetSend& s : au.Sends) {
    std::string line = clock(s.First) + "  " + hostOf(s);
    if (!s.Name.empty() && !s.To.empty()) line += " (" + s.To + ")";
    // Collects only what is known, so that a missing amount leaves no stray comma: no bytes and 3
    // connections give just "3 connections".
    std::vector<std::string> parts;
    if (s.Bytes > 0) parts.push_back("about " + amount(s.Bytes));
    if (s.Conns == 1) parts.push_back("1 connection");
    if (s.Conns > 1) parts.push_back(fmt::format("{} connections", s.Conns));
    if (!parts.empty()) line += "  " + JoinStrings(parts, ", ");
    line += fmt::format("  pid {}", s.PID);
    if (!s.Via.empty()) line += " (" + visible(s.Image) + ", " + visibleText(s.Via) + ")";
    if (s.LAN) line += "  on your local network";
    // "After it opened your data" is said only when the answer is "read". If a later send comes
    // with any other answer, the line makes no claim, because no opening was established.
    if (!s.After) {
      line += "  - before it opened anything of yours";
    } else if (au.Answer == "read") {
      line += "  - after it opened your data";
    }
    out.push_back(std::move(line));
  }
  // These closing lines cover the two outcomes the list of sends can't express by itself. For
  // "sent" none is added.
  if (au.Sent == "nothing") {
    out.push_back("Nothing left this Mac once it could have had your data: QVL's network record ran the whole time and "
                  "saw no send by it or anything it started.");
  } else if (au.Sent == "cannot-tell") {
    for (const auto& w : au.SentWhy) out.push_back("QVL can't tell: " + lower(visibleText(w)));
  }
  return out;
}

std::vector<std::string> programLines(const alerts::Alert& a) {
  std::vector<std::string> out;
  // An alert without a process gives no lines, and Render then leaves the section out.
  if (!a.Process) return out;
  const alerts::Process& p = *a.Process;
  const std::string name = a.ExeName();
  out.push_back(fmt::format("Name: {} (pid {})", visible(name), p.PID));
  if (!p.Image.empty()) out.push_back("File: " + visible(p.Image));
  out.push_back("Signature: " + visibleText(p.Signature.String()));
  if (!p.SHA256.empty()) out.push_back("Fingerprint (SHA-256): " + visibleText(p.SHA256));
  if (p.Origin)
    if (std::string o = p.Origin->Line(p.Image); !o.empty()) out.push_back(visibleText(o));
  if (p.Parents.size() > 1) {
    // The start chain, farthest first, each name in its visible form (the
    // names are the programs' own, as they named their files).
    std::vector<std::string> parts;
    // Counts down to 0 with an unsigned index: the test comes before the decrement, so the body
    // sees the last element first and 0 last. Parents[0] is the nearest parent, so zsh (pid 40)
    // started from Terminal gives "Terminal → zsh (pid 40) → x" for a program named x.
    for (size_t i = p.Parents.size(); i-- > 0;) {
      const procinfo::Parent& par = p.Parents[i];
      // A parent that has ended or has no known file can only be told by its pid. Among the others
      // only the nearest shows one, to keep the chain short.
      if (par.Exited || par.Image.empty()) {
        parts.push_back(fmt::format("a program that has ended (pid {})", par.PID));
      } else if (i == 0) {
        parts.push_back(fmt::format("{} (pid {})", visible(baseName(par.Image)), par.PID));
      } else {
        parts.push_back(visible(baseName(par.Image)));
      }
    }
    parts.push_back(visible(name));
    out.push_back("Started by: " + JoinStrings(parts, " → "));
  } else if (p.Parents.size() == 1) {
    const procinfo::Parent& par = p.Parents[0];
    if (par.Exited || par.Image.empty()) {
      out.push_back(fmt::format("Started by: a program that has ended since (pid {})", par.PID));
    } else {
      out.push_back(fmt::format("Started by: {} (pid {})", visible(baseName(par.Image)), par.PID));
    }
  }
  for (const auto& l : alerts::SecurityLines(&p)) out.push_back(visibleText(l));
  if (!p.CommandLine.empty()) out.push_back("Command line: " + visibleText(p.CommandLine));
  if (!p.User.empty()) out.push_back("Ran as: " + visibleText(p.User));
  return out;
}

std::vector<std::string> didLines(const alerts::Alert& a) {
  std::vector<std::string> out;
  if (!a.Time.IsZero()) {
    const Civil c = a.Time.Local().Fields();
    // The weekday table starts with Sunday; the remainder makes both 0 and 7 Sunday.
    std::string line = fmt::format("Caught on {} {} {} {} at {:02d}:{:02d}:{:02d}", kDays[c.weekday % 7],
                                   kMonths[(c.month + 11) % 12], c.day, c.year, c.hour, c.minute, c.second);
    if (a.Instant) line += ", the moment it opened the bait";
    if (a.LatencyMS > 0) line += fmt::format(" (stopped {} ms after)", a.LatencyMS);
    out.push_back(line + ".");
  }
  for (const alerts::ActionResult& r : a.Actions) {
    // Made visible before either wording is built, because config::Done works the detail into its
    // own sentence.
    const std::string detail = visibleText(r.Detail);
    if (r.OK) {
      out.push_back("Done: " + config::Done(r.Action, detail));
    } else {
      out.push_back("Couldn't " + actionWords(r.Action) + ": " + detail);
    }
  }
  if (a.Status == alerts::kResolved)
    out.push_back("Answered" + (a.Note.empty() ? std::string() : ": " + visibleText(a.Note)) + ".");
  const auto next = alerts::NextSteps(a);
  // The introduction is written only when there are commands to follow it.
  if (!next.empty()) {
    out.push_back("To answer it, type one of these in Terminal, with sudo in front (or answer QVL's first popup about "
                  "it):");
    for (const auto& n : next) out.push_back(n.Command + "  " + n.Why);
  }
  return out;
}

// Builds the whole report in reading order: the answer and what to do come first, the details
// after, the evidence and notes last. It works from the alert alone and changes nothing in it.
std::vector<Section> Render(const alerts::Alert& a) {
  std::vector<Section> out;
  if (!a.Autopsy) return out;
  auto decoded = FromAlert(*a.Autopsy);
  // A record that can't be decoded gives no sections at all, the same as an alert without an
  // autopsy, and not a partial report.
  if (!decoded) return out;
  const Autopsy& au = *decoded;
  // Leaves out a section without lines, so the functions above can return an empty list when they
  // have nothing to say.
  auto section = [&](std::string key, std::string title, std::vector<std::string> lines) {
    if (lines.empty() && key != "answer") return;
    out.push_back(Section{std::move(key), std::move(title), std::move(lines)});
  };

  std::vector<std::string> answer{visibleText(au.Headline)};
  for (const auto& l : au.Summary) answer.push_back(visibleText(l));
  section("answer", "Answer", std::move(answer));

  // Steps are numbered from 1. Whether one is ticked is looked up by a key made from its stored
  // text, so rewording a stored step would lose its "(done)".
  std::vector<std::string> steps;
  for (size_t i = 0; i < au.Steps.size(); ++i)
    steps.push_back(fmt::format("{}. {}{}", i + 1, a.Ticked(alerts::StepKey(au.Steps[i])) ? "(done) " : "",
                                visibleText(au.Steps[i])));
  section("steps", au.Answer == "read" ? "Do this now, from another device" : "To be safe", std::move(steps));
  section("unsure", "Why QVL can't be sure", shown(au.Unsure));
  section("leads", "Leads", shown(au.Leads));
  section("sent", "What it sent over the network", sentLines(au));

  std::vector<std::string> reads;
  for (const StoreRead& r : au.Reads) {
    std::string line = fmt::format("{}  {}  {}", clock(r.At), visibleText(r.Name), visible(r.Path));
    // Places the opening relative to the bait; an empty result adds no brackets.
    if (std::string rel = relBait(r.At, au.BaitAt); !rel.empty()) line += "  (" + rel + ")";
    if (r.PID != 0) line += fmt::format("  pid {}", r.PID);
    if (r.Count > 1) line += fmt::format(", {} times", r.Count);
    reads.push_back(line + "  - " + visibleText(r.How));
  }
  section("reads", "Real data it opened", std::move(reads));

  std::vector<std::string> watched;
  if (!au.ProcessStart.IsZero())
    watched.push_back("It started at " + clock(au.ProcessStart) + "; it opened the bait at " + clock(au.BaitAt) + ".");
  for (size_t i = 0; i < au.Watched.size(); ++i) {
    const StoreWatch& w = au.Watched[i];
    // Stores that would read the same are shown once, at the first one's place. Since isn't
    // compared, so two watched stores of the same name give one line, with the date of the first.
    const bool twin = std::any_of(au.Watched.begin(), au.Watched.begin() + static_cast<ptrdiff_t>(i), [&](const StoreWatch& o) {
      return o.Name == w.Name && o.Watched == w.Watched && o.Absent == w.Absent && o.Why == w.Why;
    });
    if (twin) continue;
    // Watched is tested before Absent, and the reason is printed only for a store that was
    // neither. The three labels are padded to the same width so that the names line up.
    if (w.Watched) {
      watched.push_back("watched   " + visibleText(w.Name) + (w.Since.IsZero() ? "" : " (since " + day(w.Since) + ")"));
    } else if (w.Absent) {
      watched.push_back("not here  " + visibleText(w.Name));
    } else {
      watched.push_back("NOT SEEN  " + visibleText(w.Name) + ": " + visibleText(w.Why));
    }
  }
  section("watched", "What QVL was watching while it ran", std::move(watched));

  std::vector<std::string> open;
  for (const FileSeen& f : au.OpenFiles)
    open.push_back(fmt::format("pid {}  {}", f.PID, visible(f.Path)) + (f.What.empty() ? "" : "  (" + visibleText(f.What) + ")"));
  section("open", "Files it has open", std::move(open));
  section("staged", "Files that appeared while it ran", stagedLines(au));
  section("left", "What it left behind", shown(au.Left));
  section("addresses", "Where it was sending", addressLines(a, au));
  section("program", "The program", programLines(a));
  section("did", "What QVL did", didLines(a));

  std::vector<std::string> evidence;
  // The warning about the memory copy and the export command both refer to the evidence folder, so
  // without one the section is left out.
  if (!au.Evidence.empty()) {
    evidence.push_back("Saved to " + visibleText(au.Evidence) + " (administrators only).");
    if (au.MemoryImage)
      evidence.push_back("It includes a copy of the program's memory, which holds whatever it collected: maybe your "
                         "own passwords and cookies. Keep it to yourself.");
    // Gives the alert's full ID, where the commands in reportHints use the short one.
    evidence.push_back("To share what's safe to share: qvl export-ioc " + a.ID);
  }
  section("evidence", "Evidence", std::move(evidence));
  section("notes", "Notes", shown(au.Notes));
  return out;
}

}  // namespace qvl::autopsy
