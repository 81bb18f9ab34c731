#!/usr/bin/python3
"""A pass-through file system for tests that fails chosen operations.

    failing_fs.py [--hide-removed-open] [--armed-later] BACKING MOUNTPOINT LOG [RULE ...]

Mounts BACKING at MOUNTPOINT (in the foreground, until it is unmounted or
sent SIGTERM); every operation acts on the same name under BACKING. A file
removed while open is gone at once; with --hide-removed-open it is renamed
to a hidden name until it is closed instead, as libfuse does by default
(and NFS much the same way), so that its removal fails when renames do. A
rule

    OPERATION:PATTERN:OUTCOME[:TIMES]

picks the calls of one operation (open, create, write, fsync, rename, link,
unlink, mkdir, rmdir, fsyncdir; open is the opening of a file that is
there) on a file or folder whose name matches the
shell pattern PATTERN: the last part of its path, and for rename and link
the new name (fsyncdir: the folder synced; the root's name is empty, logged
"-"). A PATTERN with a '/' is matched against the whole path from the
layer's root instead ("/clip.mp4" is the file at the root alone, not one of
that name in a folder). For rename and link a PATTERN FROM>TO picks only the
calls whose old name matches FROM and whose new name matches TO (each
matched as above). OUTCOME is an errno name (EIO, ENOSPC, ...) that the call
fails with, without being carried out; "pass" to carry it out; or "hold" to
carry it out only once a file named "release" appears beside LOG, the call
waiting until then (the test sees it waiting in LOG, and lets it go when it
is ready for what comes after it). TIMES makes only the first so many calls
fail or wait (every one when it is left out). With --armed-later the rules
fail and hold nothing until a file named "arm" appears beside LOG: before
that, the calls they pick are carried out and logged, and none counts
towards TIMES. Once a file named "heal" appears beside LOG, no rule fails or
holds a call any more (the calls are still logged). fsync stands for fdatasync too: the kernel asks both as one
operation.

Every call a rule picks is appended to LOG as one line,

    OPERATION NAME OUTCOME SIZE

OUTCOME being "ok" or the errno name it failed with, SIZE the file's size
once the call was over (-1 when that cannot be told); NAME is "-" for a
file that was removed while open. A held call has a line of its own as it
begins to wait, with the OUTCOME "held" and the size before the call.

Needs root, /dev/fuse, libfuse 2 and python3-fusepy (Debian's module name
is fusepy). The tests start it through testkit::FailingFs.
"""

import errno
import fnmatch
import os
import sys
import threading
import time

from fusepy import FUSE, FuseOSError, Operations

OPERATIONS = ("open", "create", "write", "fsync", "rename", "link", "unlink", "mkdir", "rmdir",
              "fsyncdir")


class Rule:
    def __init__(self, text):
        parts = text.split(":")
        if len(parts) not in (3, 4) or parts[0] not in OPERATIONS:
            raise ValueError("not a rule: " + text)
        self.operation, self.pattern, outcome = parts[:3]
        self.hold = outcome == "hold"
        self.errno = 0 if outcome in ("pass", "hold") else getattr(errno, outcome)
        self.times = int(parts[3]) if len(parts) == 4 else -1
        self.failed = 0

    def picks(self, operation, path, source):
        if operation != self.operation:
            return False
        if ">" in self.pattern and source is not None:
            old, new = self.pattern.split(">", 1)
            return matches(source, old) and matches(path, new)
        return matches(path, self.pattern)

    # Whether this call is one of the first TIMES it acts on; counts it.
    def acts(self):
        if self.times >= 0 and self.failed >= self.times:
            return False
        self.failed += 1
        return True


def name_of(path):
    return os.path.basename(path) if path else ""


def matches(path, pattern):
    subject = path if "/" in pattern else name_of(path)
    return fnmatch.fnmatchcase(subject or "", pattern)


class FailingFs(Operations):
    use_ns = True
    # A file removed while open is still read, written and synced through
    # its handle; libfuse then has no path to give.
    flag_nullpath_ok = True

    # How often a held call looks for the file that lets it go.
    RELEASE_POLL = 0.02

    def __init__(self, root, log, rules, armed_later=False):
        self.root = os.path.realpath(root)
        self.rules = rules
        self.guard = threading.Lock()
        self.log = open(log, "a", buffering=1)
        marks = os.path.dirname(os.path.abspath(log))
        self.release_mark = os.path.join(marks, "release")
        self.arm_mark = os.path.join(marks, "arm")
        self.heal_mark = os.path.join(marks, "heal")
        self.armed = not armed_later
        self.healed = False

    # Whether the rules act: once armed, until healed for good.
    def acting(self):
        if not self.armed:
            self.armed = os.path.exists(self.arm_mark)
        if self.armed and not self.healed:
            self.healed = os.path.exists(self.heal_mark)
        return self.armed and not self.healed

    def real(self, path):
        return self.root + path

    # Whether a rule picked the call at all, the errno it fails with (0:
    # carried out), and whether it waits for the release first.
    def decide(self, operation, path, source):
        with self.guard:
            for rule in self.rules:
                if not rule.picks(operation, path, source):
                    continue
                if (rule.errno or rule.hold) and self.acting() and rule.acts():
                    return True, rule.errno, rule.hold
                return True, 0, False
        return False, 0, False

    def wait_for_release(self):
        while not os.path.exists(self.release_mark):
            time.sleep(self.RELEASE_POLL)

    def note(self, operation, name, outcome, size):
        with self.guard:
            self.log.write("%s %s %s %d\n" % (operation, name or "-", outcome, size))

    def ruled(self, operation, path, action, size, source=None):
        name = name_of(path)
        picked, failure, hold = self.decide(operation, path, source)
        if hold:
            self.note(operation, name, "held", size())
            self.wait_for_release()
        if failure:
            self.note(operation, name, errno.errorcode[failure], size())
            raise FuseOSError(failure)
        try:
            result = action()
        except OSError as e:
            if picked:
                self.note(operation, name, errno.errorcode.get(e.errno, "E?"), size())
            raise
        if picked:
            self.note(operation, name, "ok", size())
        return result

    @staticmethod
    def size_of_handle(fi):
        try:
            return os.fstat(fi.fh).st_size
        except OSError:
            return -1

    def size_at(self, path):
        try:
            return os.lstat(self.real(path)).st_size
        except OSError:
            return -1

    # Names and attributes.
    def access(self, path, amode):
        os.lstat(self.real(path))
        return 0

    def getattr(self, path, fh=None):
        st = os.fstat(fh.fh) if fh else os.lstat(self.real(path))
        keys = ("st_mode", "st_ino", "st_nlink", "st_uid", "st_gid", "st_size", "st_rdev",
                "st_blocks", "st_blksize")
        attrs = {key: getattr(st, key) for key in keys}
        attrs.update(st_atime=st.st_atime_ns, st_mtime=st.st_mtime_ns, st_ctime=st.st_ctime_ns)
        return attrs

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self.real(path))

    def readlink(self, path):
        return os.readlink(self.real(path))

    def mknod(self, path, mode, dev):
        os.mknod(self.real(path), mode, dev)

    def mkdir(self, path, mode):
        self.ruled("mkdir", path, lambda: os.mkdir(self.real(path), mode), lambda: -1)

    def rmdir(self, path):
        self.ruled("rmdir", path, lambda: os.rmdir(self.real(path)), lambda: -1)

    def unlink(self, path):
        self.ruled("unlink", path, lambda: os.unlink(self.real(path)), lambda: -1)

    def symlink(self, target, source):
        os.symlink(source, self.real(target))

    def rename(self, old, new):
        self.ruled("rename", new, lambda: os.rename(self.real(old), self.real(new)),
                   lambda: self.size_at(new), old)

    def link(self, target, source):
        self.ruled("link", target,
                   lambda: os.link(self.real(source), self.real(target), follow_symlinks=False),
                   lambda: self.size_at(target), source)

    def chmod(self, path, mode):
        os.chmod(self.real(path), mode)

    def chown(self, path, uid, gid):
        os.lchown(self.real(path), uid, gid)

    def truncate(self, path, length, fh=None):
        if fh:
            os.ftruncate(fh.fh, length)
        else:
            os.truncate(self.real(path), length)

    def utimens(self, path, times=None):
        if times is None:
            os.utime(self.real(path), follow_symlinks=False)
        else:
            os.utime(self.real(path), ns=times, follow_symlinks=False)

    def statfs(self, path):
        st = os.statvfs(self.real(path))
        keys = ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail", "f_ffree", "f_files",
                "f_flag", "f_frsize", "f_namemax")
        return {key: getattr(st, key) for key in keys}

    # Files.
    def open(self, path, fi):
        def opening():
            fi.fh = os.open(self.real(path), fi.flags)
        self.ruled("open", path, opening, lambda: self.size_at(path))
        return 0

    def create(self, path, mode, fi):
        def make():
            fi.fh = os.open(self.real(path), fi.flags | os.O_CREAT, mode)
        self.ruled("create", path, make, lambda: self.size_at(path))
        return 0

    def read(self, path, size, offset, fh):
        return os.pread(fh.fh, size, offset)

    def write(self, path, data, offset, fh):
        return self.ruled("write", path, lambda: os.pwrite(fh.fh, data, offset),
                          lambda: self.size_of_handle(fh))

    def fsync(self, path, datasync, fh):
        sync = os.fdatasync if datasync else os.fsync
        self.ruled("fsync", path, lambda: sync(fh.fh), lambda: self.size_of_handle(fh))

    def flush(self, path, fh):
        return 0

    # Folders: opened and synced on the folder below.
    def opendir(self, path):
        return 0

    def fsyncdir(self, path, datasync, fh):
        def sync():
            fd = os.open(self.real(path), os.O_RDONLY | os.O_DIRECTORY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)
        self.ruled("fsyncdir", path, sync, lambda: -1)

    def release(self, path, fh):
        os.close(fh.fh)
        return 0


def main(argv):
    args = argv[1:]
    hide_removed_open = bool(args) and args[0] == "--hide-removed-open"
    if hide_removed_open:
        args = args[1:]
    armed_later = bool(args) and args[0] == "--armed-later"
    if armed_later:
        args = args[1:]
    if len(args) < 3:
        sys.stderr.write(__doc__)
        return 2
    root, mountpoint, log = args[:3]
    rules = [Rule(text) for text in args[3:]]
    # use_ino: a file keeps its inode number under every name (a hard link,
    # a renamed file), as on the disk below. No caching of names or
    # attributes: every call comes here, where the rules see it.
    FUSE(FailingFs(root, log, rules, armed_later), mountpoint, raw_fi=True, foreground=True, nothreads=False,
         fsname="failing_fs", use_ino=True, hard_remove=not hide_removed_open, big_writes=True,
         max_write=131072, attr_timeout=0, entry_timeout=0, negative_timeout=0)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
