#!/usr/bin/python3
"""Acts on the running app as a user would, and reads it back through its accessibility tree.

  whole_app_driver.py PID COMMAND [ARGS...]

  window                    the main window's size, as WIDTHxHEIGHT
  wait ROLE NAME [SECONDS]  until an element with that role and a name matching NAME is showing
  gone ROLE NAME [SECONDS]  until no such element is showing
  click ROLE NAME           a real click at the middle of that element
  keys KEY...               real key presses into the main window (xdotool's names: ctrl+2)

ROLE is the accessibility role's name ("heading", "list item", "push button", "label"); NAME is
a regular expression the whole name must match. Exit status 0 when done; otherwise 1, with the
reason and the window's elements on standard error. Needs the accessibility bus running and an
X server; waits with a deadline rather than for a fixed time.
"""

import re
import subprocess
import sys
import time

import pyatspi

TITLE = "Skeldrin"
DEFAULT_WAIT_S = 30.0


class Failure(Exception):
    pass


def wait_for(what, deadline_s):
    """The first true value of what() within the deadline, else the last value."""
    end = time.monotonic() + deadline_s
    while True:
        value = what()
        if value or time.monotonic() > end:
            return value
        time.sleep(0.1)


def main_window(pid):
    """The app's main window as AT-SPI sees it now, or None."""
    pyatspi.clearCache()
    for app in pyatspi.Registry.getDesktop(0):
        try:
            if app is None or app.get_process_id() != pid:
                continue
            for w in app:
                if w is not None and w.getRole() in (pyatspi.ROLE_FRAME, pyatspi.ROLE_WINDOW) \
                        and w.name == TITLE:
                    return w
        except Exception:  # an application that went away while we looked
            continue
    return None


def elements(root):
    """Every showing element under root, depth first."""
    out = []

    def visit(node):
        try:
            if not node.getState().contains(pyatspi.STATE_SHOWING):
                return
            out.append(node)
            for child in node:
                if child is not None:
                    visit(child)
        except Exception:  # an element that went away while we looked
            return

    visit(root)
    return out


def matching(pid, role, name):
    window = main_window(pid)
    if window is None:
        return []
    pattern = re.compile(name)
    found = []
    for e in elements(window):
        try:
            if e.getRoleName() == role and pattern.fullmatch(e.name or ""):
                found.append(e)
        except Exception:
            continue
    return found


def describe(pid):
    window = main_window(pid)
    if window is None:
        return "(no main window)"
    lines = []
    for e in elements(window):
        try:
            lines.append(f"  {e.getRoleName()}: {e.name!r}")
        except Exception:
            continue
    return "\n".join(lines)


def window_id(pid):
    """The X window of the app's main window."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name",
                            f"^{TITLE}$"], capture_output=True, text=True).stdout.split()
    if not found:
        raise Failure("xdotool finds no main window")
    return found[0]


def command_window(pid):
    window = wait_for(lambda: main_window(pid), DEFAULT_WAIT_S)
    if window is None:
        raise Failure("no main window appeared")
    extents = window.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    print(f"{extents.width}x{extents.height}")


def command_wait(pid, role, name, seconds=DEFAULT_WAIT_S):
    found = wait_for(lambda: matching(pid, role, name), float(seconds))
    if not found:
        raise Failure(f"no {role} named {name!r} within {seconds} s")
    for e in found:
        print(e.name)


def command_gone(pid, role, name, seconds=DEFAULT_WAIT_S):
    if not wait_for(lambda: not matching(pid, role, name), float(seconds)):
        raise Failure(f"a {role} named {name!r} still shows after {seconds} s")


def command_click(pid, role, name):
    found = matching(pid, role, name)
    if len(found) != 1:
        raise Failure(f"{len(found)} elements {role} named {name!r}, not one")
    box = found[0].queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    x, y = box.x + box.width // 2, box.y + box.height // 2
    subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "1"], check=True)


def command_keys(pid, *keys):
    if wait_for(lambda: main_window(pid), DEFAULT_WAIT_S) is None:
        raise Failure("no main window to type into")
    window = window_id(pid)
    # Without a window manager the window takes the keyboard only when asked to.
    subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True)
    subprocess.run(["xdotool", "key", "--delay", "50", *keys], check=True)


COMMANDS = {
    "window": command_window,
    "wait": command_wait,
    "gone": command_gone,
    "click": command_click,
    "keys": command_keys,
}


def main():
    if len(sys.argv) < 3 or sys.argv[2] not in COMMANDS:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    pid = int(sys.argv[1])
    try:
        COMMANDS[sys.argv[2]](pid, *sys.argv[3:])
    except (Failure, subprocess.CalledProcessError) as e:
        print(f"{e}\nthe main window shows:\n{describe(pid)}", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
