#!/usr/bin/python3
"""Serves a disk image as one read-only file in a FUSE folder, failing with EIO every read
that touches a chosen byte range, as a worn card's reader answers for its bad sectors.

    eio_fuse.py IMAGE MOUNTPOINT --bad FROM:TO [--bad FROM:TO ...] [--name NAME] [--pulled]
                [--count FILE] [--log FILE]

FROM:TO is a half-open byte range of the image, in decimal or 0x hex. The file is served as
MOUNTPOINT/NAME (the image's own name unless told). Runs in the foreground on one thread until
the folder is unmounted (fusermount -u), it gets SIGTERM or SIGINT, or the process that started
it ends; each of those unmounts and exits with status 0. A mount that cannot be made exits with
status 1, and a missing FUSE binding with status 2, each with one line on standard error.

With --pulled, the card is pulled out of its reader at the first refusal: that read request
fails with EIO, and every read request after it, anywhere in the file, answers end-of-data (no
bytes), as a reader does once its card is gone. The file keeps its size.

With --count, FILE holds the number of read requests refused so far, in decimal: 0 from before
the mount, then rewritten (by rename, so it is never seen half written) before each refusal is
answered. Once a read of the served file has returned, FILE counts every refusal it cost. The
kernel splits a large read into requests of its own size, so a read that fails is refused once
for each of its requests that touches a bad range.

With --log, FILE holds one line for each read request refused, in the order they came: its
offset and its size in bytes, in decimal, separated by one space. It is emptied before the
mount; each line is then added by one write to the end of the file, made before the refusal is
answered, so a reader that takes only lines ending in a newline never takes half of one.

Every read reaches this script as asked (direct I/O): through the page cache, a read that runs
into a bad range would come back short, with the bytes before it, rather than fail as a read
from the card does. Run by the system's own Python, for which Debian installs the binding.
"""

import argparse
import ctypes
import ctypes.util
import errno
import os
import signal
import stat
import sys


def load_binding():
    """The fusepy module: Debian installs it as "fusepy", pip as "fuse". Another binding of
    that second name has another interface, hence the check for FUSE."""
    for name in ("fusepy", "fuse"):
        try:
            module = __import__(name)
        except (ImportError, OSError):
            # OSError: the module is there but found no libfuse to load.
            continue
        if hasattr(module, "FUSE") and hasattr(module, "Operations"):
            return module
    sys.stderr.write("eio_fuse: no FUSE binding for Python (Debian: python3-fusepy, libfuse2)\n")
    sys.exit(2)


def byte_range(text):
    start, sep, end = text.partition(":")
    if not sep:
        raise argparse.ArgumentTypeError("a bad range is FROM:TO, not %r" % text)
    first, past = int(start, 0), int(end, 0)
    if first < 0 or past <= first:
        raise argparse.ArgumentTypeError("an empty or backward range: %r" % text)
    return first, past


def end_with_parent():
    """Asks the kernel for SIGTERM when the starting process ends, so a test that dies does
    not leave its folder mounted. libfuse takes SIGTERM as a request to unmount and return."""
    parent = os.getppid()
    libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
    pr_set_pdeathsig = 1
    libc.prctl(pr_set_pdeathsig, signal.SIGTERM, 0, 0, 0)
    # The parent may have gone before the request was made.
    if os.getppid() != parent:
        sys.exit(0)


class Refusals:
    """The read requests refused, kept for the process that reads the served file: a failing
    card reader can take seconds over each, so a reader is judged by how few it makes, and by
    whether it asks again for one it was refused."""

    def __init__(self, count_path, log_path):
        self.count_path = count_path
        self.count = 0
        self.log = None
        if log_path is not None:
            flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_APPEND | os.O_CLOEXEC
            self.log = os.open(log_path, flags, 0o644)
        self.write_count()

    def add(self, offset, size):
        if self.log is not None:
            # The whole line in one write to the file's end: a reader never meets half of it.
            os.write(self.log, b"%d %d\n" % (offset, size))
        self.count += 1
        self.write_count()

    def write_count(self):
        if self.count_path is None:
            return
        part = self.count_path + ".part"
        with open(part, "w") as out:
            out.write("%d\n" % self.count)
        os.replace(part, self.count_path)


def make_operations(fuse, image, name, bad, pulled, refusals):
    class WornImage(fuse.Operations):
        use_ns = True

        def __init__(self):
            self.fd = os.open(image, os.O_RDONLY | os.O_CLOEXEC)
            self.size = os.fstat(self.fd).st_size
            self.path = "/" + name
            # Set once a pulled card has been refused a read: nothing reads from then on.
            self.gone = False

        def getattr(self, path, fh=None):
            if path == "/":
                return {"st_mode": stat.S_IFDIR | 0o555, "st_nlink": 2}
            if path == self.path:
                return {"st_mode": stat.S_IFREG | 0o444, "st_nlink": 1, "st_size": self.size}
            raise fuse.FuseOSError(errno.ENOENT)

        def readdir(self, path, fh):
            return [".", "..", name]

        def open(self, path, fi):
            if path != self.path:
                raise fuse.FuseOSError(errno.ENOENT)
            if fi.flags & os.O_ACCMODE != os.O_RDONLY:
                raise fuse.FuseOSError(errno.EROFS)
            fi.direct_io = 1
            return 0

        def read(self, path, size, offset, fi):
            end = min(offset + size, self.size)
            if offset >= end or self.gone:
                return b""
            if any(first < end and offset < past for first, past in bad):
                refusals.add(offset, size)
                self.gone = pulled
                raise fuse.FuseOSError(errno.EIO)
            return os.pread(self.fd, end - offset, offset)

        def destroy(self, path):
            os.close(self.fd)

    return WornImage()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("image")
    parser.add_argument("mountpoint")
    parser.add_argument("--bad", type=byte_range, action="append", default=[],
                        metavar="FROM:TO")
    parser.add_argument("--name")
    parser.add_argument("--pulled", action="store_true")
    parser.add_argument("--count", metavar="FILE")
    parser.add_argument("--log", metavar="FILE")
    args = parser.parse_args()
    name = args.name or os.path.basename(args.image)
    fuse = load_binding()
    operations = make_operations(fuse, args.image, name, args.bad, args.pulled,
                                 Refusals(args.count, args.log))
    end_with_parent()
    try:
        # raw_fi: open receives the file's fuse_file_info, where direct_io is set.
        fuse.FUSE(operations, args.mountpoint, raw_fi=True, foreground=True, nothreads=True,
                  ro=True, fsname="eio_fuse")
    except RuntimeError:
        sys.stderr.write("eio_fuse: could not mount at %s\n" % args.mountpoint)
        sys.exit(1)


if __name__ == "__main__":
    main()
