// A paged form on the terminal: groups (pages) of fields, each group with an
// optional hide condition evaluated whenever the person moves between pages.
// Fields are notes, single selects, multi-selects, text inputs (optionally
// masked) and yes/no confirms, each bound to a value it starts from and
// writes back. The form needs a terminal; ctrl+c ends it with
// ErrUserAborted.
//
//   std::string kind;
//   ui::Form f{.Groups = {{.Fields = {ui::Field::Select("Phone?", &kind, {{"Not now", ""}, {"ntfy", "ntfy"}})}}}};
//   if (auto st = f.Run(); !st && Is(st.error(), ui::ErrUserAborted)) ...
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "ui/ui.h"

namespace qvl::ui {

// The form ended because the person quit.
inline const Error ErrUserAborted = Error::Sentinel("user aborted");

// The keys of the form, by what they do. An empty filter list turns filtering
// off in that kind of list.
struct FormKeys {
  std::vector<std::string> Next{"enter", "tab"};
  std::vector<std::string> Prev{"shift+tab"};
  std::vector<std::string> Up{"up", "k", "ctrl+p"};
  std::vector<std::string> Down{"down", "j", "ctrl+n"};
  std::vector<std::string> Toggle{"space", "x"};
  std::vector<std::string> Toggle2{"left", "right", "h", "l"};  // the confirm's buttons
  std::vector<std::string> Quit{"ctrl+c"};
  std::vector<std::string> SelectFilter{"/"};
  std::vector<std::string> MultiSelectFilter{"/"};
};

// A piece of text drawn in its style (a cursor, a tick, the frame's bar).
struct Mark {
  std::string Text;
  Style Look;
  std::string Render() const { return Text.empty() ? std::string() : Look.Render(Text); }
};

struct TextInputStyles {
  Style Cursor, CursorText, Placeholder, Prompt, Text;
};

// How one field looks, focused or not.
struct FieldStyles {
  Mark Frame;  // drawn before every line of the field
  Style Title, NoteTitle, Description;
  int NoteTitleGap = 0;  // empty lines under a note's title
  Mark ErrorIndicator;   // after the title of a field whose value was refused
  Style ErrorMessage;
  Mark SelectSelector, MultiSelectSelector;  // before the option under the cursor
  Mark NextIndicator, PrevIndicator;         // more pages after / before this one
  Style Option;
  Style SelectedOption, UnselectedOption;  // multiple choice
  Mark SelectedPrefix, UnselectedPrefix;
  TextInputStyles TextInput;
  // Buttons carry their own padding; each is followed by `ButtonMargin` blanks.
  Style FocusedButton, BlurredButton;
  int ButtonPadding = 0, ButtonMargin = 0;
};

struct HelpStyles {
  Style ShortKey, ShortDesc, ShortSeparator, FullKey, FullDesc, FullSeparator;
};

struct FormTheme {
  FieldStyles Focused, Blurred;
  Style GroupTitle, GroupDescription;
  HelpStyles Help;
};

// The theme of every question the command line asks: a thick bar in the
// accent colour beside the focused field (an invisible one beside the others,
// so nothing moves), "› " on the option under the cursor, "✓ " and "· " in a
// multiple choice, " *" after a refused field's title, filled buttons. Each
// call builds a new theme.
FormTheme Theme();

struct FieldOption {
  std::string Label;  // shown, may hold styles
  std::string Value;  // stored
};

struct Field {
  enum class Kind { Note, Select, MultiSelect, Input, Confirm };
  Kind kind = Kind::Note;
  std::string Title;
  // Recomputed on every draw; a note's text shows a backslash-escaped
  // character as typed.
  std::function<std::string()> Description;
  std::vector<FieldOption> Options;
  std::string* Value = nullptr;               // Select, Input
  std::vector<std::string>* Values = nullptr;  // MultiSelect
  bool* Answer = nullptr;                     // Confirm
  std::string Affirmative = "Yes", Negative = "No";
  bool Masked = false;
  std::string Placeholder;
  int Height = 0;  // rows of a list, 0: every option
  std::function<Status(const std::string&)> Check;
  std::function<Status(const std::vector<std::string>&)> CheckList;

  static Field Note(std::string title, std::function<std::string()> desc);
  static Field Select(std::string title, std::string* value, std::vector<FieldOption> opts);
  static Field MultiSelect(std::string title, std::vector<std::string>* values, std::vector<FieldOption> opts);
  static Field Input(std::string title, std::string* value);
  static Field Confirm(std::string title, bool* answer, std::string yes = "Yes", std::string no = "No");
};

struct Group {
  std::vector<Field> Fields;
  std::function<bool()> Hide;  // unset: always shown
};

struct Form {
  std::vector<Group> Groups;
  FormKeys Keys;
  FormTheme Look = Theme();
  int Width = 0;  // 0: the text width
  bool ShowHelp = true;
  int In = 0, Out = 1;
  // Runs until the last field of the last shown group is passed (Ok) or the
  // person quits (ErrUserAborted); fails without a usable terminal.
  Status Run();
};

// A yes/no question as a one-page form: true for yes; the form's error (also
// ErrUserAborted) otherwise.
Result<bool> FormConfirm(const Question& q);
// A multiple choice as a one-page form: the indexes of the options chosen, in
// order, starting from `chosen`; the form's error otherwise.
Result<std::vector<size_t>> FormChooseMany(const std::string& title, const std::string& description,
                                           const std::vector<std::string>& options, const std::vector<bool>& chosen);

// The text of a note as shown: a backslash before "\", "_", "*" or "`" is
// dropped.
std::string Unescape(std::string_view text);

}  // namespace qvl::ui
