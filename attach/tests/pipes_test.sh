# The client also serves scripts: keys from a pipe, output to a file. All of
# a large output reaches standard output unchanged and in order before the
# ended line, which comes within about a second of the last output; piped
# keys are typed into the session; end of input does not end the session.

. "$(dirname "$0")/helpers.sh"

# About 110 kB: over a hundred batches, the last ones served in the session's
# grace pause after the application has exited.
"$ATTACH" -c many seq 1 20000 </dev/null >many.out 2>many.err &
client=$!
await_session_start many
remember_session many
await 60 pids_gone $client || fail "the client did not end"
wait $client || fail "the client ended with status $?: $(cat many.err)"
{ seq 1 20000; echo '[session many ended]'; } >many.expected
cmp -s many.expected many.out || fail "output differs: $(cmp many.expected many.out)"
[ ! -s many.err ] || fail "unexpected complaint: $(cat many.err)"
await_session_gone many
note "110 kB of output arrived whole, then the ended line"

# The time from the last output to the client's end.
"$ATTACH" -c late sh -c 'sleep 1; echo "last words"' </dev/null >late.out 2>late.err &
client=$!
await_session_start late
remember_session late
await 10 grep -q 'last words' late.out || fail "no output: $(cat late.out late.err)"
seen=$(now)
await 10 pids_gone $client || fail "the client did not end"
took=$(elapsed_since "$seen")
wait $client || fail "the client ended with status $?"
within "$took" 0 2 || fail "the client took $took s to end after the last output"
grep -q '^\[session late ended\]$' late.out || fail "no ended line: $(cat late.out)"
await_session_gone late
note "the client ended $took s after the last output"

# Keys from a pipe; the pipe's end leaves the session running.
{ echo 'echo "piped $((3 * 3))"'; } |
    "$ATTACH" -c piped sh -c 'read -r line; eval "$line"; sleep 1; echo done' >piped.out 2>piped.err &
client=$!
await_session_start piped
remember_session piped
await 15 pids_gone $client || fail "the client did not end"
wait $client || fail "the client ended with status $?: $(cat piped.err)"
grep -q '^piped 9$' piped.out || fail "the piped command did not run: $(cat piped.out)"
grep -q '^done$' piped.out || fail "the session did not outlive the end of input: $(cat piped.out)"
await_session_gone piped
note "piped keys were typed into the session, which outlived the end of input"
