#!/usr/bin/env python3
"""The browsing window as a screen reader finds it, read and driven over AT-SPI.
  browse_check.py rows                  prints each row of "Archive contents" the view shows:
                                        its name and the name cell's description
  browse_check.py select NAME...        selects the rows with these names, and only them
  browse_check.py press NAME            presses the push button NAME
  browse_check.py where NAME            prints the screen position of the row NAME's middle
  browse_check.py status REGEX [SECS]   waits until the status line matches REGEX; prints it
  browse_check.py focused               prints ROLE=NAME of the widget that has the focus
Exits non-zero, saying why, where something is not found."""
import re
import sys
import time

import pyatspi

APP = "ostrel-browse"


def find_app(seconds=20):
    for _ in range(seconds * 10):
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.name == APP:
                return app
        time.sleep(0.1)
    sys.exit(f"  {APP} is not on the accessibility bus")


def widgets(node):
    for child in node:
        if child is None:
            continue
        yield child
        if child.getRoleName() != "tree":
            yield from widgets(child)


def find(app, role, name=None, description=None, seconds=10):
    """The widget in the browsing window itself: a dialog that has closed can leave its
    widgets behind it on the bus for a while, under names like the window's."""
    for _ in range(seconds * 10):
        try:
            for frame in app:
                if frame is None or not frame.name.endswith(" \u2014 Ostrel"):
                    continue
                for w in widgets(frame):
                    if w.getRoleName() == role and (name is None or w.name == name) and (
                            description is None or w.description == description):
                        return w
        except Exception:  # an object that went while it was read
            pass
        time.sleep(0.1)
    sys.exit(f"  no {role} {name or description}")


def rows(tree):
    table = tree.queryTable()
    return [(r, table.getAccessibleAt(r, 0)) for r in range(table.nRows)]


def main():
    command, args = sys.argv[1], sys.argv[2:]
    app = find_app()
    if command == "rows":
        tree = find(app, "tree", "Archive contents")
        for _, cell in rows(tree):
            print(f"{cell.name}|{cell.description}")
    elif command == "select":
        tree = find(app, "tree", "Archive contents")
        table = tree.queryTable()
        for r in range(table.nRows):
            table.removeRowSelection(r)
        wanted = set(args)
        for r, cell in rows(tree):
            if cell.name in wanted:
                table.addRowSelection(r)
                wanted.discard(cell.name)
        if wanted:
            sys.exit(f"  no rows named {sorted(wanted)}")
        # Qt unselects a tree's row by its number among the top level, so a row inside a
        # folder stays selected; a change of the filter clears the selection instead.
        others = [cell.name for r, cell in rows(tree) if table.isRowSelected(r) and cell.name not in args]
        if others:
            sys.exit(f"  rows still selected besides {args}: {others}")
    elif command == "press":
        # Qt's bridge answers an action on a disabled button with "No such object path":
        # say what it is instead.
        button = find(app, "push button", args[0])
        if not button.getState().contains(pyatspi.STATE_ENABLED):
            sys.exit(f"  {args[0]} is disabled")
        button.queryAction().doAction(0)
    elif command == "where":
        tree = find(app, "tree", "Archive contents")
        for _, cell in rows(tree):
            if cell.name == args[0]:
                x, y, w, h = cell.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                print(x + min(w // 2, 40), y + h // 2)
                return 0
        sys.exit(f"  no row named {args[0]}")
    elif command == "status":
        seconds = int(args[1]) if len(args) > 1 else 20
        label = None
        for _ in range(seconds * 10):
            label = find(app, "label", description="How many files the archive holds, or what Verify found")
            if re.fullmatch(args[0], label.name):
                print(label.name)
                return 0
            time.sleep(0.1)
        sys.exit(f"  the status line says {label.name!r}, not {args[0]!r}")
    elif command == "focused":
        for _ in range(20):
            for frame in app:
                if frame is None:
                    continue
                for w in [frame, *widgets(frame)]:
                    if w.getState().contains(pyatspi.STATE_FOCUSED):
                        print(f"{w.getRoleName()}={w.name}")
                        return 0
            time.sleep(0.1)
        sys.exit("  nothing has the focus")
    else:
        sys.exit(f"  unknown command {command}")
    return 0


sys.exit(main())
