/*
 * Runs a keyboard-driven form of pages and fields on the terminal and writes the answers straight
 * into variables the caller owns. Run builds a Runner, which prepares per-field state and finds
 * the first shown page; a Program then hands each message to Update and draws what View returns.
 * Both work from one shared position, the current group and field, which next and back move past
 * hidden groups and past notes on pages that take input. Edits land in the bound values at once,
 * so quitting doesn't undo them. FormConfirm and FormChooseMany wrap a single field over local
 * variables.
 */
#include "ui/form.h"

#include <algorithm>

#include "base/text.h"
#include "ui/term.h"
#include "ui/ui.h"

namespace qvl::ui {

Field Field::Note(std::string title, std::function<std::string()> desc) {
  Field f;
  f.kind = Kind::Note;
  f.Title = std::move(title);
  f.Description = std::move(desc);
  return f;
}

// The field keeps the bare pointer and doesn't own the string, so `value` must outlive the run of
// the form. The same holds for the pointers given to MultiSelect, Input and Confirm. A null
// pointer is tolerated: the field is drawn, but there is nowhere to store an answer.
Field Field::Select(std::string title, std::string* value, std::vector<FieldOption> opts) {
  Field f;
  f.kind = Kind::Select;
  f.Title = std::move(title);
  f.Value = value;
  f.Options = std::move(opts);
  return f;
}

Field Field::MultiSelect(std::string title, std::vector<std::string>* values, std::vector<FieldOption> opts) {
  Field f;
  f.kind = Kind::MultiSelect;
  f.Title = std::move(title);
  f.Values = values;
  f.Options = std::move(opts);
  return f;
}

Field Field::Input(std::string title, std::string* value) {
  Field f;
  f.kind = Kind::Input;
  f.Title = std::move(title);
  f.Value = value;
  return f;
}

Field Field::Confirm(std::string title, bool* answer, std::string yes, std::string no) {
  Field f;
  f.kind = Kind::Confirm;
  f.Title = std::move(title);
  f.Answer = answer;
  f.Affirmative = std::move(yes);
  f.Negative = std::move(no);
  return f;
}

FormTheme Theme() {
  FormTheme t;
  FieldStyles& f = t.Focused;
  f.Frame = {"┃ ", StyleOK};
  f.Title = StyleTitle;
  f.NoteTitle = StyleOK.Bold();
  f.NoteTitleGap = 1;
  f.Description = StyleMuted;
  f.ErrorIndicator = {" *", StyleBad};
  f.ErrorMessage = StyleBad;
  f.SelectSelector = f.MultiSelectSelector = {"› ", StyleOK.Bold()};
  f.NextIndicator = {" →", StyleOK};
  f.PrevIndicator = {"← ", StyleOK};
  f.Option = StyleText;
  f.SelectedOption = StyleText;
  f.SelectedPrefix = {"✓ ", StyleOK.Bold()};
  f.UnselectedOption = StyleMuted;
  f.UnselectedPrefix = {"· ", StyleDim};
  f.TextInput = {
      .Cursor = StyleOK, .CursorText = StyleText, .Placeholder = StyleDim, .Prompt = StyleOK, .Text = StyleText};
  f.FocusedButton = Style::Of(ColorOnOK, true).On(ColorOK);
  f.BlurredButton = StyleMuted.On(ColorTrack);
  f.ButtonPadding = 2;
  f.ButtonMargin = 1;
  // Out of focus: the same, with an invisible bar of the same width so that
  // nothing moves when the focus does.
  t.Blurred = f;
  // The copy is taken once the focused styles are complete; a style added to `f` after it would
  // not reach the blurred look. FocusedButton is kept as it is, so a confirm out of focus still
  // shows which answer is chosen.
  FieldStyles& b = t.Blurred;
  b.Frame = {"  ", Style{}};
  b.Title = StyleMuted;
  b.SelectSelector = b.MultiSelectSelector = {"  ", Style{}};
  b.NextIndicator = b.PrevIndicator = {};
  t.GroupTitle = f.Title;
  t.GroupDescription = f.Description;
  t.Help = {.ShortKey = StyleMuted,
            .ShortDesc = StyleDim,
            .ShortSeparator = StyleDim,
            .FullKey = StyleMuted,
            .FullDesc = StyleDim,
            .FullSeparator = StyleDim};
  return t;
}

std::string Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Stepping over the backslash lets the next character be copied without being examined again,
    // so two backslashes give one and the second can't escape what follows. A backslash before
    // another character, or at the very end, stays.
    if (text[i] == '\\' && i + 1 < text.size() && std::string_view("\\_*`").find(text[i + 1]) != std::string_view::npos)
      ++i;
    out += text[i];
  }
  return out;
}

namespace {

// Serves both for key bindings and for the chosen values of a multi-select. An empty list matches
// nothing, which is how an empty filter list turns filtering off.
bool In(const std::vector<std::string>& keys, std::string_view k) {
  return std::find(keys.begin(), keys.end(), k) != keys.end();
}

// A key that types a character (a named key never does, "space" aside).
std::string Typed(std::string_view key) {
  if (key == "space") return " ";
  // One printable byte stands for itself, so "k" gives "k", while a longer ASCII name such as "up"
  // falls through to the empty result. Below, a lead byte of 0x80 or more marks a multi-byte
  // character, which is passed on whole.
  if (key.size() == 1 && static_cast<unsigned char>(key[0]) >= 0x20) return std::string(key);
  if (!key.empty() && static_cast<unsigned char>(key[0]) >= 0x80) return std::string(key);
  return {};
}

// The visible cells of a styled text, lower-cased, for filtering.
std::string Plain(std::string_view s) {
  // Labels may hold styles, and the letters and digits inside an escape sequence must not match a
  // filter. The skip runs to the sequence's final byte; "[" is excluded because it opens the
  // sequence and would otherwise end the skip too early.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b') {
      while (i < s.size() && !(s[i] >= '@' && s[i] <= '~' && s[i] != '[')) ++i;
      continue;
    }
    out += s[i];
  }
  return ToLower(out);
}

// The end of a text that fits in `width` cells.
std::string Tail(std::string_view s, int width) {
  // Character boundaries can only be found reliably going forward, so the text is split first and
  // then gathered from the back. For "abcdef" and a width of 4 this takes f, e, d and c, and
  // returns "cdef". A character that would overrun the width ends the walk.
  std::vector<std::string_view> chars;
  for (size_t i = 0; i < s.size();) {
    const size_t n = std::max(1, DecodeRune(s.substr(i)).width);
    chars.push_back(s.substr(i, n));
    i += n;
  }
  std::string out;
  int w = 0;
  for (size_t k = chars.size(); k-- > 0;) {
    const int cw = DisplayWidth(chars[k]);
    if (w + cw > width) break;
    out.insert(0, chars[k]);
    w += cw;
  }
  return out;
}

// What the form remembers about a field beyond its bound value. It lasts for the whole run, so a
// list keeps its cursor when the person leaves and comes back. `cursor` indexes Options itself,
// not the filtered rows.
struct FieldState {
  size_t cursor = 0;
  bool filtering = false;
  std::string filter;
  std::string err;
};

// Holds the form by reference, with `states_` laid out exactly like Groups and their Fields. The
// sizes are set once in the constructor, so no group or field may be added or removed during the
// run. Start must have returned true before Update or View is used, since both index by the
// current position.
class Runner {
 public:
  explicit Runner(Form& f) : f_(f) {
    states_.resize(f_.Groups.size());
    for (size_t g = 0; g < f_.Groups.size(); ++g) {
      states_[g].resize(f_.Groups[g].Fields.size());
      for (size_t i = 0; i < f_.Groups[g].Fields.size(); ++i) {
        const Field& fl = f_.Groups[g].Fields[i];
        if (fl.kind == Field::Kind::Select) {
          for (size_t o = 0; o < fl.Options.size(); ++o)
            if (fl.Value && fl.Options[o].Value == *fl.Value) states_[g][i].cursor = o;
          // A select always has a choice when it has options: a bound value that matches none is
          // replaced by the first option's. With options "a" and "b" and a value of "x", the
          // cursor stays 0 and the value becomes "a". If several options share the value, the last
          // one gets the cursor. This happens for hidden groups too.
          if (fl.Value && !fl.Options.empty()) *fl.Value = fl.Options[states_[g][i].cursor].Value;
        }
      }
    }
  }

  // Whether the form has a page to show.
  bool Start() {
    for (size_t g = 0; g < f_.Groups.size(); ++g)
      if (!hidden(g)) {
        g_ = g;
        i_ = first(g);
        return true;
      }
    return false;
  }

  void Update(Program& p, const Msg& m) {
    if (m.kind != Msg::Kind::Key) return;
    // Tested before anything else so that the quit keys work in the middle of filtering or typing
    // as well. `done_` is set before the program is told to stop, so that a frame drawn from here
    // on has no focus.
    if (In(f_.Keys.Quit, m.key)) {
      aborted_ = done_ = true;
      p.Quit();
      return;
    }
    Field& fl = field();
    FieldState& st = state();
    // While a filter is being typed it takes the keys first, so enter closes the filter instead of
    // passing the field. Letters bound to Up or Down, such as "k" and "j", go into the filter;
    // only bindings that type nothing, such as the arrows, still move the cursor.
    if (st.filtering) {
      if (m.key == "enter" || m.key == "esc") {
        st.filtering = false;
        st.filter.clear();
      } else if (m.key == "backspace") {
        if (!st.filter.empty()) st.filter.pop_back();
      } else if (In(f_.Keys.Up, m.key) && Typed(m.key).empty()) {
        move(-1);
      } else if (In(f_.Keys.Down, m.key) && Typed(m.key).empty()) {
        move(1);
      } else if (auto t = Typed(m.key); !t.empty()) {
        st.filter += t;
        if (!matches(st.cursor)) move(1);
      }
      return;
    }
    // Moving between fields comes before the handling by kind, so a key bound to Prev or Next
    // never reaches a text input or a list.
    if (In(f_.Keys.Prev, m.key)) {
      back();
      return;
    }
    if (In(f_.Keys.Next, m.key)) {
      if (next()) {
        done_ = true;
        p.Quit();
      }
      return;
    }
    switch (fl.kind) {
      case Field::Kind::Note: break;
      case Field::Kind::Select:
      case Field::Kind::MultiSelect: {
        const auto& filter = fl.kind == Field::Kind::Select ? f_.Keys.SelectFilter : f_.Keys.MultiSelectFilter;
        if (In(f_.Keys.Up, m.key)) move(-1);
        else if (In(f_.Keys.Down, m.key)) move(1);
        else if (fl.kind == Field::Kind::MultiSelect && In(f_.Keys.Toggle, m.key)) toggle();
        else if (In(filter, m.key)) st.filtering = true;
        break;
      }
      case Field::Kind::Input:
        if (m.key == "backspace") {
          if (fl.Value && !fl.Value->empty()) {
            // Drop the whole last character, not a byte of it.
            size_t n = fl.Value->size() - 1;
            while (n > 0 && (static_cast<unsigned char>((*fl.Value)[n]) & 0xC0) == 0x80) --n;
            // For "aé", the bytes 61 C3 A9, `n` starts at 2, steps back over the continuation byte
            // A9 to 1, and the resize leaves "a".
            fl.Value->resize(n);
          }
        } else if (m.key == "ctrl+u") {
          if (fl.Value) fl.Value->clear();
        } else if (auto t = Typed(m.key); !t.empty() && fl.Value) {
          *fl.Value += t;
        }
        break;
      case Field::Kind::Confirm:
        if (!fl.Answer) break;
        if (In(f_.Keys.Toggle2, m.key)) *fl.Answer = !*fl.Answer;
        else if (m.key == "y" || m.key == "Y") *fl.Answer = true;
        else if (m.key == "n" || m.key == "N") *fl.Answer = false;
        break;
    }
  }

  std::string View() const {
    // Without a set width the form stays two cells narrower than the text width.
    const int width = f_.Width > 0 ? f_.Width : Width() - 2;
    std::string out;
    const Group& g = f_.Groups[g_];
    for (size_t i = 0; i < g.Fields.size(); ++i) {
      if (i) out += "\n";
      out += viewField(g.Fields[i], states_[g_][i], i == i_, width);
    }
    // The key help lines up with the fields' text, under the frame.
    const std::string under(static_cast<size_t>(DisplayWidth(f_.Look.Blurred.Frame.Text)), ' ');
    if (f_.ShowHelp && !done_) out += "\n" + under + helpLine(width - 2) + "\n";
    return out;
  }

  bool aborted() const { return aborted_; }

 private:
  // Calls Hide afresh each time, so a page can depend on answers given earlier in the same run.
  // Drawing reaches it too, through the key help and atStart, so Hide should be cheap and free of
  // side effects.
  bool hidden(size_t g) const { return f_.Groups[g].Hide && f_.Groups[g].Hide(); }
  static bool focusable(const Field& f) { return f.kind != Field::Kind::Note; }
  // The first field to stop at: the first that takes input, else the first.
  size_t first(size_t g) const {
    const auto& fs = f_.Groups[g].Fields;
    for (size_t i = 0; i < fs.size(); ++i)
      if (focusable(fs[i])) return i;
    // A page made only of notes still needs a stop, so that the person can read it and press a
    // Next key.
    return 0;
  }
  size_t last(size_t g) const {
    const auto& fs = f_.Groups[g].Fields;
    for (size_t i = fs.size(); i-- > 0;)
      if (focusable(fs[i])) return i;
    return 0;
  }
  Field& field() { return f_.Groups[g_].Fields[i_]; }
  FieldState& state() { return states_[g_][i_]; }

  // True for every option when no filter is active. An empty filter also matches everything,
  // because an empty string is found in any label.
  bool matches(size_t o) const {
    const FieldState& st = states_[g_][i_];
    const Field& fl = f_.Groups[g_].Fields[i_];
    return !st.filtering || Plain(fl.Options[o].Label).find(ToLower(st.filter)) != std::string::npos;
  }

  // Steps by -1 or 1 to the nearest option that passes the filter, without wrapping round. With
  // three options of which 0 and 2 match, moving down from 0 tries 1, rejects it and stops at 2.
  // If no match lies that way, the cursor stays.
  void move(int d) {
    Field& fl = field();
    FieldState& st = state();
    const size_t n = fl.Options.size();
    if (n == 0) return;
    size_t c = st.cursor;
    for (size_t k = 0; k < n; ++k) {
      if (d < 0 && c == 0) break;
      if (d > 0 && c + 1 >= n) break;
      c = d < 0 ? c - 1 : c + 1;
      if (matches(c)) {
        st.cursor = c;
        break;
      }
    }
    // A single select has no separate key for choosing: the bound value follows the cursor.
    if (fl.kind == Field::Kind::Select && fl.Value) *fl.Value = fl.Options[st.cursor].Value;
  }

  void toggle() {
    Field& fl = field();
    if (!fl.Values || fl.Options.empty()) return;
    const std::string& v = fl.Options[state().cursor].Value;
    // The list is rebuilt from the options instead of edited in place. With options a, b, c and c
    // chosen, toggling a gives a, c. A stored value that belongs to no option is dropped by this.
    std::vector<std::string> now;
    const bool on = In(*fl.Values, v);
    // Kept in the order of the options.
    for (const auto& o : fl.Options)
      if (o.Value == v ? !on : In(*fl.Values, o.Value)) now.push_back(o.Value);
    *fl.Values = std::move(now);
  }

  // Only inputs and multi-selects can refuse a value, and only if both the check and the bound
  // pointer are set; everything else passes.
  Status check(const Field& fl) const {
    if (fl.kind == Field::Kind::Input && fl.Check && fl.Value) return fl.Check(*fl.Value);
    if (fl.kind == Field::Kind::MultiSelect && fl.CheckList && fl.Values) return fl.CheckList(*fl.Values);
    return Ok();
  }

  // Passes the current field: whether the form is done.
  bool next() {
    FieldState& st = state();
    // A refused value keeps the person on the field with the error shown under it. Only the field
    // being left is checked.
    if (auto c = check(field()); !c) {
      st.err = c.error().Text();
      return false;
    }
    st.err.clear();
    const auto& fs = f_.Groups[g_].Fields;
    for (size_t i = i_ + 1; i < fs.size(); ++i)
      if (focusable(fs[i])) {
        i_ = i;
        return false;
      }
    // Later pages are tested for being hidden only now, after the current answer is stored and
    // accepted, so a Hide that reads it sees the new value. Running out of shown pages is what
    // completes the form.
    for (size_t g = g_ + 1; g < f_.Groups.size(); ++g)
      if (!hidden(g)) {
        g_ = g;
        i_ = first(g);
        return false;
      }
    return true;
  }

  // Going back runs no check, so a person can leave a field whose value would be refused; its old
  // error is cleared. It enters an earlier page at its last field, mirroring next, and does
  // nothing when there is no earlier stop.
  void back() {
    state().err.clear();
    const auto& fs = f_.Groups[g_].Fields;
    for (size_t i = i_; i-- > 0;)
      if (focusable(fs[i])) {
        i_ = i;
        return;
      }
    for (size_t g = g_; g-- > 0;)
      if (!hidden(g)) {
        g_ = g;
        i_ = last(g);
        return;
      }
  }

  // The key help: pairs of a key and what it does.
  std::vector<std::pair<std::string, std::string>> help() const {
    const Field& fl = f_.Groups[g_].Fields[i_];
    const FieldState& st = states_[g_][i_];
    if (st.filtering) return {{"type", "to filter"}, {"enter", "done"}, {"esc", "clear"}};
    std::vector<std::pair<std::string, std::string>> h;
    switch (fl.kind) {
      case Field::Kind::Select:
        h.push_back({"↑/↓", "move"});
        if (!f_.Keys.SelectFilter.empty()) h.push_back({f_.Keys.SelectFilter[0], "filter"});
        break;
      case Field::Kind::MultiSelect:
        h.push_back({"↑/↓", "move"});
        h.push_back({"space", "toggle"});
        if (!f_.Keys.MultiSelectFilter.empty()) h.push_back({f_.Keys.MultiSelectFilter[0], "filter"});
        break;
      case Field::Kind::Confirm: h.push_back({"←/→", "choose"}); break;
      default: break;
    }
    h.push_back({"enter", fl.kind == Field::Kind::Confirm ? "confirm" : "next"});
    if (!atStart()) h.push_back({"shift+tab", "back"});
    h.push_back({"ctrl+c", "quit"});
    return h;
  }

  std::string helpLine(int width) const {
    const HelpStyles& hs = f_.Look.Help;
    std::string out;
    int w = 0;
    for (const auto& [key, what] : help()) {
      const std::string sep = out.empty() ? "" : " • ";
      // Widths are measured on the bare text, before styling adds escape sequences that take no
      // cells. "enter next" takes 10 cells; " • shift+tab back" adds 17, so both need 27. The
      // first pair that doesn't fit ends the line, even if a shorter one follows.
      const int add = DisplayWidth(sep) + DisplayWidth(key) + 1 + DisplayWidth(what);
      // Pairs that don't fit are left out rather than wrapped.
      if (w + add > width) break;
      out += hs.ShortSeparator.Render(sep) + hs.ShortKey.Render(key) + " " + hs.ShortDesc.Render(what);
      w += add;
    }
    return out;
  }

  // Whether no shown field comes before the current one.
  bool atStart() const {
    for (size_t i = i_; i-- > 0;)
      if (focusable(f_.Groups[g_].Fields[i])) return false;
    for (size_t g = g_; g-- > 0;)
      if (!hidden(g)) return false;
    return true;
  }

  std::string viewField(const Field& fl, const FieldState& st, bool focused, int width) const {
    const FieldStyles& s = focused && !done_ ? f_.Look.Focused : f_.Look.Blurred;
    // The frame's cells come off the width, and at least 10 are kept so that wrapping and the
    // input's own arithmetic have room on a very narrow terminal.
    const int inner = std::max(width - DisplayWidth(s.Frame.Text), 10);
    std::vector<std::string> lines;
    if (!fl.Title.empty()) {
      if (fl.kind == Field::Kind::Note) {
        lines.push_back(s.NoteTitle.Render(fl.Title));
        for (int k = 0; k < s.NoteTitleGap; ++k) lines.emplace_back();
      } else {
        lines.push_back(s.Title.Render(fl.Title) + (st.err.empty() ? "" : s.ErrorIndicator.Render()));
      }
    }
    if (fl.Description) {
      std::string d = fl.Description();
      if (fl.kind == Field::Kind::Note) d = Unescape(d);
      if (!d.empty())
        for (auto& l : WrapLines(d, inner)) lines.push_back(s.Description.Render(l));
    }
    switch (fl.kind) {
      case Field::Kind::Note: break;
      case Field::Kind::Select:
      case Field::Kind::MultiSelect: {
        const bool multi = fl.kind == Field::Kind::MultiSelect;
        // Holds indexes into Options, so the cursor can be compared directly even when the filter
        // leaves gaps. The filter applies only to the focused field.
        std::vector<size_t> shown;
        for (size_t o = 0; o < fl.Options.size(); ++o)
          if (!focused || !st.filtering || Plain(fl.Options[o].Label).find(ToLower(st.filter)) != std::string::npos)
            shown.push_back(o);
        size_t rows = shown.size();
        // Two of the field's rows are set aside from Height, and at least one option is shown: a
        // Height of 6 gives 4 rows.
        if (fl.Height > 0) rows = std::min(rows, static_cast<size_t>(std::max(fl.Height - 2, 1)));
        size_t at = std::find(shown.begin(), shown.end(), st.cursor) - shown.begin();
        if (at >= shown.size()) at = 0;
        // Scrolls just far enough to keep the cursor on the last visible row. With 4 rows and the
        // cursor at position 5, drawing starts at 2 and covers 2 to 5. This also keeps the chosen
        // option of an unfocused select inside the window, where the loop can find it.
        size_t top = at >= rows ? at - rows + 1 : 0;
        for (size_t k = top; k < top + rows && k < shown.size(); ++k) {
          const size_t o = shown[k];
          const bool cur = focused && !done_ && o == st.cursor;
          const Mark& sel = multi ? s.MultiSelectSelector : s.SelectSelector;
          // Rows without the cursor get blanks as wide as the selector, so labels stay aligned as
          // it moves.
          std::string line = cur ? sel.Render() : std::string(static_cast<size_t>(DisplayWidth(sel.Text)), ' ');
          if (multi) {
            const bool on = fl.Values && In(*fl.Values, fl.Options[o].Value);
            line += on ? s.SelectedPrefix.Render() + s.SelectedOption.Render(fl.Options[o].Label)
                       : s.UnselectedPrefix.Render() + s.UnselectedOption.Render(fl.Options[o].Label);
          } else if ((!focused || done_) && o != st.cursor) {
            continue;  // a select out of focus shows only its choice
          } else {
            line += s.Option.Render(fl.Options[o].Label);
          }
          lines.push_back(Truncate(line, inner));
        }
        if (focused && st.filtering) lines.push_back(s.Description.Render("filter: ") + st.filter);
        break;
      }
      case Field::Kind::Input: {
        const TextInputStyles& ti = s.TextInput;
        std::string v = fl.Value ? *fl.Value : std::string();
        if (fl.Masked) {
          std::string m;
          // Counts only bytes that start a UTF-8 character, so "é" is masked by one dot, not two.
          for (size_t k = 0; k < v.size(); ++k)
            if ((static_cast<unsigned char>(v[k]) & 0xC0) != 0x80) m += "•";
          v = m;
        }
        std::string line = ti.Prompt.Render("> ");
        if (v.empty() && !fl.Placeholder.empty()) line += ti.Placeholder.Render(fl.Placeholder);
        else line += ti.Text.Render(v);
        if (focused && !done_) line += ti.Cursor.Render("█");
        // A long value shows its end, where the typing happens.
        if (DisplayWidth(line) > inner) line = ti.Prompt.Render("> ") + "…" + ti.Text.Render(Tail(v, inner - 4)) +
                                              (focused && !done_ ? ti.Cursor.Render("█") : "");
        lines.push_back(line);
        break;
      }
      case Field::Kind::Confirm: {
        // A null Answer is drawn as no.
        const bool yes = fl.Answer && *fl.Answer;
        const std::string pad(static_cast<size_t>(s.ButtonPadding), ' ');
        const std::string margin(static_cast<size_t>(s.ButtonMargin), ' ');
        auto button = [&](const std::string& label, bool on) {
          return (on ? s.FocusedButton : s.BlurredButton).Render(pad + label + pad) + margin;
        };
        lines.push_back(button(fl.Affirmative, yes) + button(fl.Negative, !yes));
        break;
      }
    }
    if (!st.err.empty())
      for (auto& l : WrapLines(st.err, inner)) lines.push_back(s.ErrorMessage.Render(l));
    // Notes get the blurred bar even when the form stops on one.
    const std::string bar = focusable(fl) ? s.Frame.Render() : f_.Look.Blurred.Frame.Render();
    std::string out;
    for (const auto& l : lines) out += bar + l + "\n";
    return out;
  }

  Form& f_;
  std::vector<std::vector<FieldState>> states_;
  size_t g_ = 0, i_ = 0;
  bool aborted_ = false;
  bool done_ = false;  // the last frame: nothing focused, no key help
};

}  // namespace

Result<bool> FormConfirm(const Question& q) {
  bool yes = q.DefaultYes;
  Field f = Field::Confirm(q.Title, &yes, q.Affirmative, q.Negative);
  // The text is copied into the closure, because Description is called again on each draw.
  f.Description = [d = q.Description] { return d; };
  Form form{.Groups = {{.Fields = {f}}}};
  if (auto st = form.Run(); !st) return qvl::Fail(st.error());
  return yes;
}

// Folds every failure into nullopt, so a caller that must tell quitting from a terminal error
// needs FormConfirm.
std::optional<bool> Confirm(const Question& q) {
  auto r = FormConfirm(q);
  if (!r) return std::nullopt;
  return *r;
}

Result<std::vector<size_t>> FormChooseMany(const std::string& title, const std::string& description,
                                           const std::vector<std::string>& options, const std::vector<bool>& chosen) {
  std::vector<FieldOption> opts;
  std::vector<std::string> values;
  // The stored values are the option indexes as text, so options with equal labels stay distinct.
  // A `chosen` shorter than `options` leaves the rest unticked, and surplus entries are ignored.
  for (size_t i = 0; i < options.size(); ++i) {
    opts.push_back({options[i], std::to_string(i)});
    if (i < chosen.size() && chosen[i]) values.push_back(std::to_string(i));
  }
  Field f = Field::MultiSelect(title, &values, std::move(opts));
  f.Description = [d = description] { return d; };
  Form form{.Groups = {{.Fields = {f}}}};
  if (auto st = form.Run(); !st) return qvl::Fail(st.error());
  std::vector<size_t> out;
  // The conversion can rely on the values being numbers, since they all come from to_string above.
  // Their order is ascending because both the initial fill and toggle follow the options.
  for (const auto& v : values) out.push_back(std::stoul(v));
  return out;
}

Status Form::Run() {
  Runner r(*this);
  // With every page hidden the form succeeds without starting a Program. The selects have already
  // been given their initial values by then.
  if (!r.Start()) return Ok();
  Program p({.in = In, .out = Out}, [&] { return r.View(); });
  if (auto st = p.Run(nullptr, [&](Program& prog, const Msg& m) { r.Update(prog, m); }); !st) return st;
  // Quitting ends the program normally, so it has to be told apart from completion here. Bound
  // values keep whatever was entered up to that point.
  if (r.aborted()) return qvl::Fail(ErrUserAborted);
  return Ok();
}

}  // namespace qvl::ui
