# A flood of output does not bury the client: while yes writes far faster
# than any terminal can show, Ctrl-C brings the prompt back within a few
# seconds, and the screen is then the one the session's terminal shows
# (lines of y, the ^C, the prompt), with keys working as before.

. "$(dirname "$0")/helpers.sh"

start_terminal
type_line "PS1='in\$ ' '$ATTACH' -c demo bash --norc --noprofile"
await_screen '^in\$'
remember_session demo

type_line 'yes'
await 10 sh -c "[ \$(stat -c %s '$SESSIONS/demo_buf') -gt 50000000 ]" || fail "yes wrote too little"
sent=$(now)
press C-c
await 10 last_line_is 'in$' || fail "no prompt after Ctrl-C"
took=$(elapsed_since "$sent")
within "$took" 0 5 || fail "the prompt came $took s after Ctrl-C"
note "the prompt came back $took s after Ctrl-C, $(($(stat -c %s "$SESSIONS/demo_buf") / 1000000)) MB into the flood"

type_line 'echo "after the flood $((2 * 21))"'
await_screen '^after the flood 42$'
visible | grep -v '^$' | head -n -3 | grep -v '^y$' | grep -qv '^y*^C$' &&
    fail "the screen shows more than y lines: $(visible | grep -v '^y$' | head)"
note "the screen after the flood is right and keys work"

type_line 'exit'
await_screen '^\[session demo ended\]$' 15
await_session_gone demo
