"""What the web view's script tests share: waiting for a condition, and a folder that a real
server (PostgreSQL, Prometheus) may own when the tests run as root."""
import os
import pwd
import tempfile
import time


def wait_until(what, done, limit=10.0, every=0.05):
    """done()'s first true value, or an AssertionError naming what was awaited."""
    end = time.monotonic() + limit
    while True:
        value = done()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError('timed out waiting for ' + what)
        time.sleep(every)


def own_folder(prefix):
    """A new temporary folder, and the preexec_fn that runs a program there as its owner: nobody
    when the tests run as root (PostgreSQL refuses root, and Prometheus need not have it), else
    None (the caller's user)."""
    folder = tempfile.mkdtemp(prefix=prefix)
    if os.geteuid() != 0:
        return folder, None
    nobody = pwd.getpwnam('nobody')
    os.chown(folder, nobody.pw_uid, nobody.pw_gid)

    def demote():
        os.setgroups([])
        os.setresgid(nobody.pw_gid, nobody.pw_gid, nobody.pw_gid)
        os.setresuid(nobody.pw_uid, nobody.pw_uid, nobody.pw_uid)
    return folder, demote
