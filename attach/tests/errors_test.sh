# Every mistake a user can make with the client gives one line on standard
# error, nothing on standard output, status 1, and changes nothing: no file
# made or removed, no process left. Each case runs in a directory of its own,
# prepared by its set-up line.

. "$(dirname "$0")/helpers.sh"

dead_pid() {
    sh -c 'echo $$'
}

# A copy of the client with no session program beside it or on PATH.
mkdir lonely-bin && cp "$ATTACH" lonely-bin/qorvel-attach
LONELY_PATH=/usr/bin:/bin
PATH=$LONELY_PATH command -v qorvel >/dev/null && LONELY_PATH=

check_case() {
    name=$1 setup=$2 expected=$3
    shift 3
    mkdir "case-$name" && cd "case-$name" || fail "$name: no directory"
    eval "$setup" || fail "$name: set-up failed"
    before=$(ls -l)
    timeout 15 "$@" </dev/null >../stdout 2>../stderr
    status=$?
    cd "$DIR" || exit 1
    [ $status -eq 1 ] || fail "$name: status $status, stderr: $(cat stderr)"
    [ ! -s stdout ] || fail "$name: wrote to standard output: $(cat stdout)"
    [ "$(wc -l <stderr)" -eq 1 ] || fail "$name: not one line on stderr: $(cat stderr)"
    grep -Eq -- "^qorvel-attach: .*$expected" stderr || fail "$name: unexpected: $(cat stderr)"
    [ "$(cd "case-$name" && ls -l)" = "$before" ] || fail "$name: files changed: $(ls "case-$name")"
    await 8 test -z "$(processes_in "$DIR/case-$name")" ||
        fail "$name: processes left: $(processes_in "$DIR/case-$name")"
    note "$name: $(cat stderr)"
}

# A bare id names the per-user directory; ./demo names the case's directory.
check_case no-session ':' 'no session demo ' \
    "$ATTACH" demo
check_case no-session-here ':' 'no session ./demo ' \
    "$ATTACH" ./demo
check_case out-is-a-file 'touch demo_out; mkfifo demo_in' 'demo_out: is not a FIFO' \
    "$ATTACH" ./demo
check_case in-is-a-directory 'mkfifo demo_out; mkdir demo_in' 'demo_in: is not a FIFO' \
    "$ATTACH" ./demo
check_case out-is-a-link 'mkfifo real_out demo_in; ln -s real_out demo_out' 'demo_out: is a symbolic link' \
    "$ATTACH" ./demo
check_case no-pid-file 'mkfifo demo_out demo_in' 'not running' \
    "$ATTACH" ./demo
check_case left-over-files "mkfifo demo_out demo_in; touch demo_buf; echo $(dead_pid) >demo_pid" \
    'session ./demo is not running' "$ATTACH" ./demo
check_case name-held-by-a-file 'echo typed-too-late >demo_in' 'failed - ./demo_in: .* remove it' \
    "$ATTACH" -c ./demo sh
check_case id-with-a-missing-directory ':' 'cannot start session nowhere/demo: failed - ' \
    "$ATTACH" -c nowhere/demo sh
check_case no-such-application ':' 'cannot run no-such-program-here' \
    "$ATTACH" -c demo no-such-program-here
if [ -n "$LONELY_PATH" ]; then
    check_case no-session-program ':' 'cannot find the session program' \
        env PATH="$LONELY_PATH" "$DIR/lonely-bin/qorvel-attach" -c demo sh
fi
check_case no-id ':' 'no session id' "$ATTACH"
check_case no-application ':' '-c needs an application' "$ATTACH" -c demo
check_case stray-argument ':' "unexpected 'sh'" "$ATTACH" demo sh
check_case bad-key ':' "bad detach key" "$ATTACH" -e '^1' demo
check_case unknown-option ':' "unknown option" "$ATTACH" -x demo
check_case read-only-create ':' "-r watches a session" "$ATTACH" -r -c demo sh
check_case bad-scrollback ':' "bad line count" "$ATTACH" -s lots demo

# The per-user session directory is refused when it is no directory or not
# the user's own; the client then makes nothing.
export XDG_RUNTIME_DIR="$DIR/case-session-dir-not-a-directory"
check_case session-dir-not-a-directory 'touch qorvel' 'qorvel: is not a directory' \
    "$ATTACH" -c demo sh
if [ "$(id -u)" -eq 0 ]; then
    export XDG_RUNTIME_DIR="$DIR/case-session-dir-of-another-user"
    check_case session-dir-of-another-user 'mkdir -m 0700 qorvel && chown 1:1 qorvel' \
        'qorvel: belongs to another user' "$ATTACH" -c demo sh
fi
export XDG_RUNTIME_DIR="$DIR/run"

"$ATTACH" -h >stdout 2>stderr || fail "-h: status $?"
grep -q '^Usage:' stdout && [ ! -s stderr ] || fail "-h: no usage text"
note "-h prints the usage text, status 0"
