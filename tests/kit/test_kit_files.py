"""Replacing a file a user keeps (kit/files.hpp), through the test-only module _fileprobe: the new
content takes the path's place whole or not at all, and callers see what `open(path, mode)` gives."""
import errno
import os
import signal
import stat
import subprocess
import sys
import tempfile
import textwrap
import zipfile

import pytest

import _fileprobe as fp
from _tree import package_env


def listing(folder):
    return sorted(os.listdir(folder))


def write_through(path, mode, data):
    return fp.replace(str(path), mode, lambda file: file.write(data))


# --- what is written ------------------------------------------------------------------------------

@pytest.mark.parametrize("mode, data", [
    ("w", "caf\u00e9\nline two\r\n"), ("wb", b"\x00\xff\r\n"), ("w", ""), ("wb", b"x" * 200000),
])
def test_content_is_what_open_writes(tmp_path, mode, data):
    reference, target = tmp_path / "reference", tmp_path / "target"
    with open(reference, mode) as file:
        file.write(data)
    target.write_bytes(b"an older and longer content " * 10)
    assert write_through(target, mode, data) == len(data)  # the body's result
    assert target.read_bytes() == reference.read_bytes()
    fp.replace_data(str(target), data)
    assert target.read_bytes() == reference.read_bytes() and listing(tmp_path) == ["reference", "target"]


@pytest.mark.parametrize("name", ["caf\udce9", "a" * 255, "\u00e9" * 127, ".hidden"],
                         ids=["lone-surrogate", "longest", "longest-multibyte", "hidden"])
def test_names_open_takes(tmp_path, name):
    """The new file's name stays short and hidden beside any name the file system takes."""
    with open(tmp_path / name, "w") as file:
        file.write("old")
    fp.replace_data(str(tmp_path / name), "new")
    assert listing(tmp_path) == [name] and (tmp_path / name).read_text() == "new"


def test_nothing_is_left_open(tmp_path):
    target = tmp_path / "golden"
    target.write_text("old")
    before = len(os.listdir("/proc/self/fd"))
    for n in range(50):
        fp.replace_data(str(target), "new %d" % n)
        with pytest.raises(KeyboardInterrupt):
            fp.replace(str(target), "wb", write_half_then(KeyboardInterrupt()))
        with pytest.raises(FileNotFoundError):
            fp.replace_data(str(tmp_path / "missing" / "x"), "x")
    assert len(os.listdir("/proc/self/fd")) == before
    assert target.read_text() == "new 49" and listing(tmp_path) == ["golden"]


def test_the_file_object_is_opened_by_the_path(tmp_path):
    target = tmp_path / "archive.zip"
    seen = {}

    def body(file):
        seen.update(name=file.name, mode=file.mode, seekable=file.seekable(), kept=file)
        with zipfile.ZipFile(file, "w") as archive:  # seeks back to finish its directory
            archive.writestr("a.txt", "first")
            archive.writestr("b.txt", "second")
        return "done"

    assert fp.replace(target, "wb", body) == "done"
    assert seen["name"] == str(target) and seen["mode"] == "wb" and seen["seekable"]  # os.fspath, as open() names it
    assert zipfile.ZipFile(target).read("b.txt") == b"second"
    with pytest.raises(ValueError):  # closed once replaced: a kept reference writes nowhere
        seen["kept"].write(b"late")
    text = {}
    fp.replace(str(target), "w", lambda file: text.update(name=file.name, encoding=file.encoding, mode=file.mode))
    with open(tmp_path / "reference", "w") as reference:
        assert text == {"name": str(target), "encoding": reference.encoding, "mode": "w"}


def test_a_nested_replacement_of_the_same_path_is_its_own(tmp_path):
    target = tmp_path / "t"

    def outer(file):
        file.write("outer")
        write_through(target, "w", "inner")
        assert target.read_text() == "inner"

    fp.replace(str(target), "w", outer)
    assert target.read_text() == "outer" and listing(tmp_path) == ["t"]


# --- a failure leaves the old file ------------------------------------------------------------------

class Stop(Exception):
    pass


def write_half_then(error):
    def body(file):
        file.write(b"half of the new content" * 1000)
        file.flush()
        raise error
    return body


def close_then(error):
    def body(file):
        file.write(b"new")
        file.close()
        raise error
    return body


@pytest.mark.parametrize("mode, body, error", [
    ("wb", write_half_then(KeyboardInterrupt()), KeyboardInterrupt),
    ("wb", write_half_then(Stop()), Stop),
    ("wb", close_then(KeyboardInterrupt()), KeyboardInterrupt),
    ("w", lambda file: file.write("fine, then \udcff"), UnicodeEncodeError),
    ("w", lambda file: file.write(b"bytes into text"), TypeError),
], ids=["interrupt", "error", "closed-then-interrupt", "unencodable", "wrong-kind"])
@pytest.mark.parametrize("old", [b"old\ncontent\x00", None], ids=["existing", "new"])
def test_a_body_that_fails_leaves_the_old_file_and_no_new_one(tmp_path, mode, body, error, old):
    target = tmp_path / "golden"
    if old is not None:
        target.write_bytes(old)
    with pytest.raises(error):
        fp.replace(str(target), mode, body)
    assert listing(tmp_path) == (["golden"] if old is not None else [])
    assert old is None or target.read_bytes() == old


def test_an_interrupt_in_a_subprocess_leaves_the_old_file(tmp_path):
    """A real SIGINT while the body writes: the interrupt ends the write, the old file stays."""
    target = tmp_path / "golden"
    target.write_text("old")
    child = textwrap.dedent("""
        import os, signal, sys, _fileprobe
        signal.signal(signal.SIGINT, signal.default_int_handler)  # whatever the tests were started with
        def body(file):
            file.write("new " * 100000)
            os.kill(os.getpid(), signal.SIGINT)
            while True:
                file.write("more ")
        try:
            _fileprobe.replace(sys.argv[1], "w", body)
        except KeyboardInterrupt:
            print("interrupted")
    """)
    done = subprocess.run([sys.executable, "-c", child, str(target)], env=package_env(), capture_output=True,
                          text=True, timeout=120)
    assert done.stdout == "interrupted\n", done.stderr
    assert target.read_text() == "old" and listing(tmp_path) == ["golden"]


def test_a_full_disk_leaves_the_old_file(tmp_path):
    """A file-size limit (SIGXFSZ ignored) stands for a full disk: the write fails with EFBIG."""
    target = tmp_path / "golden"
    target.write_text("old content")
    child = textwrap.dedent("""
        import resource, signal, sys, _fileprobe
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        try:
            _fileprobe.replace_data(sys.argv[1], "x" * 5000)
        except OSError as error:
            print(error.errno)
    """)
    done = subprocess.run([sys.executable, "-c", child, str(target)], env=package_env(), capture_output=True,
                          text=True, timeout=120)
    assert done.stdout == "%d\n" % errno.EFBIG, done.stderr
    assert target.read_text() == "old content" and listing(tmp_path) == ["golden"]


# --- the errors open() raises ---------------------------------------------------------------------

def make_loop(folder):
    os.symlink("loop-b", folder / "loop-a")
    os.symlink("loop-a", folder / "loop-b")
    return folder / "loop-a"


@pytest.mark.parametrize("place", [
    lambda d: d / "missing" / "file",  # no folder
    lambda d: d / "plain" / "file",  # a file as folder
    lambda d: d / "folder",  # a folder
    lambda d: str(d / "folder") + "/",
    lambda d: str(d / "missing") + "/",
    lambda d: d / "folder" / ".",
    make_loop,
    lambda d: "",
    lambda d: str(d / "nul\0byte"),
], ids=["missing-folder", "file-as-folder", "folder", "folder-slash", "missing-slash", "dot", "link-loop",
        "empty", "nul"])
def test_errors_are_those_of_open(tmp_path, place):
    (tmp_path / "plain").write_text("plain")
    (tmp_path / "folder").mkdir()
    path = place(tmp_path)
    before = listing(tmp_path)
    with pytest.raises(Exception) as opened:
        open(path, "w")
    with pytest.raises(type(opened.value)) as replaced:
        fp.replace_data(path, "text")
    if isinstance(opened.value, OSError):
        assert (replaced.value.errno, replaced.value.filename) == (opened.value.errno, opened.value.filename)
    else:
        assert str(replaced.value) == str(opened.value)
    assert listing(tmp_path) == before


def test_a_path_of_another_kind(tmp_path):
    with pytest.raises(TypeError, match="expected str, bytes or os.PathLike object, not float"):
        fp.replace_data(1.5, "text")
    fp.replace_data(os.fsencode(tmp_path / "as-bytes"), b"bytes path")
    assert (tmp_path / "as-bytes").read_bytes() == b"bytes path"


def test_a_device_is_written_in_place():
    fp.replace_data(os.devnull, "nothing")
    assert stat.S_ISCHR(os.stat(os.devnull).st_mode)


# --- links, permission bits, owners ---------------------------------------------------------------

def link_layouts(tmp_path):
    """(path handed in, the file it names, the links that must stay) per layout."""
    real, other = tmp_path / "real", tmp_path / "other"
    other.mkdir()
    os.symlink("real", tmp_path / "direct")
    os.symlink(tmp_path / "direct", other / "chain")  # absolute, to a relative link
    os.symlink("../real", other / "relative")
    os.symlink("../fresh", other / "dangling")
    return {"direct": (tmp_path / "direct", real), "chain": (other / "chain", real),
            "relative": (other / "relative", real), "dangling": (other / "dangling", tmp_path / "fresh")}


@pytest.mark.parametrize("layout", ["direct", "chain", "relative", "dangling"])
def test_a_link_is_kept_and_the_file_it_names_replaced(tmp_path, layout):
    (tmp_path / "real").write_text("old")
    os.chmod(tmp_path / "real", 0o640)
    path, named = link_layouts(tmp_path)[layout]
    links = {p: os.readlink(p) for p in [tmp_path / "direct", *(tmp_path / "other").iterdir()]}
    fp.replace_data(str(path), "new")
    assert named.read_text() == "new"
    with pytest.raises(Stop):
        fp.replace(str(path), "wb", write_half_then(Stop()))
    assert named.read_text() == "new"
    assert {p: os.readlink(p) for p in links} == links
    assert stat.S_IMODE(os.stat(named).st_mode) == (0o640 if layout != "dangling" else 0o666 & ~current_umask())
    assert listing(tmp_path) == sorted(["real", "other", "direct"] + (["fresh"] if layout == "dangling" else []))


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


@pytest.mark.parametrize("mode", [0o600, 0o444, 0o751, 0o640])
def test_a_replaced_file_keeps_its_permission_bits(tmp_path, mode):
    if os.geteuid() != 0 and not mode & stat.S_IWUSR:
        pytest.skip("only root's open() writes a file without its write bit: its refusal is a test below")
    target = tmp_path / "golden"
    target.write_text("old")
    os.chmod(target, mode)
    old_inode = os.stat(target).st_ino
    fp.replace_data(str(target), "new")
    assert target.read_text() == "new" and stat.S_IMODE(os.stat(target).st_mode) == mode
    assert os.stat(target).st_ino != old_inode  # replaced, not written over


@pytest.mark.parametrize("mask", [0o022, 0o077, 0o002])
def test_a_new_file_gets_the_umask(tmp_path, mask):
    old = os.umask(mask)
    try:
        fp.replace_data(str(tmp_path / "new"), "new")
        with open(tmp_path / "reference", "w"):
            pass
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(tmp_path / "new").st_mode) == 0o666 & ~mask
    assert stat.S_IMODE(os.stat(tmp_path / "reference").st_mode) == 0o666 & ~mask


# Runs in a child as a user that owns neither the folder nor the file: it may write the file but
# may not make a file beside it, or may make one but could not give it the file's owner. The file is
# still written, over itself (same inode), and a failing body leaves it as it was.
UNPRIVILEGED = """
import os, sys, _fileprobe
folder = sys.argv[1]
target = os.path.join(folder, "golden")
inode = os.stat(target).st_ino
def fail(file):
    file.write("half")
    raise KeyboardInterrupt
try:
    _fileprobe.replace(target, "w", fail)
except KeyboardInterrupt:
    print(open(target).read())
_fileprobe.replace_data(target, "the new content")
print(open(target).read(), os.stat(target).st_ino == inode, sorted(os.listdir(folder)))
try:
    _fileprobe.replace_data(os.path.join(folder, "other"), "x")
except OSError as error:
    print(type(error).__name__, error.filename == os.path.join(folder, "other"))
"""


@pytest.fixture
def unprivileged_folder():
    """A world-readable folder outside the test's private tree, and how to run a child as a user that
    owns neither it nor what it holds (as root: nobody; otherwise: this user, with the folder made
    read-only)."""
    folder = tempfile.mkdtemp(prefix="kit-files-")
    os.chmod(folder, 0o755)
    yield folder
    os.chmod(folder, 0o755)
    for name in os.listdir(folder):
        os.unlink(os.path.join(folder, name))
    os.rmdir(folder)


@pytest.mark.parametrize("folder_mode, expected_other", [(0o755, "PermissionError True"), (0o777, None)],
                         ids=["folder-not-writable", "owner-not-kept"])
def test_a_file_that_cannot_be_replaced_is_written_over_whole(unprivileged_folder, folder_mode, expected_other):
    root = os.geteuid() == 0
    if not root and folder_mode == 0o777:
        pytest.skip("only root can hand a file to another owner")
    target = os.path.join(unprivileged_folder, "golden")
    with open(target, "w") as file:
        file.write("the old content, longer than the new one")
    os.chmod(target, 0o666)
    os.chmod(unprivileged_folder, folder_mode if root else 0o555)
    as_user = {"user": 65534, "group": 65534, "extra_groups": []} if root else {}
    done = subprocess.run([sys.executable, "-c", UNPRIVILEGED, unprivileged_folder], env=package_env(),
                          capture_output=True, text=True, timeout=120, **as_user)
    lines = done.stdout.splitlines()
    assert lines[:2] == ["the old content, longer than the new one", "the new content True ['golden']"], done.stderr
    assert lines[2:] == ([expected_other] if expected_other else [])
    assert os.stat(target).st_uid == os.geteuid()  # its owner kept


# --- the kernel follows the path ------------------------------------------------------------------

NOBODY = 65534


def outcome(call):
    """What a call gives: ("ok", result) or the error's class, errno, filename and text."""
    try:
        return "ok", call()
    except OSError as error:
        return type(error).__name__, error.errno, error.filename, str(error)


@pytest.fixture
def sysctl():
    """Sets a /proc/sys value for the test and puts every changed one back (root only)."""
    changed = {}

    def set_value(name, value):
        path = "/proc/sys/" + name.replace(".", "/")
        if os.geteuid() != 0 or not os.access(path, os.W_OK):
            pytest.skip("%s cannot be changed here" % name)
        with open(path) as file:
            changed.setdefault(path, file.read())
        try:
            with open(path, "w") as file:
                file.write(value)
        except OSError as error:
            pytest.skip("%s cannot be changed here: %s" % (name, error))

    yield set_value
    for path, value in changed.items():
        with open(path, "w") as file:
            file.write(value)


def plant_link(shared, victim):
    os.symlink(victim, shared / "planted")
    os.lchown(shared / "planted", NOBODY, NOBODY)
    return shared / "planted"


def plant_file(shared, victim):
    (shared / "planted").write_bytes(victim.read_bytes())
    os.chown(shared / "planted", NOBODY, NOBODY)
    return shared / "planted"


@pytest.mark.parametrize("rule, plant", [("fs.protected_symlinks", plant_link), ("fs.protected_regular", plant_file)],
                         ids=["link-of-another-user", "file-of-another-user"])
def test_the_kernels_rules_for_a_shared_folder_refuse_as_open_refuses(tmp_path, sysctl, rule, plant):
    """Another user's link or file in a sticky world-writable folder: open() is refused, and so is a save."""
    victim, shared = tmp_path / "root-owned", tmp_path / "shared"
    victim.write_bytes(b"root's table")
    shared.mkdir()
    os.chmod(shared, 0o1777)
    path = plant(shared, victim)
    planted = os.lstat(path)
    sysctl(rule, "1")
    opened = outcome(lambda: open(path, "w").close())
    assert opened[:2] == ("PermissionError", errno.EACCES)
    assert outcome(lambda: fp.replace_data(str(path), "a new table")) == opened
    assert victim.read_bytes() == b"root's table" and listing(shared) == ["planted"]
    assert os.lstat(path) == planted  # the planted link or file as it was, its owner kept


@pytest.fixture(scope="module")
def private_mounts():
    """Runs a shell setup (mounts, as root) and then Python code in a child with a mount namespace of its
    own, so whatever it mounts is gone with it; the code gets the setup's folder as sys.argv[1]."""
    if os.geteuid() != 0:
        pytest.skip("mounting needs root")
    if subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True).returncode:
        pytest.skip("no private mount namespace here")

    def run(setup, code):
        folder = tempfile.mkdtemp(prefix="kit-files-mounts-")
        try:
            script = 'set -e; D="$1"; %s\nexec "$2" -c "$3" "$D"' % setup
            return subprocess.run(["unshare", "-m", "--propagation", "private", "bash", "-c", script, "bash", folder,
                                   sys.executable, textwrap.dedent(code)],
                                  env=package_env(), capture_output=True, text=True, timeout=120)
        finally:
            subprocess.run(["rm", "-rf", folder])
    return run


def test_a_link_on_a_nosymfollow_mount_is_refused_as_open_refuses_it(private_mounts):
    done = private_mounts("mount -t tmpfs -o nosymfollow none $D", """
        import os, sys, _fileprobe
        folder = sys.argv[1]
        with open(os.path.join(folder, "real"), "w") as file:
            file.write("old")
        os.symlink("real", os.path.join(folder, "link"))
        def outcome(call):
            try:
                call()
            except OSError as error:
                return type(error).__name__, error.errno, error.filename
        link = os.path.join(folder, "link")
        print(outcome(lambda: open(link, "w")) == outcome(lambda: _fileprobe.replace_data(link, "new")),
              outcome(lambda: open(link, "w"))[1], open(os.path.join(folder, "real")).read(),
              sorted(os.listdir(folder)))
    """)
    assert done.stdout == "True %d old ['link', 'real']\n" % errno.ELOOP, done.stderr


@pytest.mark.parametrize("source", ["$D/source", "$D/other/source"], ids=["same-file-system", "other-file-system"])
def test_a_bind_mounted_file_is_written_in_place(private_mounts, source):
    """A single file mounted over a name cannot be renamed over: it is written where it is."""
    done = private_mounts("""
        mount -t tmpfs none $D; mkdir $D/folder $D/other; mount -t tmpfs none $D/other
        echo 'the old content, longer' > %s; touch $D/folder/golden; mount --bind %s $D/folder/golden
    """ % (source, source), """
        import os, sys, _fileprobe
        folder = sys.argv[1]
        target = os.path.join(folder, "folder", "golden")
        _fileprobe.replace_data(target, "new")
        print(open(target).read(), os.stat(target).st_ino == os.stat(%r.replace("$D", folder)).st_ino,
              sorted(os.listdir(os.path.join(folder, "folder"))))
    """ % source)
    assert done.stdout == "new True ['golden']\n", done.stderr


def test_a_full_disk_while_writing_in_place_leaves_the_old_file(private_mounts):
    """Another user may write the file, not the folder: the file is written in place, and the disk is
    full before the new content is all there."""
    done = private_mounts("mount -t tmpfs -o size=256k,mode=0755 none $D", """
        import os, sys, _fileprobe
        target = os.path.join(sys.argv[1], "golden")
        with open(target, "w") as file:
            file.write("the old content\\n" * 100)
        os.chmod(target, 0o666)
        os.setgroups([])
        os.setgid(%d)
        os.setuid(%d)
        try:
            _fileprobe.replace_data(target, "the new content " * 40000)
        except OSError as error:
            print(error.errno, error.filename == target)
        print(open(target).read() == "the old content\\n" * 100, os.listdir(sys.argv[1]))
    """ % (NOBODY, NOBODY))
    assert done.stdout == "%d True\nTrue ['golden']\n" % errno.ENOSPC, done.stderr


# --- paths the kernel resolves: pipes and open files ------------------------------------------------

def pipe_end(tmp_path):
    read, write = os.pipe()
    yield "/proc/self/fd/%d" % write
    os.close(write)
    with os.fdopen(read, "rb") as file:
        yield file.read()


def deleted_file(tmp_path):
    with open(tmp_path / "removed", "w+b") as file:
        file.write(b"the old content, longer than the new one")
        file.flush()
        os.unlink(tmp_path / "removed")
        yield "/proc/self/fd/%d" % file.fileno()
        file.seek(0)
        yield file.read()


def open_file(tmp_path):
    with open(tmp_path / "kept", "w+b") as file:
        file.write(b"the old content, longer than the new one")
        file.flush()
        inode = os.fstat(file.fileno()).st_ino
        yield "/proc/self/fd/%d" % file.fileno()
        assert os.stat(tmp_path / "kept").st_ino == inode  # the open file is the one written
        yield (tmp_path / "kept").read_bytes()


@pytest.mark.parametrize("place", [pipe_end, deleted_file, open_file])
def test_an_open_files_path_is_written_as_open_writes_it(tmp_path, place):
    steps = place(tmp_path)
    path = next(steps)
    with open(path, "wb") as file:
        file.write(b"by open")
    assert next(steps) == b"by open"
    steps = place(tmp_path)
    fp.replace_data(next(steps), b"new bytes")
    assert next(steps) == b"new bytes"
    assert listing(tmp_path) == ([] if place is not open_file else ["kept"])  # no stray "(deleted)" file


@pytest.mark.parametrize("path, shown", [
    ("/dev/stdout", ""), ("/proc/self/fd/1", ""), ("/proc/self/comm", "/proc/self/comm"),
], ids=["stdout-pipe", "fd-pipe", "kernel-file"])
def test_what_the_kernel_serves_is_written_as_open_writes_it(path, shown):
    """Standard output as a pipe, and a file of the kernel's own that takes writes but no seeks."""
    child = textwrap.dedent("""
        import sys, _fileprobe
        _fileprobe.replace_data(sys.argv[1], "written")
        if sys.argv[2]:
            print(open(sys.argv[2]).read().strip(), end="")
    """)
    done = subprocess.run([sys.executable, "-c", child, path, shown], env=package_env(), capture_output=True,
                          text=True, timeout=120)
    assert (done.stdout, done.stderr) == ("written", "")


# --- a writer killed mid-save ------------------------------------------------------------------------

# Saves the file again and again; save number `kill_at` SIGKILLs its own process after writing
# `chunks` chunks. Each whole save holds "save <n>" many times.
KILLED_WRITER = """
import os, signal, sys, _fileprobe
target, kill_at, chunks = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def body(n):
    def stop_at(chunk):
        if n == kill_at and chunk == chunks:
            os.kill(os.getpid(), signal.SIGKILL)
    def write(file):
        for chunk in range(100):
            stop_at(chunk)
            file.write(("save %d\\n" % n) * 1000)
        stop_at(100)
    return write
for n in range(kill_at + 1):
    _fileprobe.replace(target, "w", body(n))
"""


@pytest.mark.parametrize("kill_at", [0, 3])
def test_a_writer_killed_mid_save_leaves_no_other_name(tmp_path, kill_at):
    target = tmp_path / "golden"
    for chunks in (0, 1, 60, 100):
        done = subprocess.run([sys.executable, "-c", KILLED_WRITER, str(target), str(kill_at), str(chunks)],
                              env=package_env(), capture_output=True, text=True, timeout=120)
        assert done.returncode == -signal.SIGKILL, done.stderr
        assert listing(tmp_path) == (["golden"] if kill_at else [])
        assert kill_at == 0 or target.read_text() == "save %d\n" % (kill_at - 1) * 100000


# --- what open() may not write -------------------------------------------------------------------

def test_a_file_open_may_not_write_is_refused_as_open_refuses_it(unprivileged_folder):
    """A read-only file of the user's own, in a folder the user may write: a rename could replace it,
    open() may not write it (only root bypasses the permission bits, so root's child is another user)."""
    target = os.path.join(unprivileged_folder, "golden")
    with open(target, "w") as file:
        file.write("old")
    os.chmod(target, 0o444)
    as_user = {}
    if os.geteuid() == 0:
        for path in (unprivileged_folder, target):
            os.chown(path, NOBODY, NOBODY)
        as_user = {"user": NOBODY, "group": NOBODY, "extra_groups": []}
    child = textwrap.dedent("""
        import sys, _fileprobe
        try:
            open(sys.argv[1], "w")
        except OSError as error:
            print(type(error).__name__, error.errno)
        try:
            _fileprobe.replace_data(sys.argv[1], "new")
        except OSError as error:
            print(type(error).__name__, error.errno, error.filename == sys.argv[1])
    """)
    done = subprocess.run([sys.executable, "-c", child, target], env=package_env(), capture_output=True, text=True,
                          timeout=120, **as_user)
    assert done.stdout == "PermissionError %d\nPermissionError %d True\n" % (errno.EACCES, errno.EACCES), done.stderr
    with open(target) as file:
        assert file.read() == "old" and os.listdir(unprivileged_folder) == ["golden"]


# --- a full disk where no blocks can be reserved --------------------------------------------------

def test_a_full_disk_that_reserves_no_blocks_leaves_the_old_file(private_mounts):
    """ext2 reserves no blocks (fallocate: EOPNOTSUPP): a file written in place, through a link, on a full
    disk keeps its old content, cut back to its old length, and a shorter one still fits."""
    if subprocess.run(["which", "mkfs.ext2"], capture_output=True).returncode:
        pytest.skip("no mkfs.ext2 here")
    done = private_mounts("""
        I=$(mktemp); truncate -s 1M $I; mkfs.ext2 -q -F $I; mount -o loop $I $D; rm $I
    """, """
        import errno, os, sys, _fileprobe
        folder = sys.argv[1]
        target, link = os.path.join(folder, "golden"), os.path.join(folder, "link")
        old = "the old catalogue\\n" * 10000
        with open(target, "w") as file:
            file.write(old)
        os.symlink("golden", link)
        with open(os.path.join(folder, "filler"), "wb") as filler:
            try:
                while True:
                    filler.write(b"x" * 4096)
                    filler.flush()
            except OSError as error:
                assert error.errno == errno.ENOSPC
        try:
            _fileprobe.replace_data(link, "the new, bigger catalogue\\n" * 20000)
        except OSError as error:
            print(errno.errorcode[error.errno], error.filename == link)
        print(open(target).read() == old, os.stat(target).st_size == len(old))
        _fileprobe.replace_data(link, "short")
        print(open(target).read(), sorted(os.listdir(folder)))
    """)
    if "mount" in done.stderr and "failed" in done.stderr:
        pytest.skip("no loop mount here: " + done.stderr.strip())
    assert done.stdout == "ENOSPC True\nTrue True\nshort ['filler', 'golden', 'link', 'lost+found']\n", done.stderr


# --- an append-only folder ----------------------------------------------------------------------------

@pytest.fixture
def append_only(tmp_path):
    """A folder made append-only (chattr +a: names are made, none removed or renamed), as root."""
    if os.geteuid() != 0:
        pytest.skip("chattr +a needs root")
    folder = tmp_path / "append-only"
    folder.mkdir()
    (folder / "golden").write_text("old")
    if subprocess.run(["chattr", "+a", str(folder)], capture_output=True).returncode:
        pytest.skip("the file system here has no append-only folders")
    yield folder
    subprocess.run(["chattr", "-a", str(folder)], check=True)


def test_an_append_only_folder_is_written_in_place_and_keeps_no_hidden_name(append_only):
    inode = os.stat(append_only / "golden").st_ino
    for data in ("the new content", "short"):
        fp.replace_data(str(append_only / "golden"), data)
        assert (append_only / "golden").read_text() == data
    fp.replace_bytes(str(append_only / "new"), b"made", later=True)
    assert (append_only / "new").read_bytes() == b"made"
    assert os.stat(append_only / "golden").st_ino == inode and listing(append_only) == ["golden", "new"]


# --- hidden names left by writers that are gone -------------------------------------------------------

def dead_pid():
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


LOCKER = """
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY)
fcntl.flock(fd, fcntl.LOCK_EX)
print("locked", flush=True)
time.sleep(60)
"""


def test_hidden_names_whose_writer_is_gone_are_removed_and_no_other(tmp_path):
    dead = dead_pid()
    zombie = subprocess.Popen(["true"])
    while not open("/proc/%d/stat" % zombie.pid).read().rsplit(")", 1)[1].startswith(" Z"):
        pass
    gone = [".golden.%d.0.skelda.tmp" % dead, ".%s.%d.7.skelda.tmp" % ("x.y" * 30, dead),
            ".golden.%d.1.skelda.tmp" % zombie.pid]
    kept = ["golden", ".golden.%d.0.skelda.tmp" % os.getpid(), ".golden.%d.0.tmp" % dead, "golden.%d.0.skelda.tmp" % dead,
            ".golden.x%d.0.skelda.tmp" % dead, "..%d.0.skelda.tmp" % dead, ".golden.%d.3.skelda.tmp" % (dead + 10 ** 9)]
    for name in gone + kept:
        (tmp_path / name).write_text("content")
    os.mkdir(tmp_path / (".folder.%d.0.skelda.tmp" % dead))
    os.symlink("golden", tmp_path / (".link.%d.0.skelda.tmp" % dead))
    locked = ".locked.%d.0.skelda.tmp" % dead  # a dead pid, but a writer holds the lock (another pid namespace)
    (tmp_path / locked).write_text("content")
    locker = subprocess.Popen([sys.executable, "-c", LOCKER, str(tmp_path / locked)], stdout=subprocess.PIPE, text=True)
    try:
        assert locker.stdout.readline() == "locked\n"
        fp.remove_abandoned(str(tmp_path))
    finally:
        locker.kill()
        locker.wait()
        zombie.wait()
    assert listing(tmp_path) == sorted(kept + [locked, ".folder.%d.0.skelda.tmp" % dead, ".link.%d.0.skelda.tmp" % dead])
    assert [fp.is_hidden_name(name) for name in gone] == [True] * 3
    assert not any(fp.is_hidden_name(name) for name in kept[:1] + kept[2:-1])


# The file system makes no anonymous files (NFS, SMB, vfat): open(O_TMPFILE) fails as it fails there.
NO_TMPFILE_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
int openat(int folder, const char *path, int flags, ...) {
  static int (*real)(int, const char *, int, ...);
  if (!real) real = (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, "openat");
  va_list rest;
  va_start(rest, flags);
  int mode = (flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE ? va_arg(rest, int) : 0;
  va_end(rest);
  if ((flags & __O_TMPFILE) == __O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return real(folder, path, flags, mode);
}
int openat64(int folder, const char *path, int flags, ...) __attribute__((alias("openat")));
"""


@pytest.fixture(scope="module")
def no_tmpfile_env(tmp_path_factory):
    folder = tmp_path_factory.mktemp("shim")
    (folder / "shim.c").write_text(NO_TMPFILE_SHIM)
    built = subprocess.run(["cc", "-shared", "-fPIC", "-o", str(folder / "shim.so"), str(folder / "shim.c"), "-ldl"],
                           capture_output=True, text=True)
    if built.returncode:
        pytest.skip("no C compiler for the shim: " + built.stderr)
    env = package_env()
    # after what is preloaded already (a sanitizer's runtime must come first)
    env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD", ""), str(folder / "shim.so")]))
    return env


PAUSED_WRITER = """
import sys, _fileprobe
def body(file):
    file.write("half")
    print("writing", flush=True)
    sys.stdin.readline()
    file.write(" and the rest")
_fileprobe.replace(sys.argv[1], "w", body)
"""


def test_without_anonymous_files_a_killed_writer_s_name_goes_with_the_next_sweep(tmp_path, no_tmpfile_env):
    """The hidden name is made before the body runs: kept while its writer lives, removed once it is gone."""
    target = tmp_path / "golden"
    target.write_text("old")
    writer = subprocess.Popen([sys.executable, "-c", PAUSED_WRITER, str(target)], env=no_tmpfile_env,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert writer.stdout.readline() == "writing\n"
    hidden = [name for name in listing(tmp_path) if name != "golden"]
    assert len(hidden) == 1 and fp.is_hidden_name(hidden[0])
    fp.remove_abandoned(str(tmp_path))
    assert listing(tmp_path) == sorted(["golden"] + hidden)  # its writer is alive
    writer.kill()
    writer.wait()
    fp.remove_abandoned(str(tmp_path))
    assert listing(tmp_path) == ["golden"] and target.read_text() == "old"
    done = subprocess.run([sys.executable, "-c", "import sys, _fileprobe; _fileprobe.replace_data(sys.argv[1], 'new')",
                           str(target)], env=no_tmpfile_env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert listing(tmp_path) == ["golden"] and target.read_text() == "new"
