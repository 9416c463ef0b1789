"""What the run's own process starts with: the usual signal dispositions for
the sessions it starts, and its soft resource limits raised to the hard ones."""

import resource
import signal

SOFT_LIMITS_AT_START = {}


def default_dispositions():
    """A shell that starts us in the background leaves SIGINT ignored, and
    children would inherit that; the sessions must see the usual signals."""
    for sig in (signal.SIGHUP, signal.SIGTERM):
        if signal.getsignal(sig) == signal.SIG_IGN:
            signal.signal(sig, signal.SIG_DFL)
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)


def raise_soft_limit(which):
    """Raises a soft resource limit to its hard limit; returns (the soft limit
    the run started with, the soft limit now)."""
    soft, hard = resource.getrlimit(which)
    SOFT_LIMITS_AT_START.setdefault(which, soft)
    if soft < hard:
        resource.setrlimit(which, (hard, hard))
    return SOFT_LIMITS_AT_START[which], resource.getrlimit(which)[0]


def raise_descriptor_limit():
    return raise_soft_limit(resource.RLIMIT_NOFILE)[1]
