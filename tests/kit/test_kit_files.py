"""Replacing a file a user keeps (kit/files.hpp), through the test-only module _fileprobe: the new
content takes the path's place whole or not at all, and callers see what `open(path, mode)` gives."""
import errno
import os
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
    assert {p: os.readlink(p) for p in links} == links
    assert stat.S_IMODE(os.stat(named).st_mode) == (0o640 if layout != "dangling" else 0o666 & ~current_umask())
    assert listing(tmp_path) == sorted(["real", "other", "direct"] + (["fresh"] if layout == "dangling" else []))


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


@pytest.mark.parametrize("mode", [0o600, 0o444, 0o751, 0o640])
def test_a_replaced_file_keeps_its_permission_bits(tmp_path, mode):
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
