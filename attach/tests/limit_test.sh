# A session started with a transcript limit (-b) keeps only about that much
# of <id>_buf on disk while output floods past it, and a client that attaches
# afterwards reads across the dropped front: it paints the exact screen from
# the kept tail alone, on the main screen after the flood and in vi.

. "$(dirname "$0")/helpers.sh"

start_terminal
type_line "PS1='in\$ ' '$ATTACH' -b 1M -c demo bash --norc --noprofile"
await_screen '^in\$'
remember_session demo
BUF=$SESSIONS/demo_buf

type_line 'seq 1 2000000 | sed "s/^/number /"'
await 30 last_line_is 'in$' || fail "the flood did not end"
size=$(stat -c %s "$BUF")
on_disk=$(($(stat -c %b "$BUF") * 512))
[ "$size" -gt 20000000 ] || fail "the transcript holds only $size bytes"
[ "$on_disk" -le $((2 * 1048576)) ] || fail "$on_disk bytes of $size on disk, more than 1M and a chunk"
visible >before.txt
grep -q '^number 2000000$' before.txt || fail "the flood's end is not on the screen"
note "the transcript is $size bytes long, $on_disk of them on disk"

press 'C-\'
await_screen '^\[detached from session demo\]$'
await 5 last_line_is 'pane$' || fail "no prompt after detaching"
type_line 'clear'
await 5 last_line_is 'pane$' || fail "no prompt after clear"
type_line "'$ATTACH' demo"
await 10 visible_is before.txt || {
    visible >after.txt
    fail "the screen differs after reattaching: $(diff before.txt after.txt)"
}
note "reattached across the dropped front: the same screen"

command -v vi >/dev/null 2>&1 || { echo "vi is not installed: skipped"; exit 77; }
seq 1 60 | sed 's/^/text line /' >text.txt
type_line "vi -n -u NONE -N '+set number' text.txt"
await_screen '^ *1 text line 1$'
visible >in_vi.txt
press 'C-\'
await_screen '^\[detached from session demo\]$'
await 5 last_line_is 'pane$' || fail "no prompt after the second detach"
type_line "'$ATTACH' demo"
await 10 visible_is in_vi.txt || {
    visible >after.txt
    fail "vi's screen differs after reattaching: $(diff in_vi.txt after.txt)"
}
note "reattached to vi: the same screen"

type_line ':q!'
await 10 last_line_is 'in$' || fail "vi did not end"
type_line 'exit'
await_screen '^\[session demo ended\]$' 15
await_session_gone demo
