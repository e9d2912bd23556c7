#include "ui/ui.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>
#include <utf8proc.h>

#include "base/text.h"

namespace qvl::ui {

bool IsTTY() { return hooks::StdoutIsTerminal ? hooks::StdoutIsTerminal() : isatty(1) == 1; }

static bool StderrTTY() { return hooks::StderrIsTerminal ? hooks::StderrIsTerminal() : isatty(2) == 1; }

int Width() {
  winsize ws{};
  if (!IsTTY() || ioctl(1, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return 80;
  return ws.ws_col > 100 ? 100 : ws.ws_col;
}

int DisplayWidth(std::string_view text) {
  int w = 0;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && !(text[i] >= '@' && text[i] <= '~')) ++i;
      ++i;
      continue;
    }
    Rune r = DecodeRune(text.substr(i));
    const int cw = utf8proc_charwidth(static_cast<utf8proc_int32_t>(r.r));
    w += cw > 0 ? cw : 0;
    i += r.width > 0 ? r.width : 1;
  }
  return w;
}

std::string Until(const Time& t, const Time& now) {
  using namespace std::chrono;
  const auto d = t.Sub(now);
  if (d <= nanoseconds::zero()) return "ended";
  const auto hours = duration_cast<std::chrono::hours>(d).count();
  if (d > std::chrono::hours(48)) return std::to_string((hours + 12) / 24) + " days left";
  if (d > std::chrono::hours(1)) return std::to_string(hours) + "h left";
  return std::to_string(duration_cast<minutes>(d).count() + 1) + "m left";
}

// The terminal's background: COLORFGBG ("fg;bg") names a light one with a
// background colour of 7 or 15; dark otherwise, as most terminals are.
static bool LightBackground() {
  static const bool light = [] {
    const char* v = getenv("COLORFGBG");
    if (!v) return false;
    std::string_view s(v);
    const auto semi = s.rfind(';');
    const auto bg = semi == std::string_view::npos ? s : s.substr(semi + 1);
    return bg == "7" || bg == "15";
  }();
  return light;
}

std::string Style::RenderIf(bool on, std::string_view text) const {
  if (!on || text.empty()) return std::string(text);
  std::string codes;
  if (bold) codes = "1";
  const char* hex = LightBackground() ? light : dark;
  if (hex && hex[0] == '#') {
    const unsigned v = static_cast<unsigned>(std::strtoul(hex + 1, nullptr, 16));
    if (!codes.empty()) codes += ';';
    codes += fmt::format("38;2;{};{};{}", (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
  }
  if (codes.empty()) return std::string(text);
  return fmt::format("\x1b[{}m{}\x1b[0m", codes, text);
}

std::string Style::Render(std::string_view text) const { return RenderIf(IsTTY(), text); }

#define INK "#111827", "#E5E9F0"
#define GOOD "#1E8A4C", "#7BD88F"
const Style Title{true, INK};
const Style Text{false, INK};
const Style Heading{true, INK};
const Style Muted{false, "#5B6472", "#9AA3B2"};
const Style Faint{false, "#9CA3AF", "#5C6370"};
const Style Good{false, GOOD};
const Style Bad{false, "#C4314B", "#FF6B85"};
const Style Warning{false, "#B26B00", "#FFC66D"};
const Style Info{false, "#1F6FB2", "#7CC4FF"};
const Style Command{true, GOOD};
const Style Border{false, "#D1D5DB", "#3B4252"};
#undef INK
#undef GOOD

// The logo: a Q in two rows of half blocks, each row six cells wide.
static constexpr std::string_view kLogo[2] = {"▄▀▀▀▄ ", "▀▄▄▄▀▄"};

std::string Banner(std::string_view subtitle) {
  const Style logo{true, "#1E8A4C", "#7BD88F"};
  return " " + logo.Render(kLogo[0]) + "   " + Title.Render("Quorvel") + "\n" + " " + logo.Render(kLogo[1]) +
         "   " + Muted.Render(subtitle);
}

std::string Hint(std::string_view label, std::string_view command) {
  return Muted.Render(std::string(label) + " ") + Command.Render(command);
}

void Fail(const Error& err) {
  const bool on = StderrTTY();
  Style bad = Bad;
  bad.bold = true;
  const std::string line = "\n" + bad.RenderIf(on, "✗ ") + Text.RenderIf(on, err.Text()) + "\n";
  fflush(stdout);
  (void)!write(2, line.data(), line.size());
}

static std::string PadRight(std::string_view s, int width) {
  const int w = DisplayWidth(s);
  return std::string(s) + std::string(w < width ? width - w : 0, ' ');
}

// Two aligned columns: the left padded to the widest, the gap, the right.
static std::string Columns(const std::vector<std::pair<std::string, std::string>>& pairs, const Style& left,
                           std::string_view gap, const Style* right) {
  int widest = 0;
  for (const auto& [l, r] : pairs) widest = std::max(widest, DisplayWidth(l));
  std::string out;
  for (const auto& [l, r] : pairs) {
    if (!out.empty()) out += '\n';
    out += left.Render(PadRight(l, widest)) + std::string(gap) + (right ? right->Render(r) : r);
  }
  return out;
}

std::string KV(const std::vector<std::pair<std::string, std::string>>& pairs) {
  return Columns(pairs, Muted, "  ", nullptr);
}

std::string Cmd(const std::vector<std::pair<std::string, std::string>>& pairs) {
  return Columns(pairs, Command, "   ", &Muted);
}

// Words of the text in lines of at most `width` cells (a longer word stands
// alone).
static std::vector<std::string> Wrap(std::string_view text, int width) {
  std::vector<std::string> lines;
  for (const auto& para : Split(text, "\n")) {
    std::string line;
    int lw = 0;
    for (const auto& word : Split(para, " ")) {
      if (word.empty()) continue;
      const int ww = DisplayWidth(word);
      if (!line.empty() && lw + 1 + ww > width) {
        lines.push_back(line);
        line.clear();
        lw = 0;
      }
      if (!line.empty()) {
        line += ' ';
        ++lw;
      }
      line += word;
      lw += ww;
    }
    lines.push_back(line);
  }
  return lines;
}

std::string Callout(std::string_view text, int width) {
  Style mark = Warning;
  mark.bold = true;
  std::string out;
  const auto lines = Wrap(text, width - 2 > 10 ? width - 2 : 10);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\n  ";
    else out += mark.Render("!") + " ";
    out += Text.Render(lines[i]);
  }
  return out;
}

static void Print(std::string_view s) {
  fwrite(s.data(), 1, s.size(), stdout);
  fflush(stdout);
}

Status RunSteps(std::string_view title, const std::vector<Step>& steps) {
  if (!title.empty()) Print(" " + Heading.Render(title) + "\n");
  for (const auto& st : steps) {
    auto r = st.Run ? st.Run() : Result<std::string>(std::string());
    if (r) {
      Print("  " + Good.Render("✓") + " " + Text.Render(st.Name) +
            (r->empty() ? std::string() : Muted.Render(" (" + *r + ")")) + "\n");
      continue;
    }
    if (st.Soft) {
      Print("  " + Warning.Render("!") + " " + Text.Render(st.Name) + Muted.Render(": " + r.error().Text()) + "\n");
      continue;
    }
    Print("  " + Bad.Render("✗") + " " + Text.Render(st.Name) + Muted.Render(": " + r.error().Text()) + "\n");
    return qvl::Fail(Error::Wrapping(st.Name + ": " + r.error().Text(), r.error()));
  }
  return Ok();
}

std::optional<bool> Confirm(const Question& q) {
  const std::string choices = q.DefaultYes ? q.Affirmative + " [Y] / " + q.Negative + " [n]"
                                           : q.Affirmative + " [y] / " + q.Negative + " [N]";
  for (;;) {
    Print(" " + Title.Render(q.Title) + "\n" + (q.Description.empty() ? "" : " " + Muted.Render(q.Description) + "\n") +
          " " + choices + ": ");
    std::string line;
    int c;
    bool any = false;
    while ((c = fgetc(stdin)) != EOF) {
      any = true;
      if (c == '\n') break;
      line += static_cast<char>(c);
    }
    if (!any) {
      Print("\n");
      return std::nullopt;
    }
    const std::string a = ToLower(TrimSpace(line));
    if (a.empty()) return q.DefaultYes;
    if (a == "y" || a == "yes" || a == ToLower(q.Affirmative)) return true;
    if (a == "n" || a == "no" || a == ToLower(q.Negative)) return false;
  }
}

}  // namespace qvl::ui
