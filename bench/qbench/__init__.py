"""The benchmarks of qorvel, run by bench/run.

config      sizes of a full and a quick run, the binaries, the protocol's numbers
build       the Release build of this tree, and of another revision to compare with
procfs      what /proc tells about processes and the machine
sessions    qorvel sessions started and ended as a front-end would, checked for leftovers
measure     timed runs, host CPU, statistics over rounds, test data
checks      progress lines and the correctness failures that decide the exit status
targets     every figure's target: its goal and how the figure is compared with it
table       the results table
figures/    one runner per figure: what it measures and the rows it adds
main        the command line
"""
