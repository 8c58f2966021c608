"""Simulated traffic generators, a test script carrying the traffic options, and the two step
policies the traffic routines are run under."""
import contextlib
import logging

import pytest

from skelda.libs.sdk.tgn import Tgn  # noqa: F401
from trovan import results
from trovan.topology.testbed import Testbed
from trovan.trialkit import CommonCleanup, CommonSetup, SectionEnded, Steps
from trovan.trialkit.common import Step

LOGGER = "skelda.harness._stagecore"


class AbsorbingSteps(Steps):
    """Steps whose context absorbs whatever leaves a step body (the step records it), so the
    routine always goes on after a step."""

    @contextlib.contextmanager
    def start(self, title, continue_=False):
        step = Step(title)
        self.details.append(step)
        try:
            yield step
        except Exception as error:  # noqa: BLE001 - this policy absorbs everything
            step.escaped = error


POLICIES = {"framework": Steps, "absorbing": AbsorbingSteps}


class Script(object):
    """The test script: the datafiles and every traffic option of the newer routines."""

    def __init__(self, mapped=(), configs=None, **options):
        self.url = "https://docs.example"
        self.mapping_data = {"devices": {name: {} for name in mapped}}
        self.config_data = {"devices": {name: {"1": {"config": name + ".cfg"}} for name in (configs or mapped)}}
        for name in SWITCHES:
            setattr(self, name, False)
        self.__dict__.update(WAITS)
        self.__dict__.update(options)


SWITCHES = ["tgn_disable_load_configuration", "tgn_disable_assign_ports", "tgn_disable_start_protocols",
            "tgn_disable_regenerate_traffic", "tgn_disable_apply_traffic", "tgn_disable_send_arp",
            "tgn_disable_send_ns", "tgn_disable_start_traffic", "tgn_disable_clear_statistics",
            "tgn_disable_check_traffic_loss"]

WAITS = dict(tgn_load_configuration_time=11, tgn_assign_ports_time=12, tgn_protocols_convergence_time=13,
             tgn_regenerate_traffic_time=14, tgn_apply_traffic_time=15, tgn_arp_wait_time=16, tgn_ns_wait_time=17,
             tgn_steady_state_convergence_time=18, tgn_clear_stats_time=19, tgn_view_create_interval=20,
             tgn_view_create_iteration=21, tgn_disable_tracking_filter=False, tgn_disable_port_pair_filter=True,
             tgn_traffic_streams_data=None, tgn_traffic_outage_tolerance=22, tgn_traffic_loss_tolerance=23,
             tgn_traffic_rate_tolerance=24, tgn_stabilization_iteration=25, tgn_stabilization_interval=26,
             tgn_check_traffic_streams=["stream-1"], tgn_disable_profile_clear_stats=False, tgn_golden_profile=None,
             tgn_profile_traffic_loss_tolerance=1, tgn_profile_rate_loss_tolerance=2, tgn_stop_protocols_time=31,
             tgn_stop_traffic_time=32, tgn_remove_configuration=False, tgn_remove_configuration_time=33)


def bed_of(*devices):
    bed = Testbed("bed")
    for device in devices:
        bed.add_device(device)
    return bed


def run(routine, script, bed, steps, cleanup=False):
    """Runs the routine as a section body; the section and its steps' (title, outcome, reason) come back."""
    section = (CommonCleanup if cleanup else CommonSetup)(parent=script)
    try:
        assert routine(section, bed, steps) is None
    except SectionEnded:
        pass
    return section


def outcomes(steps):
    """(title, result name, reason) of every step, in order; "-" for a step that reported nothing."""
    found = []
    for step in steps.details:
        if step.calls:
            method, kwargs = step.calls[-1]
            found.append((step.uid, method, kwargs["reason"]))
        else:
            found.append((step.uid, "-", repr(getattr(step, "escaped", None))))
    return found


def section_call(section):
    """(method, reason) of the section's last result call, or None."""
    if not section.calls:
        return None
    method, kwargs = section.calls[-1]
    return method, kwargs["reason"]


@pytest.fixture(params=sorted(POLICIES))
def steps(request):
    return POLICIES[request.param]()


@pytest.fixture
def messages(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    def take(level=None):
        return [r.getMessage() for r in caplog.records
                if r.name == LOGGER and (level is None or r.levelname == level)]

    return take


__all__ = ["AbsorbingSteps", "Script", "Steps", "Tgn", "messages", "outcomes", "results", "run", "section_call", "steps", "bed_of"]
