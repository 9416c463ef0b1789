# Sessions by name: a bare id lives in the per-user session directory (made
# 0700), so -c leaves nothing in the directory it runs from; -l lists the live
# sessions in a form a script can read and tells whether a client is
# attached; a bare id that names nothing names what does live there; -c on
# an id whose session runs is refused with one line, and on one in its grace
# pause waits for its end; a session started by -c outlives its idle limit
# while nobody is attached.

. "$(dirname "$0")/helpers.sh"

mkdir work
start_terminal
type_line "cd work && PS1='in\$ ' '$ATTACH' -c demo bash --norc --noprofile"
await_screen '^in\$'
remember_session demo
[ -z "$(ls -A "$DIR/work")" ] || fail "files in the working directory: $(ls -A "$DIR/work")"
[ "$(stat -c %a "$SESSIONS")" = 700 ] || fail "the session directory has mode $(stat -c %a "$SESSIONS")"
[ -p "$SESSIONS/demo_in" ] || fail "no session files in $SESSIONS: $(ls "$SESSIONS")"
note "the session's files lie in the per-user directory, none in the working directory"

"$ATTACH" -l >list.txt 2>list.err || fail "-l failed: $(cat list.err)"
app_pid=$(cat "$SESSIONS/demo_pid")
awk -F '\t' -v pid="$app_pid" '$1 == "demo" && $2 == pid && $3 >= 0 && $4 == "yes" && $5 ~ /^bash --norc/' \
    list.txt | grep -q . || fail "-l does not list the attached session: $(cat list.txt)"
note "-l: $(cat list.txt)"

press 'C-\'
await_screen '^\[detached from session demo\]$'
"$ATTACH" -l >list.txt
awk -F '\t' '$1 == "demo" && $4 == "no"' list.txt | grep -q . ||
    fail "-l still shows a client: $(cat list.txt)"
note "after the detach -l shows nobody attached"

"$ATTACH" -c demo bash </dev/null >out.txt 2>err.txt && fail "-c took a running session"
[ "$(wc -l <err.txt)" -eq 1 ] && grep -q '^qorvel-attach: session demo is already running' err.txt ||
    fail "unexpected refusal: $(cat err.txt)"
note "-c on a live id: $(cat err.txt)"

# A bare id that names nothing says where it looked and what lives there.
"$ATTACH" nosuch </dev/null >out.txt 2>err.txt && fail "attached to a session that is not there"
[ "$(cat err.txt)" = "qorvel-attach: no session nosuch in $SESSIONS; the one there is demo (qorvel-attach -l lists them)" ] ||
    fail "unexpected complaint: $(cat err.txt)"
note "a missing id: $(cat err.txt)"
# A session of that name in the working directory is named, not taken.
QORVEL_IDLE_LIMIT=0 setsid "$QORVEL" here cat </dev/null >/dev/null 2>&1 &
await 8 test -p here_in || fail "the session in the working directory did not start"
"$ATTACH" here </dev/null >out.txt 2>err.txt && fail "a bare id attached to the working directory"
[ "$(cat err.txt)" = "qorvel-attach: no session here in $SESSIONS; ./here is a session in the working directory: attach to it with qorvel-attach ./here" ] ||
    fail "unexpected complaint: $(cat err.txt)"
note "a bare id of a session in the working directory: $(cat err.txt)"
remember_session ./here
kill "$(ps -o ppid= -p "$(cat here_pid)")"
await_session_gone ./here

# A session whose application has ended sits in its grace pause, still
# alive: -l leaves it out, and -c on its id waits for its end, then starts.
"$ATTACH" -c brief sh -c 'echo short-lived' </dev/null >brief.txt 2>&1
grep -q '^\[session brief ended\]$' brief.txt || fail "no end of brief: $(cat brief.txt)"
session_running brief && fail "the application of brief still runs"
[ -e "$SESSIONS/brief_pid" ] || fail "brief ended before its grace pause could be seen"
"$ATTACH" -l >list.txt
grep -q '^brief	' list.txt && fail "-l lists a session in its grace pause: $(cat list.txt)"
started=$(now)
"$ATTACH" -c brief sh -c 'echo again' </dev/null >again.txt 2>err.txt || fail "-c after an exit: $(cat err.txt)"
took=$(elapsed_since "$started")
[ "$(cat err.txt)" = "qorvel-attach: session brief is ending; it starts anew once it has" ] ||
    fail "unexpected note: $(cat err.txt)"
grep -q '^again' again.txt && grep -q '^\[session brief ended\]$' again.txt ||
    fail "the new session of brief did not run: $(cat again.txt)"
within "$took" 0 15 || fail "-c took $took s"
await 12 session_files_gone brief || fail "session brief left files"
note "-c during the grace pause of the id's last session waited for it and ran ($took s)"

# Nobody attached, no fetches: -c asked the session program for no idle limit
# (what a limit of 0 does is the session program's own end-to-end scenario).
main_pid=$(ps -o ppid= -p "$app_pid" | tr -d ' ')
tr '\0' '\n' <"/proc/$main_pid/environ" | grep -qx 'QORVEL_IDLE_LIMIT=0' ||
    fail "the session program was not started with QORVEL_IDLE_LIMIT=0"
session_running demo || fail "the detached session ended"
"$ATTACH" -l | grep -q '^demo	' || fail "-l no longer lists the session"
note "-c started the session without idle limit"

type_line "'$ATTACH' demo"
type_line 'exit'
await_screen '^\[session demo ended\]$'
await_session_gone demo
"$ATTACH" -l >list.txt && [ ! -s list.txt ] || fail "-l lists an ended session: $(cat list.txt)"
