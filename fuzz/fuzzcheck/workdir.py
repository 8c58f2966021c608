"""One scratch folder per fuzzing process for the targets that read files: made at import, reused by
every input. A process killed by a finding leaves its folder behind, so folders of processes that no
longer run are removed when the next one starts."""
import os
import shutil
import tempfile

PREFIX = "skelda-fuzz-"


def _running(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _remove_stale(root):
    for entry in os.listdir(root):
        if not entry.startswith(PREFIX):
            continue
        pid = entry[len(PREFIX):].split("-", 1)[0]
        if pid.isdigit() and int(pid) != os.getpid() and not _running(int(pid)):
            shutil.rmtree(os.path.join(root, entry), ignore_errors=True)


def make(target):
    """A new empty folder for the target in this process."""
    root = tempfile.gettempdir()
    _remove_stale(root)
    return tempfile.mkdtemp(prefix="%s%d-%s-" % (PREFIX, os.getpid(), target), dir=root)


def clear(folder):
    """Empties the folder, keeping it."""
    for entry in os.listdir(folder):
        path = os.path.join(folder, entry)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)
