// How an alert's program is worded for the person, the same everywhere.
#include <fmt/format.h>
#include <utf8proc.h>

#include "alerts/alerts.h"
#include "base/text.h"
#include "classify/classifier.h"

namespace qvl::alerts {

namespace {

// The one table of characters that show as nothing or change how the text
// around them shows, for every place that shows outside text: the controls of
// the Latin-1 range, fillers and separators that render blank, and (tested
// apart) Unicode format characters such as bidirectional overrides and
// zero-width characters. The blanks of Unicode's white space other than the
// plain space are marked only where a name must be read exactly.
struct hiddenRange {
  char32_t from, to;
  bool blank;
};
constexpr hiddenRange kHidden[] = {
    {0x0000, 0x001F, false}, {0x007F, 0x009F, false}, {0x115F, 0x1160, false}, {0x2028, 0x2029, false},
    {0x2800, 0x2800, false}, {0x3164, 0x3164, false}, {0xFFA0, 0xFFA0, false},
    {0x00A0, 0x00A0, true},  {0x1680, 0x1680, true},  {0x2000, 0x200A, true},  {0x202F, 0x202F, true},
    {0x205F, 0x205F, true},  {0x3000, 0x3000, true},
};

bool hidden(char32_t r) { return HiddenRune(r, false); }

// The text after the last slash or backslash.
std::string_view fileName(std::string_view path) {
  const auto i = path.find_last_of("/\\");
  return i == std::string_view::npos ? path : path.substr(i + 1);
}

}  // namespace

bool HiddenRune(char32_t r, bool blanks) {
  for (const hiddenRange& h : kHidden)
    if (r >= h.from && r <= h.to) return !h.blank || blanks;
  return utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_CF;
}

std::string Visible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_bad = false;  // inside a run of invalid bytes: one U+FFFD stands for all of it
  while (!text.empty()) {
    const Rune d = DecodeRune(text);
    if (!d.valid) {
      if (!in_bad) AppendRune(out, 0xFFFD);
      in_bad = true;
    } else {
      in_bad = false;
      if (hidden(d.r))
        out += fmt::format("‹U+{:04X}›", static_cast<uint32_t>(d.r));
      else
        out.append(text.substr(0, static_cast<size_t>(d.width)));
    }
    text.remove_prefix(static_cast<size_t>(d.width));
  }
  return out;
}

std::string Alert::ExeName() const {
  if (!Process) return "QVL";
  if (!Process->Image.empty()) {
    const auto i = Process->Image.rfind('/');
    return i == std::string::npos ? Process->Image : Process->Image.substr(i + 1);
  }
  // Process 4 is the kernel's own on the platform some alert producers come
  // from: reads it does for a network share's clients carry no program.
  if (Process->PID == 4) return "System (kernel / network share)";
  return "unknown process";
}

std::string BrowserName(std::string_view path) {
  const std::string_view name = fileName(path);
  std::string key = ToLower(name);
  if (key.ends_with(".exe")) key.resize(key.size() - 4);
  static const struct {
    std::string_view names[3];
    std::string_view browser;
  } kBrowsers[] = {
      {{"chrome", "google chrome", "google-chrome"}, "Chrome"},
      {{"msedge", "microsoft edge", "microsoft-edge"}, "Edge"},
      {{"brave", "brave browser", "brave-browser"}, "Brave"},
      {{"firefox", "firefox-bin", "firefox-esr"}, "Firefox"},
  };
  for (const auto& b : kBrowsers)
    for (const auto n : b.names)
      if (key == n) return std::string(b.browser);
  return std::string(name);
}

std::string SignatureWord(const provenance::Result* sig) {
  if (!sig) return {};
  if (sig->Valid) return "signed by " + Visible(sig->Signer);
  if (sig->Signed) return "its signature doesn't check out";
  return "not signed";
}

std::vector<ChainStep> StartSteps(const Process* p, std::string_view name) {
  std::vector<ChainStep> out;
  if (!p || p->Parents.empty()) return out;
  for (size_t i = p->Parents.size(); i-- > 0;) {
    const auto& parent = p->Parents[i];
    if (parent.Exited || parent.Image.empty())
      out.push_back({.PID = parent.PID, .Ended = true});
    else if (i == 0)
      out.push_back({.Name = Visible(fileName(parent.Image)), .PID = parent.PID});
    else
      out.push_back({.Name = Visible(fileName(parent.Image))});
  }
  out.push_back({.Name = Visible(name)});
  return out;
}

std::string StartChain(const Process* p, std::string_view name) {
  std::vector<std::string> parts;
  for (const auto& s : StartSteps(p, name)) {
    if (s.Ended)
      parts.push_back(fmt::format("a program that has ended (pid {})", s.PID));
    else if (s.PID != 0)
      parts.push_back(fmt::format("{} (pid {})", s.Name, s.PID));
    else
      parts.push_back(s.Name);
  }
  return JoinStrings(parts, " → ");
}

std::vector<SecurityNote> SecurityNotes(const Process* p) {
  std::vector<SecurityNote> out;
  if (!p) return out;
  if (auto v = classify::SecurityVendor(p->Signature); !v.empty())
    out.push_back({.Of = "program", .Signer = Visible(p->Signature.Signer), .Vendor = v});
  if (p->Hosted && p->Hosted->Signature && p->Hosted->Bait.empty())
    if (auto v = classify::SecurityVendor(*p->Hosted->Signature); !v.empty()) {
      const std::string& kind = p->Hosted->Kind;
      const char* noun = kind == "dll" || kind == "com" || kind == "cpl" ? "dll" : kind == "script" ? "script" : "file";
      out.push_back({.Of = "payload", .Noun = noun, .Signer = Visible(p->Hosted->Signature->Signer), .Vendor = v});
    }
  for (const auto& parent : p->Parents) {
    if (parent.Exited || parent.Signer.empty()) continue;
    const provenance::Result as_valid{.Signed = true, .Valid = true, .Signer = parent.Signer};
    if (auto v = classify::SecurityVendor(as_valid); !v.empty()) {
      out.push_back(
          {.Of = "parent", .Name = Visible(fileName(parent.Image)), .Signer = Visible(parent.Signer), .Vendor = v});
      break;
    }
  }
  return out;
}

std::vector<std::string> SecurityLines(const Process* p) {
  std::vector<std::string> out;
  for (const auto& n : SecurityNotes(p)) {
    const std::string company = " (" + n.Vendor + ", a security company).";
    if (n.Of == "program")
      out.push_back("This program is signed by " + n.Signer + company);
    else if (n.Of == "payload")
      out.push_back("The " + (n.Noun == "dll" ? std::string("DLL") : n.Noun) + " it ran is signed by " + n.Signer +
                    company);
    else
      out.push_back("Started by " + n.Name + ", which is signed by " + n.Signer + company);
  }
  if (!out.empty())
    out.back() +=
        " Security programs sometimes open files like this while they scan them. But a signed program can also be "
        "made to run someone else's code, so QVL didn't let it go for that: you decide.";
  return out;
}

}  // namespace qvl::alerts
