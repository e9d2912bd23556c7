"""Checks one captured tmux pane: every box (rounded or thick corners) has its
left and right edges on the same columns from top to bottom, no line is wider
than the pane and wanted texts are there. With --screens the pane holds
several screens, each between a line "~BEGIN <name>~" and the marker "~END~",
which must start a line of its own: the screen ended its last line."""
import argparse
import sys
import unicodedata


def width(ch):
    if unicodedata.combining(ch) or unicodedata.category(ch) in ("Cf", "Mn", "Me"):
        return 0
    return 2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1


def cells(line):
    """The line as a list of (column, character)."""
    out, col = [], 0
    for ch in line:
        out.append((col, ch))
        col += width(ch)
    return out, col


TOP = {"╭": "╮", "┏": "┓"}
BOTTOM = {"╭": "╰", "┏": "┗"}
SIDE = {"╭": "│", "┏": "┃"}


def check(lines, pane_width):
    """The boxes and widths of one screen's lines."""
    errors = []
    grid = []
    for n, line in enumerate(lines):
        c, w = cells(line.rstrip(" "))
        if w > pane_width:
            errors.append(f"line {n + 1} is {w} columns wide")
        grid.append(dict(c))
    for n, row in enumerate(grid):
        for col, ch in row.items():
            if ch not in TOP:
                continue
            right = next((c for c in sorted(row) if c > col and row[c] == TOP[ch]), None)
            if right is None:
                errors.append(f"line {n + 1}: box at column {col} has no right corner")
                continue
            for m in range(n + 1, len(grid)):
                left_ch, right_ch = grid[m].get(col), grid[m].get(right)
                if left_ch == BOTTOM[ch]:
                    if right_ch != {"╰": "╯", "┗": "┛"}[BOTTOM[ch]]:
                        errors.append(f"line {m + 1}: box bottom at column {col} ends at {right_ch!r}")
                    break
                if left_ch != SIDE[ch] or right_ch != SIDE[ch]:
                    errors.append(f"line {m + 1}: box sides at columns {col}/{right} are {left_ch!r}/{right_ch!r}")
                    break
            else:
                errors.append(f"line {n + 1}: box at column {col} never closes")
    return errors


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--width", type=int, required=True)
    ap.add_argument("--name", required=True)
    ap.add_argument("--screens", action="store_true")
    ap.add_argument("--want", action="append", default=[])
    ap.add_argument("pane")
    a = ap.parse_args()
    lines = open(a.pane, encoding="utf-8", errors="replace").read().split("\n")
    errors = []
    if a.screens:
        parts, name, body = [], None, []
        for line in lines:
            if line.startswith("~BEGIN ") and line.endswith("~"):
                name, body = line[7:-1], []
            elif name is not None and "~END~" in line:
                if not line.startswith("~END~"):
                    errors.append(f"{name}: the last line was not ended: {line!r}")
                    body.append(line[: line.index("~END~")])
                parts.append((name, body))
                name = None
            elif name is not None:
                body.append(line)
        if not parts:
            errors.append("no screens in the pane")
        for name, body in parts:
            errors += [f"{name}: {e}" for e in check(body, a.width)]
    else:
        errors += check(lines, a.width)
    text = "\n".join(lines)
    for want in a.want:
        if want not in text:
            errors.append(f"missing {want!r}")
    for e in errors:
        print(f"{a.name}: {e}")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
