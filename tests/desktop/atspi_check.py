"""What a screen reader finds in the real window, through the accessibility bus (AT-SPI).

    atspi_check.py <content server origin>

The window must be open on the chooser with an empty library. The chooser's buttons are
found by role and Bengali name, as Orca finds them: the text size buttons, a toggle
button per class of the catalogue (the catalogue's class nearest nine pressed) and the
download button, which waits. Then, through AT-SPI actions alone, the first class's
chip is pressed and its first book ticked: the chip reads as pressed, and the download
button becomes available. Prints one "ok:" line per finding; exits 1 at the first
that fails.
"""
import json
import sys
import time
import urllib.request

import pyatspi

APP = "org.mirolanta.desktop"
WAIT_S = 60


def fail(msg):
    print("FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


def until(test, what, seconds=WAIT_S):
    end = time.time() + seconds
    while time.time() < end:
        try:
            got = test()
        except Exception:  # the tree changes under the walk while the page redraws
            got = None
        if got:
            return got
        time.sleep(0.3)
    fail(what)


def walk(acc, depth=0):
    """Every accessible under `acc`, the web content inside the window included."""
    yield acc
    if depth > 60:
        return
    for i in range(acc.childCount):
        try:
            child = acc.getChildAtIndex(i)
        except Exception:
            continue
        if child is not None:
            yield from walk(child, depth + 1)


def app():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        a = desktop.getChildAtIndex(i)
        if a is not None and a.name == APP:
            return a
    return None


def find(role, name, exact=True):
    a = app()
    if a is None:
        return None
    for acc in walk(a):
        if acc.getRole() == role and (acc.name == name if exact else name in (acc.name or "")):
            return acc
    return None


def has(acc, *states):
    now = acc.getState()
    return any(now.contains(s) for s in states)


def press(acc, what):
    """Its first action; the page may redraw at once and take `acc` away."""
    action = acc.queryAction()
    if action.nActions < 1:
        fail(what + ": no action to press it with")
    name = action.getName(0)
    if not action.doAction(0):
        fail(what + ": its action " + name + " failed")
    print("ok: pressed " + what + " (" + name + ")")


def main():
    origin = sys.argv[1].rstrip("/")
    with urllib.request.urlopen(origin + "/desktop/manifest.json", timeout=20) as r:
        classes = json.load(r)["classes"]
    chips = [str(c["label"]).replace(" শ্রেণি", "", 1) for c in classes]
    nine = next((c for c in classes if c["n"] == 9), classes[0])

    until(app, "no application " + APP + " on the accessibility bus")
    print("ok: " + APP + " is on the accessibility bus")
    for name in ("অ− লেখা ছোট করো", "অ+ লেখা বড় করো"):
        until(lambda: find(pyatspi.ROLE_PUSH_BUTTON, name), "no push button named " + name)
        print("ok: push button " + name)
    for name in chips:
        until(lambda: find(pyatspi.ROLE_TOGGLE_BUTTON, name), "no toggle button named " + name)
        print("ok: toggle button " + name)
    pressed = pyatspi.STATE_PRESSED, pyatspi.STATE_CHECKED
    nine_chip = find(pyatspi.ROLE_TOGGLE_BUTTON, chips[classes.index(nine)])
    until(lambda: has(nine_chip, *pressed), "the chip of the first class shown does not read as pressed")
    print("ok: " + nine_chip.name + " reads as pressed")
    go = until(lambda: find(pyatspi.ROLE_PUSH_BUTTON, "ডাউনলোড শুরু করো"), "no push button named ডাউনলোড শুরু করো")
    if has(go, pyatspi.STATE_ENABLED, pyatspi.STATE_SENSITIVE):
        fail("the download button is available with nothing picked")
    print("ok: push button ডাউনলোড শুরু করো, unavailable while nothing is picked")

    first = classes[0]
    chip = find(pyatspi.ROLE_TOGGLE_BUTTON, chips[0])
    press(chip, "toggle button " + chips[0])
    until(lambda: has(find(pyatspi.ROLE_TOGGLE_BUTTON, chips[0]), *pressed), chips[0] + " does not read as pressed")
    print("ok: " + chips[0] + " reads as pressed")
    title = first["books"][0]["title"]
    box = until(lambda: find(pyatspi.ROLE_CHECK_BOX, title, exact=False), "no check box for " + title)
    print("ok: check box " + box.name)
    press(box, "check box of " + title)
    until(lambda: has(find(pyatspi.ROLE_CHECK_BOX, title, exact=False), pyatspi.STATE_CHECKED), title + " is not ticked")
    until(lambda: has(find(pyatspi.ROLE_PUSH_BUTTON, "ডাউনলোড শুরু করো"), pyatspi.STATE_ENABLED),
          "the download button is still unavailable with a book picked")
    print("ok: push button ডাউনলোড শুরু করো is available with " + title + " picked")


if __name__ == "__main__":
    main()
