"""The stand-in shell-command runner and terminal colours."""
import pytest

from trovan.cli.utils import cmd
from trovan.log.colour import FgColour, Palette, Style


def test_shell_command_runner():
    assert cmd("printf 'a b'; printf ' err' >&2") == "a b err"
    assert cmd(["printf 'a b'; printf ' err' >&2"], incl_stderr=False) == "a b"
    with pytest.raises(Exception) as failure:
        cmd("echo out; echo 'Permission denied' >&2; exit 3", incl_stderr=False)
    assert "Permission denied" in str(failure.value) and failure.value.returncode == 3


def test_palette_paints_cells():
    assert Palette.paint("SUCCESS", FgColour.GREEN) == "\033[32mSUCCESS\033[0m"
    assert Palette.paint("FAILURE", FgColour.RED, Style.BOLD) == "\033[1;31mFAILURE\033[0m"
