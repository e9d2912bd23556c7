// Reading the logger's JSON lines: the line's time, the acting process and
// the paths of each event by their role, then the events the watch hands on.
// Only the keys the watch needs are read; anything else, and any value of an
// unexpected type, is passed over.
#include <limits>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "eswatch/internal.h"

namespace qvl::eswatch::detail {
namespace {

using json = nlohmann::json;

// Null when j isn't an object or lacks the key, so look-ups can be chained without checks. The
// pointer leads into j and is good only as long as j is.
const json* member(const json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// A missing key, a value of another type and an empty string all come out as "".
std::string text(const json& j, std::string_view key) {
  const json* v = member(j, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A whole number that fits; 0 otherwise.
template <class T>
T number(const json& j, std::string_view key) {
  // The parser stores whole numbers without a minus sign as unsigned and negative ones as signed,
  // hence two branches. For a uint32_t, 4294967295 is kept, while 4294967296 and -1 both give 0.
  const json* v = member(j, key);
  if (!v) return 0;
  if (v->is_number_unsigned()) {
    const auto n = v->get<uint64_t>();
    return n <= static_cast<uint64_t>(std::numeric_limits<T>::max()) ? static_cast<T>(n) : 0;
  }
  if (v->is_number_integer()) {
    const auto n = v->get<int64_t>();
    if (n < static_cast<int64_t>(std::numeric_limits<T>::min())) return 0;
    // The sign is tested first because a negative number cast to uint64_t would look too large and
    // be lost.
    if (n > 0 && static_cast<uint64_t>(n) > static_cast<uint64_t>(std::numeric_limits<T>::max())) return 0;
    return static_cast<T>(n);
  }
  return 0;
}

// The "path" of the object under `key`.
std::string pathOf(const json& j, std::string_view key) {
  const json* v = member(j, key);
  return v ? text(*v, "path") : std::string();
}

// A folder and a name as one path; "" when either is missing.
std::string joined(std::string dir, const std::string& name) {
  // One closing slash is taken off the folder so that it isn't doubled: "/tmp/" and "x" give
  // "/tmp/x", and the root "/" gives "/x".
  if (dir.empty() || name.empty()) return {};
  if (dir.back() == '/') dir.pop_back();
  return dir + "/" + name;
}

// Serves both the acting process of a line and the target of a program start. Fields that are
// missing or of the wrong type are left empty or zero rather than failing the line.
Process processOf(const json& p) {
  Process out;
  if (const json* token = member(p, "audit_token")) {
    out.PID = number<uint32_t>(*token, "pid");
    out.UID = number<uint32_t>(*token, "euid");
  }
  out.PPID = number<uint32_t>(p, "ppid");
  out.Image = pathOf(p, "executable");
  out.SigningID = text(p, "signing_id");
  out.TeamID = text(p, "team_id");
  out.CSFlags = number<uint32_t>(p, "codesigning_flags");
  const json* flags = member(p, "codesigning_flags");
  // CSFlags is 0 both for a real 0 and for a missing key; this tells the two apart.
  out.SignKnown = flags && flags->is_number();
  const json* platform = member(p, "is_platform_binary");
  out.Platform = platform && platform->is_boolean() && platform->get<bool>();
  if (auto t = Time::ParseRFC3339(text(p, "start_time"))) out.Started = *t;
  out.TTY = pathOf(p, "tty");
  return out;
}

Exec execOf(const json& e) {
  Exec out;
  // Must come before the descriptors are read, since Stdin is taken from this process's TTY.
  if (const json* target = member(e, "target")) out.Proc = processOf(*target);
  if (const json* args = member(e, "args"); args && args->is_array())
    for (const json& a : *args)
      if (a.is_string()) out.Args.push_back(a.get<std::string>());
  out.Cwd = pathOf(e, "cwd");
  if (const json* fds = member(e, "fds"); fds && fds->is_array())
    for (const json& fd : *fds)
      if (member(fd, "fd") && number<int64_t>(fd, "fd") == 0 && number<int64_t>(fd, "fdtype") == 1) {
        // The key's presence is tested above because number() gives 0 for a missing "fd", which
        // would pass for descriptor 0.
        out.Stdin = out.Proc.TTY;
        break;
      }
  return out;
}

std::optional<RawEvent> rawEvent(const std::string& kind, const json& v) {
  RawEvent r{.kind = kind};
  if (kind == "open") {
    r.fflag = number<int64_t>(v, "fflag");
    r.path = pathOf(v, "file");
  } else if (kind == "clone" || kind == "copyfile") {
    r.path = pathOf(v, "source");
    r.other = pathOf(v, "target_file");
    // The target comes either as a file or as a folder and a name; the second form is tried only
    // when the first gave no path.
    if (r.other.empty()) r.other = joined(pathOf(v, "target_dir"), text(v, "target_name"));
  } else if (kind == "rename") {
    r.path = pathOf(v, "source");
    if (const json* dest = member(v, "destination")) {
      // An existing file at the destination is named by its path, a new one by folder and file
      // name.
      r.other = pathOf(*dest, "existing_file");
      if (r.other.empty())
        if (const json* np = member(*dest, "new_path")) r.other = joined(pathOf(*np, "dir"), text(*np, "filename"));
    }
  } else if (kind == "link") {
    r.path = pathOf(v, "source");
    r.other = joined(pathOf(v, "target_dir"), text(v, "target_filename"));
  } else if (kind == "unlink") {
    r.path = pathOf(v, "target");
  } else if (kind == "exchangedata") {
    r.path = pathOf(v, "file1");
    r.other = pathOf(v, "file2");
  } else {
    // Kinds not listed here are left out of the parsed line.
    return std::nullopt;
  }
  return r;
}

}  // namespace

std::optional<ParsedLine> ParseLine(std::string_view line) {
  std::string mended;
  // The JSON parser rejects text that isn't valid UTF-8. The mended copy is declared outside this
  // block because line points into it until parsing is done.
  if (!ValidUTF8(line)) {
    mended = ToValidUTF8(line);
    line = mended;
  }
  // The last argument turns exceptions off, so malformed text gives a discarded value, tested
  // next.
  const json j = json::parse(line.begin(), line.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  ParsedLine out;
  out.time = text(j, "time");
  if (const json* p = member(j, "process")) out.proc = processOf(*p);
  if (const json* ev = member(j, "event"); ev && ev->is_object()) {
    for (const auto& [name, v] : ev->items()) {
      if (!v.is_object()) continue;
      if (name == "exec") {
        // A program start is kept apart from the events, so ToEvents never sees it.
        out.exec = execOf(v);
      } else if (auto r = rawEvent(name, v)) {
        out.events.push_back(std::move(*r));
      }
    }
  }
  return out;
}

std::optional<Lapse> ParseLost(std::string_view line) {
  // The prefix is compared before parsing, so ordinary lines cost almost nothing here.
  if (!line.starts_with(kLostPrefix)) return std::nullopt;
  const json j = json::parse(line.begin(), line.end(), nullptr, false);
  const json* e = j.is_discarded() ? nullptr : member(j, "events_lost");
  if (!e) return std::nullopt;
  auto from = Time::ParseRFC3339(text(*e, "from")), to = Time::ParseRFC3339(text(*e, "to"));
  // A lapse needs both ends; only the reason may be missing, and then gets a general text.
  if (!from || !to) return std::nullopt;
  Lapse l{*from, *to, text(*e, "reason")};
  if (l.why.empty()) l.why = "events lost";
  return l;
}

std::vector<Event> ToEvents(const ParsedLine& line, const Time& got, const PathTest& test, const DropFunc& drop) {
  std::vector<Event> out;
  // When the line's own time can't be read, At falls back to the time the line was received.
  const auto at = Time::ParseRFC3339(line.time);
  auto found = [&](const std::string& path) -> std::optional<Reached> {
    if (path.empty()) return std::nullopt;
    return test(path);
  };
  auto emit = [&](const RawEvent& r, Op op, std::string path, std::string alias, bool second) {
    out.push_back(Event{.At = at ? *at : got,
                        .Got = got,
                        .Op = op,
                        .Kind = r.kind,
                        .Path = std::move(path),
                        .Alias = std::move(alias),
                        .Proc = line.proc,
                        .SecondName = second});
  };
  // The file was reached through one of its second names.
  auto via = [](const Reached& t) { return !t.alias.empty(); };
  for (const RawEvent& r : line.events) {
    if (r.kind == "exchangedata") {
      // Each side is tested on its own, so swapping two watched files gives two events. Alias
      // holds the second name if one was used, else the path of the other side.
      for (const auto& [side, other] : {std::pair{&r.path, &r.other}, std::pair{&r.other, &r.path}})
        if (auto t = found(*side)) emit(r, Op::Read, t->file, via(*t) ? t->alias : *other, via(*t));
      continue;
    }
    if (auto t = found(r.path)) {
      if (r.kind == "open") {
        // Bit 1 is tested first, so an open for both reading and writing (3) counts as a read.
        // With neither bit set there is no event.
        const Op op = (r.fflag & 1) ? Op::Read : (r.fflag & 2) ? Op::Write : Op::None;
        if (op != Op::None) emit(r, op, t->file, t->alias, via(*t));
      } else if (r.kind == "clone" || r.kind == "copyfile") {
        emit(r, Op::Read, t->file, t->alias, via(*t));
      } else if (r.kind == "link") {
        // The new link is itself a second name, so Alias carries it and SecondName is true however
        // the file was reached.
        emit(r, Op::Link, t->file, r.other, true);
      } else if (drop && via(*t)) {
        // A rename or unlink of a second name: the name is gone, the decoy
        // file is untouched.
        drop(t->alias);
      } else {
        // For a rename, Alias tells where the file went; for an unlink it is empty.
        emit(r, Op::Delete, t->file, r.kind == "rename" ? r.other : std::string(), false);
      }
    }
    // Renaming, cloning or copying onto a decoy replaces what it holds: a
    // write on it, naming where the new content came from.
    if (r.kind != "rename" && r.kind != "clone" && r.kind != "copyfile") continue;
    // Tested whatever the source gave: renaming one decoy onto another yields a delete of the
    // first and a write on the second.
    auto d = found(r.other);
    if (!d) continue;
    // A rename replaces the name itself, not the file behind it, so the decoy gets no write event
    // even when drop is empty.
    if (via(*d) && r.kind == "rename") {
      if (drop) drop(d->alias);  // the second name now names another file
      continue;
    }
    // Alias holds the source path here, even when the file was reached through a second name; only
    // SecondName tells of that.
    emit(r, Op::Write, d->file, r.path, via(*d));
  }
  return out;
}

}  // namespace qvl::eswatch::detail
