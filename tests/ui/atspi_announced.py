#!/usr/bin/env python3
"""Whether a screen reader hears how a job ended: listens over AT-SPI for the focus moving,
starts COMMAND, and waits for the focus to land on a widget named TEXT.
  atspi_announced.py TEXT COMMAND...
The listener is in place before COMMAND starts, as a screen reader's would be, so that the
program knows from its first moment that someone listens. Prints what took the focus, and
exits non-zero unless TEXT did within a minute."""
import subprocess
import sys

import pyatspi
from gi.repository import GLib


def main():
    wanted, command = sys.argv[1], sys.argv[2:]
    heard = []

    def on_focus(event):
        if not event.detail1:
            return
        try:
            role, name = event.source.getRoleName(), event.source.name
        except Exception:  # the widget may be gone by the time it is asked
            return
        heard.append(f"{role}={name}")
        if name == wanted:
            pyatspi.Registry.stop()

    def give_up():
        pyatspi.Registry.stop()
        return False

    pyatspi.Registry.registerEventListener(on_focus, "object:state-changed:focused")
    program = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    GLib.timeout_add_seconds(60, give_up)
    pyatspi.Registry.start()
    program.terminate()
    program.wait()
    if any(h.endswith("=" + wanted) for h in heard):
        return 0
    print(f"  the focus never reached {wanted}")
    print("  it went to: " + ("; ".join(heard) or "nothing"))
    return 1


sys.exit(main())
