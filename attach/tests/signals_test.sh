# Whatever signal ends the client, the terminal gets its settings back, the
# client ends by that signal, and the session goes on. Then the session ends
# by a signal to its own main process while a client is attached: the client
# shows the ended line after the session's grace pause, with status 0.

. "$(dirname "$0")/helpers.sh"

start_terminal
type_line 'stty -a > stty.before'
# A wrapper reports the status (sh drops the rest of its line, and a non-interactive
# sh even dies, when a command died of SIGINT) and names the client's parent.
run_client() {
    rm -f wrapper.pid
    type_line "bash -c 'echo \$\$ > wrapper.pid; \"\$0\" \"\$@\"; echo status=\$?' '$ATTACH' $*"
    await 5 test -s wrapper.pid || fail "the client did not start"
}

client_pid() {
    ps -o pid= --ppid "$(cat wrapper.pid)" | tr -d ' '
}

run_client -c demo env "PS1='in\$ '" bash --norc --noprofile
await_screen '^in\$'
remember_session demo

round=0
for case in TERM:15 HUP:1 INT:2 QUIT:3; do
    sig=${case%:*}
    number=${case#*:}
    round=$((round + 1))
    if [ $round -gt 1 ]; then
        run_client demo
        type_line "echo round $round"
        await_screen "^round $round\$"
    fi
    kill -"$sig" "$(client_pid)"
    await_screen "status=$((128 + number))\$" # after the prompt: nothing ends its line
    type_line "stty -a > stty.$sig"
    await 5 test -s "stty.$sig" || fail "no stty -a output"
    cmp -s stty.before "stty.$sig" || fail "SIG$sig left the terminal changed: $(diff stty.before "stty.$sig")"
    session_running demo || fail "SIG$sig to the client ended the session"
    note "SIG$sig: the client ended by it, the terminal was restored, the session runs on"
done

type_line "'$ATTACH' demo; echo status=\$?"
type_line 'echo "last round"'
await_screen '^last round$'
main=$(ps -o ppid= -p "$(cat "$SESSIONS/demo_pid")" | tr -d ' ')
sent=$(now)
kill -TERM "$main"
await_screen '^\[session demo ended\]$' 12
took=$(elapsed_since "$sent")
within "$took" 3.5 9 || fail "the ended line came $took s after SIGTERM to the session"
await_screen '^status=0$' 5
note "a session ended by SIGTERM: the ended line came $took s later, status 0"

type_line 'stty -a > stty.after'
await 5 test -s stty.after || fail "no stty -a output"
cmp -s stty.before stty.after || fail "terminal settings differ: $(diff stty.before stty.after)"
await_session_gone demo
note "terminal restored, nothing of the session left"
