#!/usr/bin/env python3
"""The whole road in the real program, as a person takes it.

Tessarin runs on a virtual display and is driven through WebKitWebDriver, which speaks to its
own window's view. A generated FAT32 card image is opened through the file dialog, typed into
with xdotool; the scan runs to its end; the found files are reviewed, a deleted photo and a
carved one looked at; everything is recovered into a folder chosen through the folder dialog;
and every live file that comes back must be byte for byte the card's own copy. Each screen is
photographed into OUTPUT. The program's folders live in a home of the test's own.

usage: real_window_test.py TESSARIN SOURCE_DIR OUTPUT
Says SKIP when Xvfb, WebKitWebDriver, xdotool, mtools or ImageMagick's import is missing.
"""

import contextlib
import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
SCREEN = "1280x1024x24"
WIDTH, HEIGHT = 1200, 780
# Limits against a hang that a busy machine and a sanitizer build stay far inside; waits end as
# soon as they can.
WAIT = 600.0
FOUND = 18


class Failure(Exception):
    pass


def wait_for(what, probe, limit=WAIT, every=0.2):
    """Polls probe until it answers something true and returns that; fails after limit."""
    end = time.monotonic() + limit
    last = None
    while True:
        try:
            value = probe()
            if value:
                return value
            last = value
        except (Failure, OSError) as e:
            last = e
        if time.monotonic() > end:
            raise Failure(f"timed out waiting for {what} (last seen: {last!r})")
        time.sleep(every)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    """The few W3C WebDriver commands the road needs, spoken over HTTP."""

    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None, timeout=WAIT):
        url = self.base + (f"/session/{self.session}" if self.session else "") + path
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(url, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as reply:
                return json.load(reply)["value"]
        except urllib.error.HTTPError as e:
            value = json.load(e).get("value", {})
            error = f"{value.get('error')}: {value.get('message')}"
            raise Failure(f"{method} {path}: {error}") from None

    def start(self, program):
        capabilities = {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": program, "args": ["--automation"]}}}
        self.session = None
        reply = self.call("POST", "/session", {"capabilities": capabilities})
        self.session = reply["sessionId"]

    def end(self):
        """Closes the session, and with it the program's window."""
        with contextlib.suppress(Failure, OSError):
            self.call("DELETE", "", timeout=30)

    def script(self, body, *args):
        return self.call("POST", "/execute/sync", {"script": body, "args": list(args)})

    def texts(self, css):
        return self.script(
            "return Array.from(document.querySelectorAll(arguments[0]), (e) => e.textContent);",
            css)

    def find(self, xpath):
        found = self.call("POST", "/elements", {"using": "xpath", "value": xpath})
        return found[0][ELEMENT] if found else None

    def click(self, xpath, what):
        # The element may not be drawn yet, or be replaced while it is clicked: look again.
        def attempt():
            element = self.find(xpath)
            if element is None:
                return False
            self.call("POST", f"/element/{element}/click", {})
            return True
        wait_for(what, attempt)

    def double_click(self, xpath, what):
        element = wait_for(what, lambda: self.find(xpath))
        press = [{"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]
        self.call("POST", "/actions", {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [{"type": "pointerMove", "origin": {ELEMENT: element}, "x": 0, "y": 0}]
            + press + press}]})
        self.call("DELETE", "/actions")

    def press_key(self, key):
        self.call("POST", "/actions", {"actions": [{
            "type": "key", "id": "keyboard",
            "actions": [{"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]}]})
        self.call("DELETE", "/actions")


def button(name):
    return f"//button[normalize-space(.)='{name}']"


def has_class(name):
    return f"contains(concat(' ', normalize-space(@class), ' '), ' {name} ')"


def tile(name):
    return f"//*[{has_class('tile')}][.//*[{has_class('tile-name')} and text()='{name}']]"


class Display:
    """The virtual display, what the file dialogs are typed into, and its photographs."""

    def __init__(self, stack, env):
        read, write = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", SCREEN, "-nolisten", "tcp"],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        os.close(write)
        stack.callback(stop, xvfb)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number:
            raise Failure("the virtual display did not start")
        self.name = f":{number}"
        env["DISPLAY"] = self.name
        self.env = env

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True,
                              timeout=WAIT).stdout.split()

    def dialog(self, title):
        return wait_for(f"the dialog '{title}'",
                        lambda: self.xdotool("search", "--onlyvisible", "--name", f"^{title}$"))[0]

    def type_path(self, title, path, shots, name):
        """Types path into the open dialog's location field as a person does, and accepts it;
        the dialog is photographed as name before it is accepted."""
        window = self.dialog(title)
        self.xdotool("windowfocus", "--sync", window)
        self.xdotool("key", "--clearmodifiers", "ctrl+l")
        self.xdotool("type", "--delay", "25", path)
        # The field completes names as they are typed; what it shows must be the path itself.
        time.sleep(0.5)
        shots.take(name)
        self.xdotool("key", "Return")
        wait_for(f"the dialog '{title}' to close",
                 lambda: not self.xdotool("search", "--onlyvisible", "--name", f"^{title}$"))

    def photograph(self, path):
        # The whole display as it stands: the window, and any dialog over it.
        subprocess.run(["import", "-display", self.name, "-window", "root", path], check=True,
                       timeout=WAIT, capture_output=True)


def stop(process):
    """Ends a process this test started, with everything it started in turn."""
    if process.poll() is None:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGKILL)
            process.wait()


def files_under(root):
    found = []
    for folder, _, names in os.walk(root):
        found += [os.path.relpath(os.path.join(folder, n), root) for n in names]
    return sorted(found)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def missing_tools():
    return [t for t in ("Xvfb", "WebKitWebDriver", "xdotool", "mcopy", "import")
            if shutil.which(t) is None]


def clean_environment(home):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("XDG_") and k not in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY",
                                                     "WAYLAND_DISPLAY", "GTK_USE_PORTAL")}
    env.update({
        "HOME": home,
        # No GPU and no desktop session on a virtual display: the dialogs are the toolkit's
        # own, and nothing outside the test's home is read or written.
        "LIBGL_ALWAYS_SOFTWARE": "1",
        "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        "GSETTINGS_BACKEND": "memory",
        "GIO_USE_VFS": "local",
        "NO_AT_BRIDGE": "1",
        # Nor the machine's system bus, which another tree's test of the protected drive starts
        # and stops: GLib ends a process whose bus goes away, and the page's processes, which
        # hold it, would end with it.
        "DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={os.path.join(home, 'no-system-bus')}",
    })
    return env


def start_driver(stack, env, work):
    port = free_port()
    log = open(os.path.join(work, "driver.log"), "w")
    stack.callback(log.close)
    driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env, stdout=log,
                              stderr=subprocess.STDOUT, start_new_session=True)
    stack.callback(stop, driver)
    client = Driver(port)
    wait_for("the driver", lambda: client.call("GET", "/status", timeout=5).get("ready"))
    return client


def make_card(source, work):
    card = os.path.join(work, "card.img")
    subprocess.run([sys.executable, os.path.join(source, "tools/fixtures/make_fat_image.py"),
                    "--kind", "fat32", card], check=True, capture_output=True, timeout=WAIT)
    # The card's live files as the file system itself gives them, read without mounting.
    originals = os.path.join(work, "originals")
    subprocess.run(["mcopy", "-s", "-n", "-i", card, "::/", originals], check=True,
                   capture_output=True, timeout=WAIT)
    return card, originals


ERROR_WATCH = """
window.__roadErrors = [];
window.addEventListener("error", (e) => window.__roadErrors.push(String(e.message)));
window.addEventListener("unhandledrejection", (e) => window.__roadErrors.push(String(e.reason)));
const shown = console.error;
console.error = (...parts) => {
  window.__roadErrors.push(parts.join(" "));
  shown.apply(console, parts);
};
"""


def scan_and_review(web, display, card, shot):
    web.click(button("Open disk image"), "the 'Open disk image' item")
    display.type_path("Open a disk image", card, shot, "open-dialog")
    wait_for("the scan to complete", lambda: web.texts(".now-status") == ["Scan complete"],
             limit=WAIT)
    shot.take("scan")
    web.click(button("Review Found Files"), "the review button")

    # Live, deleted and carved photos all stand in the grid.
    def every_tile():
        names = web.texts(".tile .tile-name")
        if len(names) != FOUND:
            raise Failure(f"{len(names)} tiles")
        return names
    names = wait_for("every found file in the grid", every_tile)
    # Painted as soon as they stand in the grid: no tile waits for an animation frame, which an
    # idle window may not run until the pointer moves over it. The pointer has not moved since
    # the click on the review button, and the screenshot shows what the user sees then.
    hidden = web.script(
        "return Array.from(document.querySelectorAll('.tile'), (t) => getComputedStyle(t).opacity)"
        ".filter((o) => o !== '1').length;")
    shot.take("review-first")
    if hidden:
        raise Failure(f"{hidden} tiles are not painted before the pointer moves")
    for name in ("IMG_0001.JPG", "IMG_0002.JPG", "Beach day.jpg", "Recovered 00001.png",
                 "Recovered 00002.jpg"):
        if name not in names:
            raise Failure(f"{name} is not in the grid: {names}")
    shot.take("review")

    # A deleted photo: its facts and the picture made from the card's own bytes.
    web.click(tile("IMG_0002.JPG"), "the deleted photo's tile")
    wait_for("the deleted photo's facts",
             lambda: "Deleted" in "".join(web.texts(".inspector .facts")))
    wait_for("its preview", lambda: web.texts(".inspector .preview.has-image img"))
    wait_for("its verdict", lambda: "Intact." in "".join(web.texts(".inspector .verdict")))
    shot.take("inspector")

    # A carved photo, and the viewer on it.
    web.click(tile("Recovered 00002.jpg"), "the carved photo's tile")
    wait_for("the carved photo's facts", lambda: "Deep scan, original name lost"
             in "".join(web.texts(".inspector .facts")))
    web.double_click(tile("Recovered 00002.jpg"), "the carved photo's tile")
    wait_for("the viewer's picture", lambda: web.texts(".viewer .viewer-stage img:not(.waiting)"))
    count = wait_for("the viewer's count", lambda: web.texts(".viewer .viewer-count"))
    if not (len(count) == 1 and count[0].endswith(f" of {FOUND}")):
        raise Failure(f"the viewer counts {count}")
    shot.take("viewer")
    web.press_key("\ue00c")  # Escape
    wait_for("the viewer to close", lambda: web.texts(".viewer") == [])


def recover_all(web, display, dest, shot):
    web.click(button("Recover All"), "the 'Recover All' button")
    wait_for("the recover sheet", lambda: web.texts(".sheet-title") == [f"Recover {FOUND} files"])
    # "From card · 59 KB": what the done screen must say it brought back.
    size = wait_for("the sheet's size", lambda: web.texts(".sheet-left .lede"))[0].split(" · ")[-1]
    shot.take("recover-sheet")
    web.click(button("Change…"), "the destination's 'Change…' button")
    display.type_path("Save recovered files to", dest, shot, "folder-dialog")
    wait_for("the chosen folder on the sheet",
             lambda: web.texts(".dest .dest-display")[0].endswith(" › recovered"))
    shot.take("recover-folder")
    web.click(button(f"Recover {FOUND} Files"), "the recover button")

    wait_for("the done screen", lambda: web.texts(".done-title") == [f"{FOUND} files recovered"],
             limit=WAIT)
    lede = web.texts(".done-text .lede")
    if not (len(lede) == 1 and lede[0].startswith("Saved to ")
            and lede[0].endswith("recovered, in their original folders.")):
        raise Failure(f"the done screen says {lede}")
    # The figures count up to their values: intact, partly damaged, not checked, then the size.
    def counted():
        figures = web.texts(".stats .v")
        if len(figures) < 2 or sum(map(int, figures[:-1])) != FOUND or figures[-1] != size:
            raise Failure(f"figures {figures}")
        return True
    wait_for(f"the done screen's figures to come to {FOUND} files and {size}", counted)
    wait_for("the recovered photos' thumbnails", lambda: web.texts(".done-thumb"))
    if web.texts(".banner.error"):
        raise Failure(f"an error banner: {web.texts('.banner.error')}")
    shot.take("done")


def compare(originals, dest):
    recovered = files_under(dest)
    if len(recovered) != FOUND:
        raise Failure(f"{len(recovered)} files recovered, not {FOUND}: {recovered}")
    live = [p for p in files_under(originals)
            if os.path.basename(p) != ".DS_Store" and not os.path.basename(p).startswith("._")]
    if len(live) <= 8:
        raise Failure(f"only {len(live)} live files on the card")
    for path in live:
        if path not in recovered:
            raise Failure(f"{path} was not recovered")
        if sha256(os.path.join(dest, path)) != sha256(os.path.join(originals, path)):
            raise Failure(f"{path} differs from the card's own copy")
    return len(live)


# A screen is photographed once its motion has ended (endless ones, like a spinner, aside) and
# the frames after it are drawn.
SETTLE = """
const done = arguments[0];
const ending = document.getAnimations()
  .filter((a) => a.effect && a.effect.getComputedTiming().endTime !== Infinity)
  .map((a) => a.finished.catch(() => null));
Promise.all(ending).then(() =>
  requestAnimationFrame(() => requestAnimationFrame(() => done(true))));
"""


class Shots:
    """Numbered photographs of the display, one per screen, in the order the road shows them."""

    def __init__(self, folder, display, web):
        self.folder = folder
        self.display = display
        self.web = web
        self.n = 0
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)

    def take(self, name):
        self.web.call("POST", "/execute/async", {"args": [], "script": SETTLE})
        self.n += 1
        self.display.photograph(os.path.join(self.folder, f"{self.n:02d}-{name}.png"))


def road(program, source, output, work):
    card, originals = make_card(source, work)
    dest = os.path.join(work, "recovered")
    os.makedirs(dest)
    home = os.path.join(work, "home")
    os.makedirs(home)
    env = clean_environment(home)
    with contextlib.ExitStack() as stack:
        display = Display(stack, env)
        web = start_driver(stack, env, work)
        web.start(program)
        stack.callback(web.end)
        web.call("POST", "/window/rect", {"width": WIDTH, "height": HEIGHT})
        wait_for("the source screen", lambda: web.find(button("Open disk image")))
        web.script(ERROR_WATCH)
        shot = Shots(output, display, web)
        shot.take("source")

        scan_and_review(web, display, card, shot)
        recover_all(web, display, dest, shot)
        errors = web.script("return window.__roadErrors;")
        if errors:
            raise Failure(f"the page reported errors: {errors}")
    live = compare(originals, dest)
    print(f"ok: {FOUND} files recovered through the real window, {live} live files identical "
          f"to the card's; {shot.n} screens in {output}")


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    missing = missing_tools()
    if missing:
        print(f"SKIP: {', '.join(missing)} not installed")
        return 0
    program, source, output = (os.path.abspath(a) for a in sys.argv[1:])
    work = tempfile.mkdtemp(prefix="tsn-real-window-")
    try:
        road(program, source, output, work)
    except Exception as e:  # noqa: BLE001 - whatever broke, the program's own words follow
        print(f"FAILED: {e!r}" if not isinstance(e, Failure) else f"FAILED: {e}")
        with contextlib.suppress(OSError), open(os.path.join(work, "driver.log")) as log:
            print("--- driver and program output:\n" + log.read()[-20000:])
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
