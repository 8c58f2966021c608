"""The stand-in common sections and steps: a result ends what it is called on."""
import pytest

from trovan.results import Errored, Failed, Passed, Passx
from trovan.trialkit import CommonCleanup, CommonSetup, SectionEnded, Steps
from trovan.trialkit.common import run_section


def test_a_section_result_records_and_ends_the_section():
    reached = []

    def body(section):
        section.errored("down", goto=["common_cleanup"])
        reached.append(True)

    section = CommonSetup(parent="script")
    assert run_section(section, body) is Errored and reached == []
    assert section.calls == [("errored", {"reason": "down", "from_exception": None, "goto": ["common_cleanup"]})]
    assert CommonCleanup().uid == "common_cleanup" and section.parent == "script"


@pytest.mark.parametrize("method, outcome, ends_section", [("passed", Passed, False), ("passx", Passx, False),
                                                           ("failed", Failed, True)])
def test_a_step_result_ends_its_block_and_a_failure_the_section(method, outcome, ends_section):
    steps, after = Steps(), []

    def run():
        with steps.start("first") as step:
            getattr(step, method)("why")
            after.append("in block")
        after.append("after block")

    if ends_section:
        with pytest.raises(SectionEnded):
            run()
    else:
        run()
    assert after == ([] if ends_section else ["after block"])
    assert steps.details[0].uid == "first" and steps.details[0].result is outcome
