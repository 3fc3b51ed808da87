#!/usr/bin/env python3
"""What a screen reader finds in a running Ostrel window, read over AT-SPI.
  atspi_check.py APP ROLE=NAME...   every ROLE=NAME is a widget of APP with that role and
                                    name and a description; no two widgets share a name
  atspi_check.py APP --press NAME   presses the push button NAME as a screen reader would
Prints each fault and exits non-zero on any."""
import sys
import time

import pyatspi


def find_app(name, seconds=20):
    for _ in range(seconds * 10):
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.name == name:
                return app
        time.sleep(0.1)
    return None


def widgets(node):
    for child in node:
        if child is None:
            continue
        yield child
        yield from widgets(child)


def main():
    app_name, wanted = sys.argv[1], sys.argv[2:]
    app = find_app(app_name)
    if app is None:
        print(f"  {app_name} is not on the accessibility bus")
        return 1
    # Qt fills in its tree as the window is shown; the roles asked for tell when it is.
    for _ in range(100):
        found = [(w.getRoleName(), w.name, w.description) for w in widgets(app)]
        if wanted[0] == "--press" or all(
                any(f"{role}={name}" == want for role, name, _ in found) for want in wanted):
            break
        time.sleep(0.1)
    if wanted[0] == "--press":
        for w in widgets(app):
            if w.getRoleName() == "push button" and w.name == wanted[1]:
                w.queryAction().doAction(0)
                return 0
        print(f"  no push button {wanted[1]}")
        return 1
    faults = []
    for want in wanted:
        matches = [f for f in found if f"{f[0]}={f[1]}" == want]
        if not matches:
            faults.append(f"no {want}")
        elif not matches[0][2]:
            faults.append(f"{want} has no description")
    named = [name for role, name, _ in found
             if role in ("text", "push button", "progress bar") and name]
    for name in set(named):
        if named.count(name) > 1:
            faults.append(f"{named.count(name)} widgets are called {name}")
    for fault in faults:
        print("  " + fault)
    if faults:
        print("  found: " + "; ".join(f"{r}={n} ({d})" for r, n, d in found))
    return 1 if faults else 0


sys.exit(main())
