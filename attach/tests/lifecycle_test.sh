# A person's whole use of a session through the client, in a real terminal:
# start it with -c, type a command and see its output, detach with the key
# (the default one and one chosen with -e), find the session still running,
# reattach, exit the shell, see the "ended" line within about a second, and
# find the terminal settings as they were before and nothing of the session
# left. Refusing -c for a session that already runs belongs here too.

. "$(dirname "$0")/helpers.sh"

start_terminal
type_line 'stty -a > stty.before'
type_line "PS1='in\$ ' '$ATTACH' -c demo bash --norc --noprofile; echo status=\$?"
await_screen '^in\$'
remember_session demo

type_line 'echo "typed through $((6 * 7)) bytes"'
await_screen '^typed through 42 bytes$'
note "a command typed into the client ran in the session"

press 'C-\'
await_screen '^\[detached from session demo\]$'
await_screen '^status=0$'
session_running demo || fail "detaching ended the session"
note "the detach key left the session running"

# -c for a session that runs is refused, and leaves the session alone.
"$ATTACH" -c demo bash </dev/null >stdout.txt 2>stderr.txt && fail "-c took a running session"
[ "$(wc -l <stderr.txt)" -eq 1 ] && grep -q 'already running' stderr.txt ||
    fail "unexpected complaint: $(cat stderr.txt)"
session_running demo || fail "the refused -c harmed the session"

type_line "'$ATTACH' -e ^a demo; echo status=\$?"
type_line 'echo "back $((1 + 1))"'
await_screen '^back 2$'
press 'C-a'
await_screen_count '^\[detached from session demo\]$' 2 5
await_screen_count '^status=0$' 2 5
note "a detach key chosen with -e works"

type_line "'$ATTACH' demo; echo status=\$?"
type_line 'echo "again $((2 + 1))"'
await_screen '^again 3$'
note "output produced after reattaching arrives"

exit_sent=$(now)
type_line 'exit'
await_screen '^\[session demo ended\]$' 10
took=$(elapsed_since "$exit_sent")
within "$took" 0 3 || fail "the ended line took $took s after exit"
await_screen_count '^status=0$' 3 5
note "the ended line came $took s after exit, status 0"

type_line 'stty -a > stty.after'
await 5 test -s stty.after || fail "no stty -a output"
cmp -s stty.before stty.after || fail "terminal settings differ: $(diff stty.before stty.after)"
note "the terminal settings are the ones from before"

await_session_gone demo
note "no process and no file of the session left"
