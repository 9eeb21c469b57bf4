#!/usr/bin/python3
"""A secret typed into a password field never reaches an accessibility client.

  secret_fields.py <skeldrin-shell-demo>

Runs inside a session bus and an X server of its own (tests/support/qt/isolated --display): it
starts the accessibility bus, and for each secret field (the onboarding's GitHub token, the
settings' admin token) starts the demo window that holds it, clicks the field and types a token
with real key presses, listening to the field's text events meanwhile. The field must read
through AT-SPI as a password field holding one bullet per character, and the token must be in no
text event and in no node's name, description or text.
"""

import os
import subprocess
import sys
import tempfile
import time

TOKEN = "ghp_" + "Secret0Token1Never2Read3" * 2

# (what, demo arguments, the field's accessible name)
FIELDS = [
    ("onboarding GitHub token", ["-onboarding", "connect"], "GitHub token"),
    ("settings admin token", ["-window", "settings", "-settingsTab", "advanced"], "Token"),
]


class Failure(Exception):
    pass


def wait_for(what, deadline_s, pump=None):
    """The first true value of what() within the deadline, else None."""
    end = time.monotonic() + deadline_s
    while True:
        if pump:
            pump()
        value = what()
        if value or time.monotonic() > end:
            return value
        time.sleep(0.05)


def start_accessibility_bus():
    launcher = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"])
    ask = ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
           "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"]
    if not wait_for(lambda: "boolean true" in subprocess.run(ask, capture_output=True,
                                                             text=True).stdout, 10):
        launcher.kill()
        launcher.wait()
        raise Failure("the accessibility bus did not start")
    return launcher


def nodes(pyatspi, root):
    """Every node under root, showing or not."""
    found = []

    def visit(node):
        if node is None:
            return
        found.append(node)
        for i in range(node.childCount):
            visit(node.getChildAtIndex(i))

    visit(root)
    return found


def application(pyatspi, pid):
    pyatspi.clearCache()
    for app in pyatspi.Registry.getDesktop(0):
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:  # an application that went away while we looked
            continue
    return None


def field(pyatspi, pid, name):
    app = application(pyatspi, pid)
    if app is None:
        return None
    found = [n for n in nodes(pyatspi, app)
             if n.getRoleName() == "password text" and n.name == name]
    return found[0] if len(found) == 1 else None


def said(pyatspi, node):
    texts = [node.name or "", node.description or ""]
    try:
        text = node.queryText()
        texts.append(text.getText(0, -1))
    except NotImplementedError:
        pass
    return texts


def check(pyatspi, GLib, demo, arguments, name, logs):
    events = []

    def heard(event):
        events.append(str(event.any_data))

    pyatspi.Registry.registerEventListener(heard, "object:text-changed")
    context = GLib.MainContext.default()

    def pump():
        while context.iteration(False):
            pass

    env = dict(os.environ, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
    log = os.path.join(logs, "demo.log")
    with open(log, "w") as out:
        app = subprocess.Popen([demo, *arguments], stdout=out, stderr=subprocess.STDOUT, env=env)
    try:
        node = wait_for(lambda: app.poll() is None and field(pyatspi, app.pid, name), 60, pump)
        if not node:
            raise Failure(f"no password field named {name!r}")
        box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        subprocess.run(["xdotool", "mousemove", "--sync", str(box.x + box.width // 2),
                        str(box.y + box.height // 2), "click", "1"], check=True)
        if not wait_for(lambda: node.getState().contains(pyatspi.STATE_FOCUSED), 20, pump):
            raise Failure("the field did not take the focus")
        subprocess.run(["xdotool", "type", "--delay", "10", TOKEN], check=True)
        if not wait_for(lambda: node.queryText().characterCount == len(TOKEN), 30, pump):
            raise Failure(f"the field holds {node.queryText().characterCount} characters, "
                          f"not the {len(TOKEN)} typed")
        pump()
        read = node.queryText().getText(0, -1)
        if read != "\u2022" * len(TOKEN):
            raise Failure(f"the field reads {read!r}, not its bullets")
        leaks = [t for n in nodes(pyatspi, application(pyatspi, app.pid))
                 for t in said(pyatspi, n) if TOKEN[:8] in t]
        leaks += [e for e in events if TOKEN[:8] in e]
        if leaks:
            raise Failure(f"the token reached the accessibility bus: {leaks[:3]!r}")
    except Failure as failure:
        with open(log, encoding="utf-8", errors="replace") as f:
            raise Failure(f"{failure}\n--- demo log:\n{f.read()}") from None
    finally:
        pyatspi.Registry.deregisterEventListener(heard, "object:text-changed")
        app.terminate()
        try:
            app.wait(timeout=30)
        except subprocess.TimeoutExpired:
            app.kill()
            app.wait()


def main():
    demo = os.path.realpath(sys.argv[1])
    launcher = start_accessibility_bus()
    failed = False
    try:
        import pyatspi  # once the bus it connects to is there
        from gi.repository import GLib
        for what, arguments, name in FIELDS:
            with tempfile.TemporaryDirectory() as logs:
                try:
                    check(pyatspi, GLib, demo, arguments, name, logs)
                    print(f"ok: {what}")
                except Failure as failure:
                    print(f"FAIL: {what}: {failure}", file=sys.stderr)
                    failed = True
    finally:
        launcher.terminate()
        launcher.wait()
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
