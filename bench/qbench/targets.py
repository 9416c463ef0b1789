"""Every target of the benchmarks in one table: the figure it judges, its
goal, and how the figure is compared with it. A figure's runner passes the
value named under "judged on"; the table shows the goal and whether it was
met. A missed target shows as **no** and never fails the run."""

import operator
from collections import namedtuple

Target = namedtuple("Target", "name compare bound shown judged_on")

COMPARISONS = {"≥": operator.ge, "≤": operator.le, ">": operator.gt, "<": operator.lt}

# fmt: off
TARGETS = {t.name: t for t in (
    #      name                      compare bound  shown (None: compare bound)  judged on
    Target("capture/vs_limit",        "≥",  0.95,  None,                         "median of the rounds' qorvel / limit"),
    Target("capture/follow_vs_limit", "≥",  0.9,   None,                         "median of the rounds' following / limit"),
    Target("capture/vs_script",       ">",  1,     None,                         "median of the rounds' qorvel / script"),
    Target("paired/vs_bare",          "≥",  0.95,  None,                         "median of the pairs' bare reader time / application time"),
    Target("echo/median_ms",          "≤",  12,    None,                         "median round trip of the samples, ms"),
    Target("echo/p95_ms",             "≤",  22,    None,                         "p95 (nearest rank) of the samples, ms"),
    Target("drain/vs_ceiling",        "≥",  0.97,  None,                         "median of the sessions' rate / 50 000 bytes/s"),
    Target("idle/capture_wakeups",    "<",  0.05,  "0 wake-ups",                 "the capture's wake-ups per second and session (< 0.05), either mode"),
    Target("idle/relay_pending",      "<",  1,     "no 20 ms re-reads (< 1/s)",  "the relay's wake-ups per second and session, fetch pending"),
    Target("memory/pss_kib",          "≤",  512,   None,                         "median of the rounds' PSS of main, capture, relay, feeder, KiB"),
    Target("memory/anon_kib",         "≤",  256,   None,                         "median of the rounds' Pss_Anon of the same, KiB"),
    Target("scale/sessions",          "≥",  None,  "{bound} sessions",           "sessions that fit, as worked out from the machine's limits, against those asked for"),
    Target("scale/errors_and_loss",   "≤",  0,     "0 / 0",                      "errors plus bytes lost over all rounds"),
    Target("scale/p95_ratio",         "≤",  1.1,   None,                         "median of the rounds' p95 many / p95 one"),
    # bench/attach_run
    Target("attach/vs_bare",          "≤",  1.5,   None,                         "median of the rounds' through qorvel-attach / bare pane"),
    Target("attach/time_s",           "≤",  1,     None,                         "median of the rounds' attach times, s"),
)}
# fmt: on


def goal(name, bound=None):
    """The goal as the table shows it; `bound` for a target whose bound is
    the run's own (the sessions asked for)."""
    t = TARGETS[name]
    bound = t.bound if bound is None else bound
    return t.shown.format(bound=bound) if t.shown else f"{t.compare} {bound:g}"


def met(name, value, bound=None):
    t = TARGETS[name]
    return COMPARISONS[t.compare](value, t.bound if bound is None else bound)


def markdown():
    """The targets as a Markdown table, for the manual (bench/run --targets)."""
    lines = ["| target | goal | judged on |", "|---|---|---|"]
    for t in TARGETS.values():
        shown = goal(t.name, "all" if t.bound is None else None)
        lines.append(f"| {t.name} | {shown} | {t.judged_on} |")
    return "\n".join(lines)
