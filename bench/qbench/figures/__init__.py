"""One runner per figure. Each module has NAME (its key in the results and
in --only), run(cfg, work, results) and rows(results, table). FIGURES is the
order of a run and of the table."""

from . import capture, drain, echo, idle, memory, paired, resize, scale

FIGURES = {f.NAME: f for f in (capture, paired, echo, resize, drain, idle, memory, scale)}
# What a run without --only measures; the paired capture only when asked for.
DEFAULT = ("capture", "echo", "resize", "drain", "idle", "memory", "scale")
