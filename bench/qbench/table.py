"""The results table: one row per figure, its target and whether it was met,
printed as Markdown so that a run can be pasted into the results as it is."""

from . import targets

HEAD = ("benchmark", "figure", "median (min–max)", "target", "met")


def show(triple, fmt="{:.2f}"):
    """A median (min–max) triple, or the one value when they are equal."""
    median, low, high = triple
    if low == high:
        return fmt.format(median)
    return f"{fmt.format(median)} ({fmt.format(low)}–{fmt.format(high)})"


def verdict(ok):
    return "yes" if ok else "**no**"


class Table:
    def __init__(self):
        self.rows = []

    def add(self, benchmark, figure, value, note=""):
        """A figure without a target; `note` goes where a target would."""
        self.rows.append((benchmark, figure, value, note, ""))

    def judge(self, benchmark, figure, value, target, judged, bound=None):
        """A figure with its target from the targets table: `judged` is the
        number compared with it, `value` what the table shows."""
        goal = targets.goal(target, bound)
        ok = verdict(targets.met(target, judged, bound))
        self.rows.append((benchmark, figure, value, goal, ok))

    def markdown(self):
        lines = ["| " + " | ".join(HEAD) + " |", "|" + "|".join("---" for _ in HEAD) + "|"]
        lines += ["| " + " | ".join(str(x) for x in row) + " |" for row in self.rows]
        return "\n".join(lines)
