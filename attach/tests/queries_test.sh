# The application's queries to its terminal (device attributes, the cursor's
# position, the terminal's version) are answered once: with two read-write
# clients and a read-only one, only by the client that typed last; when the
# application asks before any client is there, by the client that starts the
# session (its first output passes straight through to its terminal: vttest's
# menu comes, vim learns the terminal's version) or, for a session started
# otherwise, by the model of the first client that attaches; never by a later
# one again.

HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/helpers.sh"

command -v python3 >/dev/null 2>&1 || { echo "python3 is not installed: skipped"; exit 77; }
ASK="python3 '$HERE/ask_terminal.py'"

start_terminal
type_line "'$ATTACH' -c asks $ASK da"
await_screen '^ready: a asks'
remember_session asks
open_window second 100 30
open_window watcher 80 24
with_pane "$PANE:second" type_line "'$ATTACH' asks"
with_pane "$PANE:watcher" type_line "'$ATTACH' -r asks"
with_pane "$PANE:second" await_screen '^ready: a asks'
with_pane "$PANE:watcher" await_screen '^ready: a asks'

press a
sleep 0.5 # every answer that is coming has come by then
press q
await_screen '^replies: 1 '
note "asked with three clients there: $(screen | grep '^replies:' | tail -n 1)"
with_pane "$PANE:second" press a
sleep 0.5
with_pane "$PANE:second" press q
await_screen_count '^replies: 1 ' 2
screen_has '^replies: [02-9]' && fail "not one answer: $(screen | grep '^replies:')"
note "after the second client typed, it alone answered"
press x
await_screen '^\[session asks ended\]$'
await_session_gone asks

# Asked at the start, before any client: the model of the first client that
# attaches answers, and a client that attaches later does not answer again.
(cd "$SESSIONS" && QORVEL_IDLE_LIMIT=0 TERM=xterm setsid "$QORVEL" early \
    sh -c "$ASK cpr --now" </dev/null >/dev/null 2>&1 &)
await_session_start early
remember_session early
await 5 test -s "$SESSIONS/early_buf" || fail "the question is not in the transcript"
attached() {
    "$ATTACH" -l | grep -q "^early	.*	yes	"
}
type_line "clear; '$ATTACH' early"
await 10 attached || fail "the client did not attach"
sleep 0.5 # its answer is on its way
press 'C-\'
await_screen '^\[detached from session early\]$'
# Clients remember what was answered with the transcript (an extended
# attribute); where the file system keeps none, a query that still ends the
# transcript is answered by every client that comes.
if python3 -c "import os, sys; os.setxattr(sys.argv[1], 'user.probe', b'1')" "$SESSIONS/early_buf" 2>/dev/null; then
    answers=1
    type_line "clear; '$ATTACH' early"
    await 10 attached || fail "the second client did not attach"
    sleep 0.5
else
    answers='[12]'
    note "the file system keeps no marks: the second client may answer again"
    type_line "clear; '$ATTACH' early"
    await 10 attached || fail "the second client did not attach"
fi
press q
await_screen '^replies: ' 10
screen_has "^replies: $answers \\\\x1b\\[1;1R" || fail "not one answer of the model: $(screen | grep '^replies:')"
note "asked before anyone attached, a client attached twice: $(screen | grep '^replies:')"
press x
await_screen '^\[session early ended\]$'
await_session_gone early

# Started by -c: the first output goes straight through, and the terminal
# answers at once.
type_line "clear; '$ATTACH' -c start $ASK cpr --now"
await_session_start start
sleep 0.5
press q
await_screen '^replies: 1 ' 10
note "asked at the start of a session started by -c: $(screen | grep '^replies:')"
remember_session start
press x
await_screen '^\[session start ended\]$'
await_session_gone start

if command -v vttest >/dev/null 2>&1; then
    for round in 1 2 3; do
        type_line "clear; '$ATTACH' -c vt$round vttest"
        await_screen 'Enter choice number' 10
        remember_session "vt$round"
        type_line 0
        await_screen "^\\[session vt$round ended\\]\$"
        await_session_gone "vt$round"
    done
    note "vttest's menu came in 3 of 3 starts"
else
    note "vttest is not installed: its starts are not tried"
fi

if command -v vim >/dev/null 2>&1; then
    type_line "clear; TERM=xterm '$ATTACH' -c ed vim -u NONE -N -n"
    await_screen '^~'
    remember_session ed
    type_line ':echo "version " . v:termresponse'
    await_screen '^version \^\[\[>[0-9;]*c'
    note "vim learned the terminal's version: $(screen | grep '^version ')"
    type_line ':q!'
    await_screen '^\[session ed ended\]$'
    await_session_gone ed
fi
