#!/usr/bin/python3
"""A second start of the app brings the running one forward and leaves.

  second_start.py <app>

Runs inside a session bus and an X server of its own (tests/support/qt/isolated --display): it
starts the accessibility bus, starts the app, finds its main window through AT-SPI and checks
its size, then starts the app again. The second start must exit 0 and say on stderr which
process answered (the first's unique bus name and pid), and the first must still run with exactly one main window. The first then quits on SIGTERM with status 0
and without a warning.
"""

import os
import re
import signal
import subprocess
import sys
import tempfile
import time

TITLE = "Skeldrin"
SIZE = (1040, 720)


def fail(message, *logs):
    print("FAIL: " + message, file=sys.stderr)
    for path in logs:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        print(f"--- {os.path.basename(path)}:\n{text}", file=sys.stderr)
    sys.exit(1)


def wait_for(what, deadline_s=90.0):
    """The first true value of what() within the deadline, else None."""
    end = time.monotonic() + deadline_s
    while True:
        value = what()
        if value or time.monotonic() > end:
            return value
        time.sleep(0.1)


def start_accessibility_bus():
    launcher = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"])
    # Asked without activating it, so the bus starts no launcher of its own meanwhile.
    ask = ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
           "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"]
    ready = wait_for(lambda: "boolean true" in subprocess.run(ask, capture_output=True,
                                                              text=True).stdout, 10)
    if not ready:
        launcher.kill()
        launcher.wait()
        fail("the accessibility bus did not start")
    return launcher


def app_environment():
    env = dict(os.environ)
    env["QT_QPA_PLATFORM"] = "xcb"
    env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
    return env


def main_windows(pyatspi, pid):
    """The app's windows titled TITLE, as AT-SPI sees them now; None while the app is not there."""
    pyatspi.clearCache()
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        try:
            if app is None or app.get_process_id() != pid:
                continue
            return [w for w in app
                    if w is not None and w.getRole() in (pyatspi.ROLE_FRAME, pyatspi.ROLE_WINDOW)
                    and w.name == TITLE]
        except Exception:  # an application that went away while we looked
            continue
    return None


def quiet(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return not re.search(r"warning|error|qml|not installed", f.read(), re.IGNORECASE)


def main():
    app = os.path.realpath(sys.argv[1])
    with tempfile.TemporaryDirectory() as logs:
        run(app, logs)
    print("ok")


def run(app, logs):
    first_log = os.path.join(logs, "first.log")
    second_log = os.path.join(logs, "second.log")
    launcher = start_accessibility_bus()
    import pyatspi  # once the bus it connects to is there

    env = app_environment()
    with open(first_log, "w") as out:
        first = subprocess.Popen([app], stdout=out, stderr=subprocess.STDOUT, env=env)
    try:
        windows = wait_for(lambda: first.poll() is None and main_windows(pyatspi, first.pid))
        if not windows:
            fail("no main window appeared", first_log)
        if len(windows) != 1:
            fail(f"{len(windows)} main windows at start", first_log)
        extents = windows[0].queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        if (extents.width, extents.height) != SIZE:
            fail(f"main window is {extents.width}x{extents.height}, not {SIZE[0]}x{SIZE[1]}")

        second_out = os.path.join(logs, "second.out")
        with open(second_log, "w") as err, open(second_out, "w") as out:
            second = subprocess.Popen([app], stdout=out, stderr=err, env=env)
        try:
            second.wait(timeout=60)
        except subprocess.TimeoutExpired:
            second.kill()
            second.wait()
            fail("the second start kept running", second_log)
        if second.returncode != 0:
            fail(f"the second start exited with {second.returncode}", second_log)
        # It says which process took over, as the bus knows it: the first start's pid.
        with open(second_log, encoding="utf-8", errors="replace") as f:
            said = f.read()
        told = re.fullmatch(r"Skeldrin is already running \(bus name (:[0-9.]+), pid (\d+)\); "
                            r"it was asked to come forward\.\n", said)
        if not told:
            fail("the second start did not say which app answered", second_log)
        if os.path.getsize(second_out) != 0:
            fail("the second start wrote to its standard output", second_out)
        if int(told.group(2)) != first.pid:
            fail(f"the second start named pid {told.group(2)}, not {first.pid}", second_log)

        # The running app opened what it opens before it answered the second start; a second
        # window would reach the accessibility tree within moments.
        end = time.monotonic() + 2
        while time.monotonic() < end:
            if first.poll() is not None:
                fail(f"the running app exited with {first.returncode}", first_log)
            windows = main_windows(pyatspi, first.pid) or []
            if len(windows) != 1:
                fail(f"{len(windows)} main windows after the second start", first_log)
            time.sleep(0.1)
        first.send_signal(signal.SIGTERM)
        status = first.wait(timeout=30)
        if status != 0:
            fail(f"the app exited with {status} after SIGTERM", first_log)
        if not quiet(first_log):
            fail("the app wrote warnings", first_log)
    finally:
        if first.poll() is None:
            first.kill()
            first.wait()
        launcher.terminate()
        launcher.wait()


if __name__ == "__main__":
    main()
