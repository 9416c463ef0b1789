# Sessions by name: a bare id lives in the per-user session directory (made
# 0700), so -c leaves nothing in the directory it runs from; -l lists the live
# sessions in a form a script can read and tells whether a client is
# attached; -c on an id whose session is alive (in its grace pause too) is
# refused with one line; a session started by -c has no idle limit, so it
# lives on while nobody is attached.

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

# A session whose application has ended sits in its grace pause, still alive.
"$ATTACH" -c brief sh -c 'echo short-lived' </dev/null >brief.txt 2>&1
grep -q '^\[session brief ended\]$' brief.txt || fail "no end of brief: $(cat brief.txt)"
"$ATTACH" -c brief sh -c 'echo again' </dev/null >again.txt 2>err.txt && fail "-c took a session in its grace pause"
grep -q 'session brief is already running' err.txt || fail "unexpected refusal: $(cat err.txt)"
await 12 session_files_gone brief || fail "session brief left files"
note "-c during the grace pause of the id's last session is refused"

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
