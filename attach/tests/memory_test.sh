# A session of 10000x10000 (any process of the user can set that size) costs
# a client no more than the window shows of it: under a limit of 200 MB of
# address space, qorvel-attach -r shows the session's screen at once and
# detaches as usual. When even that part cannot be had (here: a scrollback of
# a million lines), it says so in one line and ends with status 1; the
# session goes on.

. "$(dirname "$0")/helpers.sh"

command -v prlimit >/dev/null 2>&1 || { echo "prlimit is not installed: skipped"; exit 77; }
if grep -q __asan_init "$ATTACH"; then
    echo "the address sanitizer needs more address space than the limit: skipped"
    exit 77
fi
LIMIT=$((200 << 20))

start_terminal
mkdir -m 0700 "$SESSIONS"
(cd "$SESSIONS" && QORVEL_IDLE_LIMIT=0 QORVEL_SIZE=10000x10000 setsid "$QORVEL" big \
    sh -c 'printf "\033[9999;1Hfar below\033[Htop of a huge screen\n"; exec sleep 600' \
    </dev/null >/dev/null 2>&1 &)
await_session_start big
remember_session big
await 10 session_size_is big "10000 10000" || fail "the session did not take 10000x10000"

started=$(now)
type_line "prlimit --as=$LIMIT '$ATTACH' -r big; echo status=\$?"
await_screen '^top of a huge screen' 20
note "a read-only client under $((LIMIT >> 20)) MB shows the huge session's screen after $(elapsed_since "$started") s"
press 'C-\'
await_screen '^\[detached from session big; its terminal is 10000x10000, this window 100x30\]$'
await_screen '^status=0$'
note "and detaches as usual"

type_line "clear; prlimit --as=$LIMIT '$ATTACH' -r -s 1000000 big 2>err.txt; echo status=\$?"
await_screen '^status=1$' 20
[ "$(wc -l <err.txt)" -eq 1 ] || fail "not one line: $(cat err.txt)"
grep -q "^qorvel-attach: not enough memory for a model of the session's screen at 100x30 " err.txt ||
    fail "not the line about memory: $(cat err.txt)"
session_running big || fail "the session is gone"
note "a model that cannot be had: $(cat err.txt)"

kill -TERM "$(ps -o ppid= -p "$(cat "$SESSIONS/big_pid")" | tr -d ' ')"
await_session_gone big
