#!/usr/bin/env python3
"""Checks what vantor2_win_probe read back from the Windows window (its JSON, parsed with
the json module), for tests/wine/wine_window.sh.

    check_window.py start FACTS.json SCALE   the window as it stands after start-up,
                                             every position, size and entry height times
                                             the whole scale factor SCALE
    check_window.py get FACTS.json ID FIELD  prints one field of the control ID (or of
                                             the window itself: ID "window") as JSON
    check_window.py tip TIP.json PATTERN     a tooltip showed (vantor2_win_probe tooltip)
                                             and its whole text matches the regular
                                             expression PATTERN

Exit 0 when every check holds; 1 with one line per failed check on stderr.
"""

import json
import re
import sys

# The window description: (id, class, left, top, width, height or None when the control
# sizes itself to its text, text, shown at start, takes the focus with Tab).
CONTROLS = [
    (101, "Static", 16, 56, None, None, "---------------", False, False),
    (102, "Static", 152, 56, None, None, "Change COM", False, False),
    (103, "ComboBox", 16, 16, 97, 24, "Port Select", True, True),
    (104, "Edit", 0, 224, 353, 89, None, True, True),
    (105, "Button", 8, 120, 75, 25, "open", True, True),
    (106, "msctls_progress32", 8, 80, 233, 17, "", True, False),
    (107, "Button", 136, 16, 97, 25, "Upgrade software", False, True),
    (108, "Button", 160, 120, 75, 25, "Button1", True, True),
]
PORTS = ["COM%d" % n for n in range(1, 12)]


def check_start(facts, scale):
    problems = []

    def expect(what, got, wanted):
        if got != wanted:
            problems.append(f"{what}: {got!r}, expected {wanted!r}")

    expect("title", facts["title"], "Vantor2.5 Firmware ")
    expect("client size", facts["client"][2:], [249 * scale, 104 * scale])
    expect("window's top-left corner", facts["window"][:2], [580 * scale, 123 * scale])
    expect("frame", facts["style"], {"caption": True, "closeBox": True, "minimizeBox": False,
                                     "maximizeBox": False, "sizable": False, "scrollBars": False})
    expect("shown", facts["visible"], True)
    controls = facts["controls"]
    expect("controls in creation (and Tab) order", [c["id"] for c in controls], [c[0] for c in CONTROLS])
    by_id = {c["id"]: c for c in controls}
    for cid, kind, left, top, width, height, text, shown, tab in CONTROLS:
        c = by_id.get(cid)
        if c is None:
            continue
        name = f"control {cid}"
        expect(f"{name} class", c["class"].lower(), kind.lower())
        x, y, w, h = c["rect"]
        expect(f"{name} position", [x, y], [left * scale, top * scale])
        if width is not None:
            expect(f"{name} size", [w, h], [width * scale, height * scale])
        elif not (w > 0 and h > 0):
            problems.append(f"{name}: not sized to its text ({w} x {h})")
        if text is not None:
            expect(f"{name} text", c["text"], text)
        expect(f"{name} shown", c["visible"], shown)
        expect(f"{name} enabled", c["enabled"], True)
        expect(f"{name} Tab stop", c["tabStop"], tab)
    box, memo, bar = by_id.get(103, {}), by_id.get(104, {}), by_id.get(106, {})
    expect("port list", box.get("items"), PORTS)
    expect("selected entry", box.get("selected"), -1)
    expect("entry height", box.get("itemHeight"), 16 * scale)
    expect("port box with an editable field", box.get("dropDown"), True)
    expect("memo lines", memo.get("lines"), 2067)
    expect("progress range", bar.get("range"), [0, 2400])
    expect("progress position", bar.get("position"), 0)
    # The controls below the client area are out of sight.
    for cid in (104, 105, 108):
        c = by_id.get(cid)
        if c and c["rect"][1] < 104 * scale:
            problems.append(f"control {cid} reaches into the client area")
    # The labels grow with the scale: their text at twice the size is about twice as high.
    label = by_id.get(101)
    if label and not (label["rect"][3] >= 12 * scale and label["rect"][3] <= 20 * scale):
        problems.append(f"status line {label['rect'][3]} pixels high at scale {scale}")
    return problems


def main(argv):
    if len(argv) == 3 and argv[0] == "start":
        with open(argv[1], encoding="utf-8") as f:
            facts = json.load(f)
        problems = check_start(facts, int(argv[2]))
        for p in problems:
            print("window: " + p, file=sys.stderr)
        return 1 if problems else 0
    if len(argv) == 4 and argv[0] == "get":
        with open(argv[1], encoding="utf-8") as f:
            facts = json.load(f)
        if argv[2] == "window":
            print(json.dumps(facts.get(argv[3])))
            return 0
        control = next((c for c in facts["controls"] if c["id"] == int(argv[2])), None)
        if control is None:
            return 1
        print(json.dumps(control.get(argv[3])))
        return 0
    if len(argv) == 3 and argv[0] == "tip":
        with open(argv[1], encoding="utf-8") as f:
            tip = json.load(f)
        if not tip.get("shown"):
            print("tooltip: none showed", file=sys.stderr)
            return 1
        if not re.fullmatch(argv[2], tip["text"], re.DOTALL):
            print(f"tooltip: {tip['text']!r} does not match {argv[2]!r}", file=sys.stderr)
            return 1
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
