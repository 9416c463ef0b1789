"""The benchmarks of qorvel, run by bench/run.

config      sizes of a full and a quick run, the binaries, the protocol's numbers
targets     every figure's target: its goal and how the figure is compared with it
figures/    one runner per figure: what it measures and the rows it adds
build       the Release build of this tree, and of another revision to compare with
sessions    qorvel sessions started and ended as a front-end would, checked for leftovers
frontend    one run of bench_frontend and its report
measure     timed runs, statistics over rounds, test data
procfs      what /proc tells about processes and the machine
limits      the run's own signal dispositions and resource limits
stopwatch   the application of the paired capture (run as a script, not imported)
table       the results table
checks      progress lines and the correctness failures that decide the exit status
main        the command line
"""
