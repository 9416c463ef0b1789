"""What /proc tells about processes and the machine."""

import os


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def stat_fields(pid):
    """Fields of /proc/PID/stat after the command name (field 3 on)."""
    text = read_text(f"/proc/{pid}/stat")
    if text is None:
        return None
    return text[text.rindex(")") + 2 :].split()


def start_time(pid):
    """When the process started (clock ticks since boot): with its pid, what
    tells it apart from a later process that got the same pid."""
    fields = stat_fields(pid)
    return fields[19] if fields else None


def is_alive(pid, started=None):
    """Whether the process runs; given its start time, only if it is still
    that process (a thousand sessions cycle through pids quickly)."""
    fields = stat_fields(pid)
    if fields is None or fields[0] in ("Z", "X"):
        return False
    return started is None or fields[19] == started


def children_of(parents):
    """pid -> list of (child pid, comm) for the given parent pids, one scan of /proc."""
    wanted = set(parents)
    found = {p: [] for p in wanted}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        fields = stat_fields(name)
        if fields is None:
            continue
        ppid = int(fields[1])
        if ppid in wanted:
            comm = (read_text(f"/proc/{name}/comm") or "").strip()
            found[ppid].append((int(name), comm))
    return found


def counters(pid):
    """CPU time (ns, from schedstat; stat ticks as a fallback) and context switches."""
    fields = stat_fields(pid)
    status = read_text(f"/proc/{pid}/status")
    if fields is None or status is None:
        return None
    ticks = int(fields[11]) + int(fields[12])
    sched = read_text(f"/proc/{pid}/schedstat")
    cpu_ns = int(sched.split()[0]) if sched else ticks * 1e9 / os.sysconf("SC_CLK_TCK")
    switches = {}
    for line in status.splitlines():
        if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
            switches[line.split(":")[0]] = int(line.split()[1])
    return {
        "cpu_ns": cpu_ns,
        "ticks": ticks,
        "switches": sum(switches.values()),
        "voluntary_switches": switches.get("voluntary_ctxt_switches", 0),
    }


def io_counts(pid):
    """The read and write system calls a process has made so far."""
    text = read_text(f"/proc/{pid}/io")
    if text is None:
        return None
    fields = dict(line.split(": ") for line in text.splitlines() if ": " in line)
    return {"reads": int(fields["syscr"]), "writes": int(fields["syscw"])}


def memory_kib(pid):
    text = read_text(f"/proc/{pid}/smaps_rollup")
    if text is None:
        return None
    values = {}
    for line in text.splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[0] in ("Rss:", "Pss:", "Pss_Anon:", "Pss_File:", "Anonymous:"):
            values[parts[0][:-1]] = int(parts[1])
    return values


def cpu_ns(pid):
    """CPU time of a process so far (a zombie's too), in nanoseconds."""
    text = read_text(f"/proc/{pid}/schedstat")
    return int(text.split()[0]) if text else None


KTHREADD = 2


def kernel_threads_cpu():
    """(pid, start time) -> CPU time so far (ns) of every kernel thread: among
    them the workers that move a terminal's output into its line discipline."""
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        fields = stat_fields(name)
        if fields and (int(name) == KTHREADD or int(fields[1]) == KTHREADD):
            used = cpu_ns(name)
            if used is not None:
                found[(name, fields[19])] = used
    return found


def kernel_threads_cpu_since(before):
    """CPU time the kernel threads used since `before` (kernel_threads_cpu()),
    in ns; a thread that ended in between takes its share with it."""
    return sum(used - before.get(thread, 0) for thread, used in kernel_threads_cpu().items())


def load_average():
    text = read_text("/proc/loadavg")
    return float(text.split()[0]) if text else -1.0


def process_count():
    return sum(1 for name in os.listdir("/proc") if name.isdigit())


# The root of the CPU accounting hierarchy counts every task on the host,
# kernel threads included, in nanoseconds; /proc/stat has only clock ticks.
HOST_CPU_ACCOUNT = ("/sys/fs/cgroup/cpuacct/cpuacct.usage", "/sys/fs/cgroup/cpu.stat")


def host_cpu_ns():
    """CPU time the whole host has spent so far, every CPU and every task
    (the terminal's kernel workers too), in nanoseconds."""
    text = read_text(HOST_CPU_ACCOUNT[0])
    if text:
        return int(text)
    text = read_text(HOST_CPU_ACCOUNT[1])
    for line in (text or "").splitlines():
        if line.startswith("usage_usec "):
            return int(line.split()[1]) * 1000
    fields = read_text("/proc/stat").split("\n", 1)[0].split()[1:]
    busy = sum(int(v) for i, v in enumerate(fields[:8]) if i not in (3, 4))  # not idle, iowait
    return busy * 1e9 / os.sysconf("SC_CLK_TCK")
