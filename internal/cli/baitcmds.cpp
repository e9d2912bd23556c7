// The `bait` group: the planted decoys and their health, the catalog, a
// decoy's content read from the state (never from the file, which would trip
// it), and adding, renaming, replanting and removing decoys. The changes go
// through the settings and the install package's reconciliation, then the
// service is told to reload.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "baits/catalog.h"
#include "baits/owner.h"
#include "baits/plant.h"
#include "base/text.h"
#include "cli/internal.h"
#include "config/state.h"
#include "install/install.h"
#include "paths/paths.h"
#include "svcctl/svcctl.h"
#include "ui/ui.h"

namespace qvl::cli::detail {

namespace {

// Makes a subcommand and hands it over to the parent. The returned reference is to the command as
// the parent stores it, so a caller can still set its long help, its flags or its handler
// afterwards; `bait add` does this and passes nullptr as the handler at first.
Command& add(Command& parent, std::string use, ArgRule args, std::string short_help, Handler run) {
  auto c = NewCommand(std::move(use), std::move(short_help));
  c->Args = args;
  c->Run = std::move(run);
  return parent.Add(std::move(c));
}

// " %-20s %-8s %s", the status word styled but padded as plain text.
std::string row(std::string_view id, std::string_view word, const ui::Style& style, std::string_view name) {
  // The padding is counted on the bare word, since a width given to fmt would count the escape
  // codes of a styled one too. "ok" gets six blanks and "retired" one. The size test also keeps
  // the unsigned subtraction from wrapping for a word longer than eight.
  const std::string pad(word.size() < 8 ? 8 - word.size() : 0, ' ');
  return fmt::format(" {:<20} ", id) + style.Render(word) + pad + " " + std::string(name);
}

// Drops a carriage return only when a line feed comes right after it, so a lone one, or one at the
// very end, stays: "a\r\nb\rc" becomes "a\nb\rc".
std::string crlfToLF(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
  return out;
}

// Prints from the recorded state alone and doesn't look at the disk. It makes no admin check
// itself: the `list` handler does that before calling.
Status baitList() {
  auto st = config::LoadState();
  if (!st) return Fail(st.error());
  for (const auto& [id, b] : st->Baits) {
    // Any status other than these three is styled as good, so a new kind of trouble has to be
    // added here or it will look healthy.
    const ui::Style& style = b.Status == "error" || b.Status == "missing" ? ui::Bad
                             : b.Status == "retired"                       ? ui::Muted
                                                                           : ui::Good;
    println(row(id, b.Status, style, b.Name));
    // Files without the Audit mark are left out of the list, so a bait can have more files than
    // are printed under it. `bait show` goes through them all.
    for (const auto& f : b.Files)
      if (f.Audit) println("   " + ui::Faint.Render(f.Path));
  }
  // Chosen baits that couldn't be planted yet are kept in a map of their own, apart from Baits, so
  // the status word is fixed here rather than read from a record.
  for (const auto& [id, w] : st->Waiting) {
    println(row(id, "waiting", ui::Warning, w.Name));
    println("   " + ui::Faint.Render("not planted yet: macOS doesn't let QVL make it yet. QVL plants it by itself "
                                  "once it may (`qvl doctor` says why)"));
  }
  println("\n" + ui::Hint("View one without tripping it:", "qvl bait show <id>"));
  return Ok();
}

// Admin rights are asked for only once the service is installed. Before that the catalog can be
// read without them, for the person settingsPerson falls back to.
Status baitCatalog() {
  if (svcctl::Status() != svcctl::kNotInstalled)
    if (auto st = requireAdmin(); !st) return st;
  auto who = settingsPerson();
  if (!who) return Fail(who.error());
  const config::UserInfo& person = *who;
  // A state that can't be loaded isn't an error here: the set stays empty and the catalog is
  // printed with nothing marked as planted.
  std::set<std::string> planted;
  if (auto st = config::LoadState())
    for (const auto& [id, b] : st->Baits) planted.insert(id);
  // Collects each category once, in the order the catalog first mentions it. A std::set would sort
  // the headings by name instead.
  std::vector<std::string> categories;
  for (const auto& s : baits::Catalog())
    if (std::find(categories.begin(), categories.end(), s.Category) == categories.end())
      categories.push_back(s.Category);
  const auto plan = baits::Plan(planted, person);
  for (const auto& cat : categories) {
    println("\n" + ui::Heading.Render(cat));
    for (const auto& a : plan) {
      if (a.Spec.Category != cat) continue;
      // Being planted wins over being available for the mark, but not for the line below it: a
      // planted bait that no longer suits this Mac shows ● and, under it, the reason it doesn't
      // fit.
      const bool here = planted.contains(a.Spec.ID);
      const std::string mark = here ? ui::Good.Render("●") : a.Available ? ui::Good.Render("✓") : ui::Faint.Render("–");
      println(fmt::format(" {} {:<20} {}", mark, a.Spec.ID, a.Spec.Name));
      println("   " + (a.Available ? ui::Muted.Render(a.Spec.Description) : ui::Faint.Render(a.Reason)));
    }
  }
  println("\n" + ui::Muted.Render("● planted  ✓ available  – not suitable here") + "    " +
       ui::Hint("Change:", "qvl configure"));
  return Ok();
}

// Needs admin rights, then finds the bait by its exact ID in the state. An ID that is only in
// Waiting is refused as unknown, since it has no recorded files to show.
Status baitShow(const std::string& id) {
  if (auto st = requireAdmin(); !st) return st;
  auto st = config::LoadState();
  if (!st) return Fail(st.error());
  auto it = st->Baits.find(id);
  if (it == st->Baits.end()) return Fail(Error::Refusal(fmt::format("no bait {} (see `qvl bait list`)", Quote(id))));
  const config::BaitState b = it->second;
  // The callback holds its own copies of the ID and the record, so it stays valid after this
  // function has returned and the loaded state is gone.
  setDetails([id, b]() -> jsonf::Json {
    jsonf::Json files = jsonf::Json::array();
    for (const auto& f : b.Files) {
      jsonf::Json one = {{"path", f.Path}, {"size", f.Size}};
      // A file with no recorded text counts as binary: "text" is then missing from the object, not
      // empty, and "binary" is true. The terminal output below uses the same test and gives the
      // size instead.
      if (!f.Text.empty()) one["text"] = crlfToLF(f.Text);
      one["binary"] = f.Text.empty();
      files.push_back(std::move(one));
    }
    return {{"id", id}, {"name", b.Name}, {"files", std::move(files)}};
  });
  for (const auto& f : b.Files) {
    println("\n" + ui::Heading.Render(f.Path));
    if (!f.Text.empty()) print(crlfToLF(f.Text));
    else println(ui::Muted.Render(fmt::format("(binary, {} bytes)", f.Size)));
  }
  return Ok();
}

// Takes a catalog ID or a path. An exact catalog ID wins unless as_file is set; anything else is
// made into a full path, checked, and written to the settings as a custom bait. Both ways end with
// a sync and then a reload of the service.
Status baitAdd(const std::string& arg, bool as_file) {
  if (auto st = requireAdmin(); !st) return st;
  auto cfg = mustConfig();
  if (!cfg) return Fail(cfg.error());
  auto spec = baits::ByID(arg);
  // The ID found has to equal the argument letter for letter, or the argument is treated as a
  // path. With as_file, "aws" means a file of that name in the current folder.
  if (!as_file && spec && spec->ID == arg) {
    if (auto st = install::AddCatalogBait(*cfg, arg); !st) return st;
    auto summary = install::SyncBaits(*cfg);
    if (!summary) return Fail(summary.error());
    // The state is read again after the sync, because only then is it known whether the bait was
    // planted or put in Waiting. That decides between "planted" and "chosen".
    auto state = config::LoadState();
    const bool waits = state && state->Waiting.contains(arg);
    println((waits ? ui::Warning.Render("!") + " chosen: " : ui::Good.Render("✓") + " planted: ") + spec->Name + ". " +
         ui::Muted.Render(*summary));
    return reloadService();
  }
  // A relative path is taken from the folder the command runs in. If that fails, the argument goes
  // on as typed, and CustomPath decides whether it may be a bait for this person.
  std::error_code ec;
  const std::string abs = std::filesystem::absolute(arg, ec).string();
  auto checked = baits::CustomPath(paths::Lexical(ec ? arg : abs), cfg->User);
  if (!checked) return Fail(Error::Refusal(fmt::format("{} can't be a bait: {}", arg, checked.error().Text())));
  // The ID is made from the checked path, not from what was typed, so "aws" and "./aws" in the
  // same folder give one ID and the second is refused as a duplicate.
  const std::string id = install::CustomID(*checked);
  for (const auto& b : cfg->Baits)
    if (b.ID == id) return Fail(Error::Refusal(fmt::format("{} is already a bait", *checked)));
  cfg->Baits.push_back({.ID = id, .Path = *checked});
  // Saved before the sync, so the settings on disk already name the bait when its file is made. If
  // the sync then fails, the entry remains in the settings.
  if (auto st = config::SaveConfig(*cfg); !st) return st;
  auto summary = install::SyncBaits(*cfg);
  if (!summary) return Fail(summary.error());
  println(ui::Good.Render("✓") + " " + *checked + " is now a bait (" + id + "). " + ui::Muted.Render(*summary));
  setDetails([id, path = *checked]() -> jsonf::Json { return {{"id", id}, {"path", path}}; });
  return reloadService();
}

// RenameBaits does the whole change and returns the sentence to print. The service is told to
// reload only after it succeeded, unlike in baitReplant.
Status baitRename() {
  if (auto st = requireAdmin(); !st) return st;
  auto cfg = mustConfig();
  if (!cfg) return Fail(cfg.error());
  auto r = install::RenameBaits(*cfg);
  if (!r) return Fail(r.error());
  println(ui::Good.Render("✓") + " " + *r + ". " + ui::Hint("See them:", "qvl bait list"));
  return reloadService();
}

Status baitReplant(const std::string& id) {
  if (auto st = requireAdmin(); !st) return st;
  auto cfg = mustConfig();
  if (!cfg) return Fail(cfg.error());
  auto r = install::ReplantBait(*cfg, id);
  // The service reloads whatever part of the change was made, also after a
  // failure.
  auto signalled = reloadService();
  // The replant's own error comes before one from the reload. If only the reload failed, the
  // success line is still printed and the reload's error is returned at the end.
  if (!r) return Fail(r.error());
  setDetails([id]() -> jsonf::Json { return {{"id", id}}; });
  println(ui::Good.Render("✓") + " " + *r);
  return signalled;
}

// What the state recorded about a file when QVL made it, kept to compare with what is on disk
// after the removal.
struct Made {
  std::string path;
  int64_t size;
  Time mod;
};

// Takes the bait out of the settings, lets the sync clear up, and then reports each file QVL had
// made that is still there. Such leftovers are warnings and don't make the command fail.
Status baitRemove(const std::string& id) {
  if (auto st = requireAdmin(); !st) return st;
  auto cfg = mustConfig();
  if (!cfg) return Fail(cfg.error());
  const size_t before = cfg->Baits.size();
  std::erase_if(cfg->Baits, [&](const config::BaitConfig& b) { return b.ID == id; });
  // A bait may be in the settings, in the state or in both, and either is enough to go on. If the
  // state can't be loaded, the settings alone decide. `rec` points into `state`, which therefore
  // must not be changed while it is in use.
  auto state = config::LoadState();
  const config::BaitState* rec = nullptr;
  if (state)
    if (auto it = state->Baits.find(id); it != state->Baits.end()) rec = &it->second;
  if (cfg->Baits.size() == before && !rec) return Fail(Error::Refusal(fmt::format("no bait {}", Quote(id))));
  // Only files QVL created are noted. One that was there before it became a bait is expected to
  // stay, so no warning is due for it.
  std::vector<Made> made;
  if (rec)
    for (const auto& f : rec->Files)
      if (f.Created) made.push_back({f.Path, f.Size, f.ModTime});
  // Settings first, then the sync that works from them, then the reload. The reload is sent even
  // if the sync failed, as part of the change may have been made; the sync's error is the one
  // reported first.
  if (auto st = config::SaveConfig(*cfg); !st) return st;
  auto synced = install::SyncBaits(*cfg);
  auto signalled = reloadService();
  if (!synced) return Fail(synced.error());
  println(ui::Good.Render("✓") + " removed " + id);
  for (const auto& m : made) {
    // lstat looks at the path itself, so a link left there is reported even if it points nowhere.
    // A path that can't be looked at counts as gone.
    struct stat sb {};
    if (lstat(m.path.c_str(), &sb) != 0) continue;
    // The time is compared to the nanosecond, so a rewrite that keeps the size still shows. Either
    // difference is enough for the longer reason.
    const Time now = Time::Unix(sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec);
    std::string reason = "it's still there";
    if (sb.st_size != m.size || now != m.mod)
      reason = fmt::format(
          "it changed after QVL made it, so it may be something else's now ({} bytes, written {}; QVL's was {} "
          "bytes, written {})",
          static_cast<int64_t>(sb.st_size), now.UTC().RFC3339(), m.size, m.mod.UTC().RFC3339());
    println(" " + ui::Warning.Render("!") + " " +
         ui::Text.Render("left " + m.path + " in place: " + reason + ". Delete it yourself if it's not yours."));
  }
  return signalled;
}

}  // namespace

// Falls back to the current user whenever the settings can't be loaded, which lets the catalog be
// shown before anything is set up.
Result<config::UserInfo> settingsPerson() {
  if (auto cfg = config::LoadConfig()) return cfg->User;
  return install::CurrentUser();
}

void addBaitCmd(Command& root) {
  auto b = NewCommand("bait", "See, add or remove baits");
  b->GroupID = "setup";
  b->Args = ArgRule::AnyArgs();
  // `b` is empty once moved, so the subcommands are hung on the reference that root returns.
  Command& bait = root.Add(std::move(b));
  add(bait, "list", ArgRule::AnyArgs(), "Planted baits and their health",
      [](Command&, const std::vector<std::string>&) -> Status {
        if (auto st = requireAdmin(); !st) return st;
        return baitList();
      });
  add(bait, "catalog", ArgRule::AnyArgs(), "Every bait QVL knows and whether it fits this Mac",
      [](Command&, const std::vector<std::string>&) { return baitCatalog(); });
  // ExactArgs(1) is what makes a[0] valid in this handler and in those of add, replant and remove.
  add(bait, "show <id>", ArgRule::ExactArgs(1), "Print a bait's contents without opening (tripping) it",
      [](Command&, const std::vector<std::string>& a) { return baitShow(a[0]); });
  auto& addc = add(bait, "add <path | catalog id>", ArgRule::ExactArgs(1),
                   "Turn any file into a bait, or switch on one from the catalog", nullptr);
  addc.Long =
      "With a path, that file becomes a bait (it is created with fake passwords if it doesn't exist).\n"
      "With an ID from `qvl bait catalog` (for example chrome-profile), that bait is planted.";
  // The handler is set after the flag because it captures a reference to the flag's value. Parsing
  // happens later, so a copy taken here would stay false.
  bool& as_file = addc.Bool("file", "", false, "the argument is a file's path, even if it looks like a catalog ID");
  addc.Run = [&as_file](Command&, const std::vector<std::string>& a) { return baitAdd(a[0], as_file); };
  auto& rename = add(bait, "rename", ArgRule::NoArgs(), "Give the baits new file names, this Mac's own",
                     [](Command&, const std::vector<std::string>&) { return baitRename(); });
  rename.Long =
      "QVL is open source, so the names it gives baits are no secret: every install picks its own from what\n"
      "file grabbers look for. Rename picks again, removes the baits whose name changes and plants them under\n"
      "the new one. Baits you added and fake profiles inside your browsers stay where they are.";
  auto& replant = add(bait, "replant <id>", ArgRule::ExactArgs(1), "Plant a bait again with fresh fake content",
                      [](Command&, const std::vector<std::string>& a) { return baitReplant(a[0]); });
  replant.Long =
      "Takes the bait away and plants it again under the same name, with new fake passwords, keys and tokens\n"
      "for the same fake person: after a catch the thief has the old ones. Only a bait whose files are all\n"
      "QVL's own, as it left them, is replanted: a file of yours, or one something rewrote since, is never\n"
      "written over.";
  add(bait, "remove <id>", ArgRule::ExactArgs(1), "Remove a bait",
      [](Command&, const std::vector<std::string>& a) { return baitRemove(a[0]); });
}

}  // namespace qvl::cli::detail
