# Several clients on one session: two read-write ones and a read-only one
# see the same output, each from its own following of <id>_buf; the
# read-write client that attached or resized last sets the size; the
# read-only one sends neither keys nor a size, and says on detaching how its
# window differs from the session's terminal. (Rows painted from the model
# into a window of another size may end in blanks the pane keeps: the
# patterns allow them.)

. "$(dirname "$0")/helpers.sh"

start_terminal
type_line "PS1='in\$ ' '$ATTACH' -c demo bash --norc --noprofile"
await_screen '^in\$'
remember_session demo

open_window second 80 24
open_window watcher 70 20
with_pane "$PANE:second" type_line "'$ATTACH' demo"
with_pane "$PANE:second" await_screen '^in\$'
with_pane "$PANE:watcher" type_line "'$ATTACH' -r demo"
with_pane "$PANE:watcher" await_screen '^in\$'

with_pane "$PANE:second" type_line 'stty size; echo "shared $((6 * 7))"'
for pane in "$PANE" "$PANE:second" "$PANE:watcher"; do
    with_pane "$pane" await_screen '^shared 42 *$'
    with_pane "$pane" await_screen '^24 80 *$'
done
note "all three clients show the output; the client that attached last set 80x24"

with_pane "$PANE:watcher" type_line 'echo from-the-watcher'
type_line 'echo marker'
for pane in "$PANE" "$PANE:second" "$PANE:watcher"; do
    with_pane "$pane" await_screen '^marker *$'
    with_pane "$pane" screen_has 'from-the-watcher' && fail "the read-only client's keys were typed"
done
note "the read-only client's keys do nothing"

tm resize-window -t "$PANE" -x 90 -y 28
type_line 'stty size'
await_screen '^28 90 *$'
with_pane "$PANE:second" await_screen '^28 90 *$'
note "the client that resized last set the size"

with_pane "$PANE:watcher" press 'C-\'
with_pane "$PANE:watcher" await_screen \
    '^\[detached from session demo; its terminal is 90x28, this window 70x20\]$'
with_pane "$PANE:second" press 'C-\'
with_pane "$PANE:second" await_screen \
    '^\[detached from session demo; its terminal is 90x28, this window 80x24\]$'
note "the detach lines tell how the windows differ from the session's terminal"

type_line 'exit'
await_screen '^\[session demo ended\]$'
await_session_gone demo
