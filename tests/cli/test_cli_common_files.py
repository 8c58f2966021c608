"""The learnt files of the command line are replaced whole (write_whole_file of the commands' shared
header, through the test-only _cliprobe): a write that fails leaves the file learnt before."""
import os

import pytest

import _cliprobe as kp


@pytest.mark.parametrize("text, error", [
    ("{\n  \"name\": \"r\u00e9sum\u00e9 \udcff\"\n}", UnicodeEncodeError),  # a lone surrogate kept from outside text
    (b"not text", TypeError),
])
def test_a_write_that_fails_leaves_the_file_learnt_before(tmp_path, text, error):
    learnt = tmp_path / "interface_zelk_R1_ops.txt"
    learnt.write_text('{\n  "learnt": "before"\n}')
    with pytest.raises(error):
        kp.write_whole_file(str(learnt), text)
    assert learnt.read_text() == '{\n  "learnt": "before"\n}' and os.listdir(tmp_path) == [learnt.name]


def test_a_learnt_file_behind_a_link_is_replaced_where_it_lies(tmp_path):
    (tmp_path / "kept").mkdir()
    (tmp_path / "kept" / "ops.txt").write_text("before")
    os.symlink("kept/ops.txt", tmp_path / "ops.txt")
    kp.write_whole_file(str(tmp_path / "ops.txt"), "after")
    assert os.readlink(tmp_path / "ops.txt") == "kept/ops.txt" and (tmp_path / "kept" / "ops.txt").read_text() == "after"
