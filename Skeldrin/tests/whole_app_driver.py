#!/usr/bin/python3
"""Acts on the running app as a user would, and reads it back through its accessibility tree.

  whole_app_driver.py PID [--panel | --window TITLE] COMMAND [ARGS...]

  window                    the main window's size, as WIDTHxHEIGHT
  wait ROLE NAME [SECONDS]  until an element with that role and a name matching NAME is showing
  gone ROLE NAME [SECONDS]  until no such element is showing
  click ROLE NAME           a real click at the middle of that element
  extents ROLE NAME         that element's place on the screen, as X Y WIDTH HEIGHT
  states ROLE NAME          that element's accessibility states, by name, one line
  keys KEY...               real key presses into the main window (xdotool's names: ctrl+2)
  type TEXT                 TEXT typed into the main window, as real key presses
  icon                      the sizes of the main window's icon (_NET_WM_ICON), one line
  tray                      a real click on the app's icon in the tray host's bar

With --panel the commands look at the tray's panel instead of the main window; with --window at
the app's other window (a frame or dialog) whose title matches the regular expression TITLE.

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
DEFAULT_WAIT_S = 90.0
# The main window and the tray's panel are frames of the same title: the main window is the one
# with a menu bar. Any other window is named by its title.
which = "main"
other_title = None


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
                if other_title is not None:
                    if (w is not None and w.getRole() in OTHER_ROLES
                            and re.fullmatch(other_title, w.name or "")):
                        return w
                    continue
                if w is None or w.getRole() != pyatspi.ROLE_FRAME or w.name != TITLE:
                    continue
                has_menu_bar = any(c is not None and c.getRole() == pyatspi.ROLE_MENU_BAR
                                   for c in w)
                if has_menu_bar == (which == "main"):
                    return w
        except Exception:  # an application that went away while we looked
            continue
    return None


OTHER_ROLES = (pyatspi.ROLE_FRAME, pyatspi.ROLE_DIALOG, pyatspi.ROLE_WINDOW,
               pyatspi.ROLE_FILE_CHOOSER)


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
        return f"(no {which} window)"
    lines = []
    for e in elements(window):
        try:
            lines.append(f"  {e.getRoleName()}: {e.name!r}")
        except Exception:
            continue
    return "\n".join(lines)


def window_id(pid):
    """The X window of the app's main window (or panel): the one of its size."""
    window = main_window(pid)
    if window is None:
        raise Failure(f"no {which} window")
    extents = window.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    title = f"^({other_title})$" if other_title is not None else f"^{TITLE}$"
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name",
                            title], capture_output=True, text=True).stdout.split()
    for candidate in found:
        geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", candidate],
                                  capture_output=True, text=True).stdout
        g = dict(line.split("=", 1) for line in geometry.split())
        if int(g.get("WIDTH", -1)) == extents.width and int(g.get("HEIGHT", -1)) == extents.height:
            return candidate
    raise Failure(f"xdotool finds no {which} window")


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
    box = only(pid, role, name).queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    x, y = box.x + box.width // 2, box.y + box.height // 2
    subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "1"], check=True)


def only(pid, role, name):
    # What a step acts on may still be on its way (the app connects to the daemon, a page loads):
    # it is waited for, as a person waits for a button before clicking it.
    found = wait_for(lambda: (lambda m: m if len(m) == 1 else [])(matching(pid, role, name)),
                     DEFAULT_WAIT_S) or matching(pid, role, name)
    if len(found) != 1:
        raise Failure(f"{len(found)} elements {role} named {name!r}, not one")
    return found[0]


def command_extents(pid, role, name):
    box = only(pid, role, name).queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    print(box.x, box.y, box.width, box.height)


def command_states(pid, role, name):
    states = only(pid, role, name).getState().getStates()
    print(" ".join(sorted(pyatspi.stateToString(s) for s in states)))


def command_icon(pid):
    if wait_for(lambda: main_window(pid), DEFAULT_WAIT_S) is None:
        raise Failure("no main window")
    said = subprocess.run(["xprop", "-id", window_id(pid), "_NET_WM_ICON"],
                          capture_output=True, text=True, check=True).stdout
    # xprop draws each icon, headed "Icon (W x H):".
    print(" ".join(f"{w}x{h}" for w, h in re.findall(r"Icon \((\d+) x (\d+)\)", said)))


def command_tray(pid):
    """The tray host's bar holds our icon alone: a click at the middle of its first square."""
    found = wait_for(lambda: subprocess.run(
        ["xdotool", "search", "--onlyvisible", "--class", "gtk-sni-tray-standalone"],
        capture_output=True, text=True).stdout.split(), DEFAULT_WAIT_S)
    if not found:
        raise Failure("no tray host's bar")
    geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", found[0]],
                              capture_output=True, text=True, check=True).stdout
    g = dict(line.split("=", 1) for line in geometry.split())
    x, y, h = int(g["X"]), int(g["Y"]), int(g["HEIGHT"])
    subprocess.run(["xdotool", "mousemove", "--sync", str(x + h // 2), str(y + h // 2),
                    "click", "1"], check=True)


def focus(pid):
    if wait_for(lambda: main_window(pid), DEFAULT_WAIT_S) is None:
        raise Failure(f"no {which} window to type into")
    window = window_id(pid)
    # A window manager hands the focus over when asked; without one the window takes the
    # keyboard only when given it.
    if subprocess.run(["xdotool", "windowactivate", "--sync", window],
                      capture_output=True).returncode != 0:
        subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True)


def command_keys(pid, *keys):
    focus(pid)
    subprocess.run(["xdotool", "key", "--delay", "50", *keys], check=True)


def command_type(pid, text):
    focus(pid)
    subprocess.run(["xdotool", "type", "--delay", "30", text], check=True)


COMMANDS = {
    "window": command_window,
    "wait": command_wait,
    "gone": command_gone,
    "click": command_click,
    "keys": command_keys,
    "type": command_type,
    "extents": command_extents,
    "states": command_states,
    "icon": command_icon,
    "tray": command_tray,
}


def main():
    global which, other_title
    args = sys.argv[1:]
    if len(args) > 1 and args[1] == "--panel":
        which = "panel"
        del args[1]
    elif len(args) > 2 and args[1] == "--window":
        which = other_title = args[2]
        del args[1:3]
    if len(args) < 2 or args[1] not in COMMANDS:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    pid = int(args[0])
    try:
        COMMANDS[args[1]](pid, *args[2:])
    except (Failure, subprocess.CalledProcessError) as e:
        print(f"{e}\nthe main window shows:\n{describe(pid)}", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
