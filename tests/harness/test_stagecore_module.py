"""The harness module's top level: its bindings, constants, routines with their signatures, and an import
that fails when the profile module cannot be imported."""
import inspect
import logging
import os
import subprocess
import sys
import textwrap

import pytest

import skelda.harness._stagecore as stagecore
import skelda.utils.profile as profile
from trovan.trialkit import CommonCleanup, CommonSetup

ROUTINES = [
    ("connect", "(self, testbed, steps, parallel=True)", "Connect to all the devices defined in mapping file"),
    ("disconnect", "(self, testbed, steps)", "Disconnect to all the devices defined in mapping file"),
    ("_configure_find_protocol", "(self, protocol, testbed, summary)", None),
    ("_get_config_sequence", "(device_config_items)", "Get list of sequence numbers from the config sequence"),
    ("configure", "(self, testbed, steps)", "Configure the devices"),
    ("pcall_configure", "(device_dict)", "Use asynchronous execution when applying configurations to devices."),
    ("_configure_on_device", "(**kwargs)", "Helper function for pcall to configure devices"),
    ("verify_configuration", "(device, args)", None),
    ("set_filetransfer_argument", "(self, testbed, address, protocol)",
     "Add filetransfer argument to the device object to be used in copying\n    to/from device during the run"),
    ("delete_plugin", "(self, testbed, testscript, steps)",
     "Delete all the plugins associated with the device during the run"),
]


def test_routines_in_order_with_signatures_and_help():
    names = [n for n in vars(stagecore) if n in dict((r[0], r) for r in ROUTINES)]
    assert names == [r[0] for r in ROUTINES]
    for name, signature, doc in ROUTINES:
        routine = getattr(stagecore, name)
        assert str(inspect.signature(routine)) == signature, name
        assert routine.__doc__ == doc, name
        assert routine.__module__ == "skelda.harness._stagecore"


def test_constants_logger_and_imported_names():
    assert stagecore.EXCLUDED_DEVICE_TYPES == ["tgn", "flowgen"]
    assert stagecore.VALID_FILE_TRANSFER_PROTOCOL == ["tftp"]
    assert stagecore.log is logging.getLogger("skelda.harness._stagecore")
    assert stagecore.CommonSetup is CommonSetup and stagecore.CommonCleanup is CommonCleanup
    for name in ("Profile", "unpickle", "summarize_comparison", "pickle_traffic", "unpickle_traffic",
                 "unpickle_stream_data"):
        assert getattr(stagecore, name) is getattr(profile, name)
    assert not hasattr(stagecore, "pickle")
    for name in ("os", "time", "json", "logging", "pathlib", "format_exc", "ThreadPoolExecutor", "importlib", "banner",
                 "Lookup", "Siftr", "FileUtils", "zip_longest", "sdk", "Diff", "Config", "Summary", "Timeout",
                 "connect_device", "SkeldaTgnError", "Dialog", "Statement"):
        assert hasattr(stagecore, name), name


@pytest.mark.parametrize("call, text", [
    (lambda: stagecore._configure_on_device(1), "_configure_on_device() takes 0 positional arguments but 1 was given"),
    (lambda: stagecore.configure(1, 2), "configure() missing 1 required positional argument: 'steps'"),
])
def test_wrong_calls_are_refused(call, text):
    with pytest.raises(TypeError, match=r"^%s$" % text.replace("(", r"\(").replace(")", r"\)")):
        call()


def run_isolated(setup):
    code = textwrap.dedent(setup) + "\nimport skelda.harness._stagecore as s\nprint(s.pcall.__module__)\n"
    # the environment is kept (a sanitizer run preloads its runtime through it)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=":".join(sys.path)))


def test_a_failing_profile_import_fails_the_module():
    failing = run_isolated("""
        import sys
        sys.modules["skelda.utils.profile"] = None
    """)
    assert failing.returncode != 0
    assert failing.stderr.splitlines()[-1] == "ModuleNotFoundError: import of skelda.utils.profile halted; None in sys.modules"
