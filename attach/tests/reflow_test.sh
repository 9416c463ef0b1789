# A change of the window's size reaches the screen as in a bare pane: the
# session's lines are rewrapped at the new width, a taller window pulls lines
# back from the scrollback and a lower one pushes them there, compared cell by
# cell with a bare pane fed the same output and resized alike. And the size
# is followed when the application draws nothing: the status line that says
# the sizes differ goes once the session's terminal has the window's size.

. "$(dirname "$0")/helpers.sh"

start_terminal
tm set -g automatic-rename off
tm resize-window -t "$PANE" -x 80 -y 24
open_window bare 80 24
type_line "PS1='in\$ ' '$ATTACH' -c demo bash --norc --noprofile"
await_screen '^in\$'
remember_session demo
feed_bare_pane demo
type_line 'for i in $(seq 1 40); do echo "line $i $(printf "%0$((i * 3))d" 0)"; done'
await_screen '^line 40 '
await_as_bare "$PANE" "the screen at 80x24"

for size in 132x43 60x20 100x30; do
    tm resize-window -t "$PANE" -x "${size%x*}" -y "${size#*x}"
    tm resize-window -t "$PANE:bare" -x "${size%x*}" -y "${size#*x}"
    await 10 session_size_is demo "${size#*x} ${size%x*}" || fail "the session did not take $size"
    await_as_bare "$PANE" "the screen resized to $size"
    note "resized to $size: as in a bare pane (cursor $(pane_flags '#{cursor_x},#{cursor_y}'))"
done
type_line 'exit'
await_screen '^\[session demo ended\]$'
await_session_gone demo

# A session of 80x24 that draws nothing, in a window of 100x30.
mkdir -m 0700 "$SESSIONS"
(cd "$SESSIONS" && QORVEL_IDLE_LIMIT=0 QORVEL_SIZE=80x24 setsid "$QORVEL" quiet \
    sh -c 'echo drawn once; exec sleep 600' </dev/null >/dev/null 2>&1 &)
await_session_start quiet
remember_session quiet
type_line "clear; '$ATTACH' quiet"
await_screen '^drawn once'
await 10 session_size_is quiet "30 100" || fail "the session did not take the window's size"
await 5 sh -c "! tmux -L '$SOCKET' capture-pane -p -t '$PANE' | grep -q 'its terminal is'" ||
    fail "the status line stayed after the session took the window's size"
note "the status line went without any output"
press 'C-\'
await_screen '^\[detached from session quiet\]$'
kill -TERM "$(ps -o ppid= -p "$(cat "$SESSIONS/quiet_pid")" | tr -d ' ')"
await_session_gone quiet
