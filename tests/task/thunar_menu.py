#!/usr/bin/env python3
"""Thunar's context menu, read over AT-SPI while it is open.
  thunar_menu.py list            the names in the Send To submenu, one a line
  thunar_menu.py activate NAME   runs the Send To entry NAME, as a click would
Exits non-zero where Thunar, its open menu or the entry is not found."""
import sys
import time

import pyatspi


def thunar():
    for _ in range(200):
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.name.lower() == "thunar":
                return app
        time.sleep(0.1)
    return None


def widgets(node):
    for child in node:
        if child is None:
            continue
        yield child
        yield from widgets(child)


def showing(widget):
    return widget.getState().contains(pyatspi.STATE_SHOWING)


def send_to(app):
    # The open context menu's submenu; the window's menu bar has none of that name.
    for _ in range(50):
        menus = [w for w in widgets(app) if w.getRoleName() == "menu" and w.name == "Send To"
                 and showing(w)]
        if menus:
            menus[0].queryAction().doAction(0)
            time.sleep(0.5)
            return menus[0]
        time.sleep(0.1)
    return None


def main():
    app = thunar()
    if app is None:
        print("  Thunar is not on the accessibility bus")
        return 1
    menu = send_to(app)
    if menu is None:
        print("  no open context menu with Send To")
        return 1
    items = [item for item in menu if item is not None and item.getRoleName() == "menu item"]
    if sys.argv[1] == "list":
        for item in items:
            print(item.name)
        return 0
    for item in items:
        if item.name == sys.argv[2]:
            item.queryAction().doAction(0)
            return 0
    print(f"  no Send To entry {sys.argv[2]}: {[item.name for item in items]}")
    return 1


sys.exit(main())
