# Shared by the scenarios. Sourced with the client and the session program as
# $1 and $2. Gives each scenario a private directory and a private tmux server
# (its own socket name), bounded waits, and a clean-up that ends every process
# and removes every file the scenario made, also when it fails.

ATTACH=$1
QORVEL=$2
if [ ! -x "$ATTACH" ] || [ ! -x "$QORVEL" ]; then
    echo "usage: $0 path/to/qorvel-attach path/to/qorvel" >&2
    exit 2
fi
DIR=$(mktemp -d "${TMPDIR:-/tmp}/qorvel-attach-test.XXXXXX") || exit 1
DIR=$(cd "$DIR" && pwd -P)
SOCKET="qorvel-attach-$$-${DIR##*.}"
PANE=scenario
cd "$DIR" || exit 1
# Sessions named without a directory lie in the per-user session directory:
# one of the scenario's own (the tmux server started below inherits it).
export XDG_RUNTIME_DIR="$DIR/run"
mkdir -m 0700 "$XDG_RUNTIME_DIR" || exit 1
SESSIONS=$XDG_RUNTIME_DIR/qorvel

fail() {
    echo "FAIL: $*" >&2
    if [ -n "$TMUX_STARTED" ]; then
        echo "--- screen ---" >&2
        screen >&2
        echo "--------------" >&2
    fi
    exit 1
}

note() {
    echo "ok: $*"
}

# Seconds since the epoch with a fraction, for tolerant timing checks.
now() {
    date +%s.%N
}

# Succeeds when the number $1 lies in [$2, $3].
within() {
    awk -v x="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(x >= lo && x <= hi) }'
}

elapsed_since() {
    awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'
}

# Polls the shell condition "$2 ..." every 50 ms for at most $1 seconds.
await() {
    limit=$1
    shift
    end=$(awk -v s="$(now)" -v l="$limit" 'BEGIN { printf "%.3f", s + l }')
    until "$@"; do
        awk -v t="$(now)" -v e="$end" 'BEGIN { exit !(t > e) }' && return 1
        sleep 0.05
    done
    return 0
}

# --- the terminal a person would use -------------------------------------

tm() {
    tmux -L "$SOCKET" -f /dev/null "$@"
}

start_terminal() {
    command -v tmux >/dev/null 2>&1 || { echo "tmux is not installed: skipped"; exit 77; }
    TMUX_STARTED=1
    # A plain sh with a prompt of its own, 100x30, in the scenario directory.
    tm new-session -d -s "$PANE" -x 100 -y 30 -c "$DIR" "env PS1='pane\$ ' TERM=xterm sh" \
        || fail "cannot start tmux"
    await 10 screen_has '^pane\$' || fail "no shell prompt in the terminal"
}

screen() {
    tm capture-pane -p -J -t "$PANE" -S - -E -
}

screen_has() {
    screen | grep -Eq -- "$1"
}

# How many screen lines match $1.
screen_count() {
    screen | grep -Ec -- "$1"
}

screen_count_is() {
    [ "$(screen_count "$1")" -eq "$2" ]
}

# Waits until $2 screen lines match $1 (a line seen before counts as well).
await_screen_count() {
    await "${3:-10}" screen_count_is "$1" "$2" ||
        fail "the screen never showed /$1/ $2 times"
}

# Types $1 into the terminal and presses Enter.
type_line() {
    tm send-keys -t "$PANE" -l -- "$1" && tm send-keys -t "$PANE" Enter
}

press() {
    tm send-keys -t "$PANE" "$@"
}

await_screen() {
    await "${2:-10}" screen_has "$1" || fail "the screen never showed /$1/"
}

# --- sessions --------------------------------------------------------------

# The file name prefix of session $1, as the client finds it.
session_path() {
    case $1 in
    */*) echo "$1" ;;
    *) echo "$SESSIONS/$1" ;;
    esac
}

session_running() {
    pid_file="$(session_path "$1")_pid"
    [ -e "$pid_file" ] && kill -0 "$(cat "$pid_file" 2>/dev/null)" 2>/dev/null
}

# Succeeds when the terminal of session $1 is "$2" (rows columns, as stty
# size says), read through the application's standard input.
session_size_is() {
    app=$(cat "$(session_path "$1")_pid" 2>/dev/null) || return 1
    [ "$(stty -F "/proc/$app/fd/0" size 2>/dev/null)" = "$2" ]
}

# Waits until session $1 has written its pid.
await_session_start() {
    await "${2:-8}" test -s "$(session_path "$1")_pid" || fail "session $1 did not start"
}

# The pids of session $1: application, main process, workers.
session_pids() {
    app=$(cat "$(session_path "$1")_pid" 2>/dev/null) || return 0
    main=$(ps -o ppid= -p "$app" 2>/dev/null | tr -d ' ')
    echo "$app"
    if [ -n "$main" ] && [ "$(ps -o comm= -p "$main")" = qorvel ]; then
        echo "$main"
        ps -o pid= --ppid "$main" | tr -d ' '
    fi
}

# Processes whose working directory lies in $1 (this script excepted).
processes_in() {
    for proc in /proc/[0-9]*; do
        case $(readlink "$proc/cwd" 2>/dev/null) in
        "$1" | "$1"/*) [ "${proc#/proc/}" != $$ ] && echo "${proc#/proc/}" ;;
        esac
    done
}

# Succeeds when none of the pids given is alive.
pids_gone() {
    for pid in "$@"; do
        kill -0 "$pid" 2>/dev/null && return 1
    done
    return 0
}

session_files_gone() {
    prefix=$(session_path "$1")
    for f in "${prefix}_pid" "${prefix}_buf" "${prefix}_out" "${prefix}_in" "${prefix}_ctl"; do
        [ -e "$f" ] && return 1
    done
    return 0
}

# Notes the processes of running session $1 for await_session_gone.
remember_session() {
    REMEMBERED=$(session_pids "$1" | tr '\n' ' ')
    [ -n "$REMEMBERED" ] || fail "session $1 is not running"
}

nothing_of_session_left() {
    session_files_gone "$1" && pids_gone $REMEMBERED
}

# Waits (the session's grace pause is five seconds; a sanitizer build on a
# busy machine takes longer to start and end) until neither the files nor a
# remembered process of session $1 is left.
await_session_gone() {
    await 20 nothing_of_session_left "$1" || fail "session $1 left something behind:" \
        "$(ls "$DIR" "$SESSIONS" | tr '\n' ' ')/ live: $(still_running $REMEMBERED)"
}

# The pids and names of those of the given processes that still run.
still_running() {
    [ $# -gt 0 ] && ps -o pid=,comm= -p "$(echo "$@" | tr ' ' ',')" | tr '\n' ' '
}

cleanup() {
    status=$?
    for pid_file in "$DIR"/*_pid "$SESSIONS"/*_pid; do
        [ -f "$pid_file" ] && kill -KILL $(session_pids "${pid_file%_pid}") 2>/dev/null
    done
    kill -KILL $REMEMBERED 2>/dev/null
    [ -n "$TMUX_STARTED" ] && tm kill-server 2>/dev/null
    left=$(processes_in "$DIR")
    [ -n "$left" ] && kill -KILL $left 2>/dev/null
    cd / && rm -rf "$DIR"
    exit $status
}
trap cleanup 0
trap 'exit 1' 1 2 15

# Runs "$2 ..." with $1 as the tmux pane that the screen and key helpers use.
with_pane() {
    saved_pane=$PANE
    PANE=$1
    shift
    "$@"
    status_in_pane=$?
    PANE=$saved_pane
    return $status_in_pane
}

# Opens another window $1 in the scenario's terminal, $2 columns by $3 rows,
# with the same plain shell.
open_window() {
    tm new-window -d -t "$PANE" -n "$1" -c "$DIR" "env PS1='pane\$ ' TERM=xterm sh" ||
        fail "cannot open window $1"
    tm resize-window -t "$PANE:$1" -x "$2" -y "$3" || fail "cannot size window $1"
    with_pane "$PANE:$1" await_screen '^pane\$'
}

# The visible screen only (no scrollback), lines as shown.
visible() {
    tm capture-pane -p -t "$PANE"
}

# tmux's view of the pane's modes, e.g. "alternate_on=0 keypad_flag=0".
pane_flags() {
    tm display -p -t "$PANE" "$1"
}

# Succeeds when the visible screen, its last line left out when $2 is
# "but-last", is the text in file $1.
visible_is() {
    if [ "${2:-}" = but-last ]; then visible | sed '$d'; else visible; fi | cmp -s "$1" -
}

# Succeeds when the pane's cursor is on row $1 (from 0).
cursor_row_is() {
    [ "$(pane_flags '#{cursor_y}')" = "$1" ]
}

# Succeeds when the last non-empty line of the visible screen is $1.
last_line_is() {
    [ "$(visible | grep -v '^$' | tail -n 1)" = "$1" ]
}
