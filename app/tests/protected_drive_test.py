#!/usr/bin/env python3
"""A drive that only root may read, scanned by a user who is not root.

Run as root (CI): attaches a card image read-only to a loop device, installs the reader and
its polkit action where the password prompt accepts them, with a rule that says yes to one
test user and no to another, and scans the drive through tsn-bridge-stdio as each of them.
The allowed user's scan passes through "auth" and finds what a root scan finds; the refused
user's scan ends with the prompt's failure as its error. The image is never changed. Everything this test put on the
machine is removed again and the daemons it started are stopped.

usage: protected_drive_test.py BRIDGE READER SOURCE_DIR
"""

import contextlib
import fcntl
import hashlib
import json
import os
import pwd
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ACTION = "app.tessarin.desktop.read-disk"
READER = "/usr/local/libexec/tessarin/tsn-helper"
ACTION_FILE = f"/usr/share/polkit-1/actions/{ACTION}.policy"
RULE_FILE = "/etc/polkit-1/rules.d/49-tessarin-read-disk-test.rules"
ALLOWED, REFUSED = "tsnreadyes", "tsnreadno"
LOCK = "/run/lock/tessarin-protected-drive-test.lock"
# Every test on this machine that attaches a loop device holds this one while it does.
LOOP_DEVICE_LOCK = "/tmp/tsn-loop-device.lock"
# Seconds: a limit against a hang, far beyond what a busy machine takes; every wait ends as
# soon as what it waits for has happened.
HANG_LIMIT = 600


def run(*argv, timeout=HANG_LIMIT, **kw):
    return subprocess.run(argv, check=True, timeout=timeout, capture_output=True, text=True, **kw)


def wait_for(what, test, limit=HANG_LIMIT):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if test():
            return
        time.sleep(0.1)
    raise RuntimeError(f"timed out waiting for {what}")


class Machine(contextlib.ExitStack):
    """What the test changes on the machine, undone in reverse order on exit."""

    def put(self, path, text=None, source=None, mode=0o644):
        saved = None
        if os.path.lexists(path):
            saved = tempfile.NamedTemporaryFile(delete=False).name
            shutil.copy2(path, saved)
        made = []
        parent = os.path.dirname(path)
        while not os.path.isdir(parent):
            made.append(parent)
            parent = os.path.dirname(parent)
        for folder in reversed(made):
            os.mkdir(folder, 0o755)
        if source:
            shutil.copyfile(source, path)
        else:
            with open(path, "w") as f:
                f.write(text)
        os.chown(path, 0, 0)
        os.chmod(path, mode)

        def undo():
            if saved:
                shutil.move(saved, path)
            else:
                os.unlink(path)
            for folder in made:
                with contextlib.suppress(OSError):
                    os.rmdir(folder)

        self.callback(undo)

    def user(self, name):
        with contextlib.suppress(KeyError):
            pwd.getpwnam(name)
            run("userdel", name)
        run("useradd", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin", name)
        self.callback(lambda: run("userdel", name))
        return pwd.getpwnam(name)

    def daemon(self, argv):
        proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)

        def stop():
            with contextlib.suppress(ProcessLookupError):
                os.killpg(proc.pid, signal.SIGTERM)
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(5)

        self.callback(stop)
        return proc


def bus_has(name):
    try:
        out = run("dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
                  "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                  f"string:{name}").stdout
    except (subprocess.SubprocessError, OSError):
        return False
    return "boolean true" in out


def start_bus_and_polkit(machine):
    if not bus_has("org.freedesktop.DBus"):
        os.makedirs("/run/dbus", exist_ok=True)
        run("dbus-uuidgen", "--ensure")
        machine.daemon(["dbus-daemon", "--system", "--nofork", "--nopidfile"])
        wait_for("the system bus", lambda: bus_has("org.freedesktop.DBus"))
    if not bus_has("org.freedesktop.PolicyKit1"):
        machine.daemon(["/usr/lib/polkit-1/polkitd", "--no-debug"])
        wait_for("polkit", lambda: bus_has("org.freedesktop.PolicyKit1"))


def scan(bridge, device, user=None):
    """One scan of the device through the stdio host; its phases and found files."""
    argv = [bridge]
    env = {"PATH": "/usr/bin:/bin", "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "")}
    preexec = None
    if user:
        def preexec():
            os.setgroups([])
            os.setgid(user.pw_gid)
            os.setuid(user.pw_uid)

    host = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env, preexec_fn=preexec,
                            cwd="/", text=True, start_new_session=True)
    try:
        target = {"type": "device", "bsd": os.path.basename(device), "name": "Card"}
        host.stdin.write(json.dumps({"id": 1, "cmd": "start_scan",
                                     "args": {"target": target}}) + "\n")
        host.stdin.flush()
        # A thread reads the lines: select on the pipe cannot see lines already taken into
        # the reader's buffer, and a fast scan sends several at once.
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(x) for x in host.stdout] + [lines.put("")],
                         daemon=True).start()
        phases, found, last = [], {}, None
        end = time.monotonic() + HANG_LIMIT
        while last is None:
            left = end - time.monotonic()
            try:
                line = lines.get(timeout=max(left, 0.001))
            except queue.Empty:
                raise RuntimeError(f"the scan did not end; phases so far: {phases}") from None
            if not line:
                raise RuntimeError(f"the host ended early: {host.stderr.read()}")
            message = json.loads(line)
            if message.get("event") == "scan-found":
                for f in message["payload"]["files"]:
                    found[f["id"]] = (f["name"], f["size"], f["deleted"])
            if message.get("event") == "scan-progress":
                payload = message["payload"]
                if not phases or phases[-1] != payload["phase"]:
                    phases.append(payload["phase"])
                if payload["phase"] in ("done", "stopped", "error"):
                    last = payload
        host.stdin.close()
        host.wait(HANG_LIMIT)
        return phases, last, sorted(found.values())
    finally:
        if host.poll() is None:
            os.killpg(host.pid, signal.SIGKILL)
            host.wait(5)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def main():
    bridge, reader, source_dir = (os.path.abspath(a) for a in sys.argv[1:4])
    if os.geteuid() != 0:
        print("SKIP: needs root to attach a loop device and install the reader")
        return 0
    for tool in ("pkexec", "dbus-daemon", "dbus-send", "losetup", "useradd"):
        if not shutil.which(tool) or not os.path.exists("/usr/lib/polkit-1/polkitd"):
            print(f"SKIP: {tool} or polkitd is not installed (make deps)")
            return 0

    os.makedirs(os.path.dirname(LOCK), exist_ok=True)
    with open(LOCK, "w") as lock, Machine() as machine:
        # Another tree's run of this test shares the users, the rule and the installed reader.
        wait_for("another run of this test", lambda: try_lock(lock))
        work = tempfile.mkdtemp()
        machine.callback(shutil.rmtree, work)
        os.chmod(work, 0o755)
        image = os.path.join(work, "card.img")
        run(sys.executable, os.path.join(source_dir, "tools/fixtures/make_fat_image.py"),
            "--kind", "fat32", image)
        before = sha256(image)

        lock_loop_devices(machine)
        device = run("losetup", "--find", "--show", "--read-only", image).stdout.strip()
        machine.callback(lambda: run("losetup", "--detach", device))
        os.chmod(device, 0o600)  # root's alone, whatever the machine's rules for disks

        with open(os.path.join(source_dir, "tools/install/"
                               "app.tessarin.desktop.read-disk.policy.in")) as f:
            policy = f.read().replace("@HELPER@", READER)
        machine.put(READER, source=reader, mode=0o755)
        machine.put(ACTION_FILE, text=policy)
        allowed, refused = machine.user(ALLOWED), machine.user(REFUSED)
        machine.put(RULE_FILE, text=(
            "polkit.addRule(function(action, subject) {\n"
            f"  if (action.id != '{ACTION}') return polkit.Result.NOT_HANDLED;\n"
            f"  if (subject.user == '{ALLOWED}') return polkit.Result.YES;\n"
            f"  if (subject.user == '{REFUSED}') return polkit.Result.NO;\n"
            "  return polkit.Result.NOT_HANDLED;\n"
            "});\n"))
        start_bus_and_polkit(machine)

        root_phases, root_last, root_files = scan(bridge, device)
        check(root_last["phase"] == "done" and root_last["error"] is None,
              f"root's own scan: {root_last}")
        check(root_files, "root's scan found nothing")
        check("auth" not in root_phases, f"root was asked for a password: {root_phases}")

        phases, last, files = scan(bridge, device, allowed)
        check(phases[0] == "auth", f"the user's scan did not ask first: {phases}")
        check(last["phase"] == "done" and last["error"] is None, f"the user's scan: {last}")
        check(files == root_files, f"the user found {files}, root {root_files}")

        # A user polkit says no to was not asked and could not cancel: the prompt failed, and
        # the scan says so rather than reporting an empty card.
        phases, last, files = scan(bridge, device, refused)
        check(phases == ["auth", "error"], f"the refused scan's phases: {phases}")
        error = last["error"] or ""
        check(error.startswith("Linux did not start the helper: ") and not files,
              f"the refused scan: {last} {files}")

        check(sha256(image) == before, "the card image changed")
    print("protected drive: read through the reader as a user; a refusal is told")
    return 0


def lock_loop_devices(machine):
    """Waits for the machine's loop devices; they are let go after the card is detached."""
    flags = os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC
    try:
        fd = os.open(LOOP_DEVICE_LOCK, flags)
    except FileNotFoundError:
        # Not made up front: /tmp refuses even root a creating open of another user's file.
        fd = os.open(LOOP_DEVICE_LOCK, flags | os.O_CREAT, 0o644)
    machine.callback(os.close, fd)
    fcntl.flock(fd, fcntl.LOCK_EX)


def try_lock(lock):
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False


if __name__ == "__main__":
    sys.exit(main())
