# --export writes a session's recording as asciicast v2: from a live session
# started with QORVEL_TIMING=1, and from its transcript and timing file kept
# by hard links after its end (under a session's names, or the transcript
# under a name of its own with NAME_time beside it). The distribution's
# player gives back the transcript's bytes (asciinema cat), and the output
# events come at the times the timing file says, each with its block. A
# failed export leaves the file that was there and nothing else; a link at
# the file's name is replaced, not followed. No terminal is needed.

. "$(dirname "$0")/helpers.sh"

for tool in asciinema script; do
    command -v $tool >/dev/null 2>&1 || { echo "$tool is not installed: skipped"; exit 77; }
done
"$ATTACH" --export ./none none.cast 2>err.txt
if grep -q "built without the client library's asciicast writer" err.txt; then
    echo "this build has no asciicast writer: skipped"
    exit 77
fi

# Succeeds once the timing file's lengths add up to the whole transcript of $1.
timing_caught_up() {
    [ -s "$1_time" ] &&
        [ "$(awk '{ n += $2 } END { print n + 0 }' "$1_time")" -eq "$(stat -c %s "$1_buf")" ]
}

# Checks cast $1 against transcript $2 and timing file $3 and the header's
# size $4x$5: the player gives the transcript's bytes, and each output event
# is one timing line's block at the sum of the delays up to it.
check_cast() {
    # The player wants a terminal, which script(1) lends it; what it prints
    # goes to a file, byte for byte.
    script -q -c "asciinema cat '$1' >played.txt 2>player.err" /dev/null </dev/null >/dev/null 2>&1 ||
        fail "asciinema cat $1: $(cat player.err)"
    cmp -s played.txt "$2" || fail "$1 plays other bytes than $2: $(od -c played.txt | head)"
    python3 - "$1" "$2" "$3" "$4" "$5" <<'EOF' || fail "$1 does not follow $3"
import json, sys
cast, transcript, timing, width, height = sys.argv[1:]
lines = open(cast, encoding="utf-8").read().splitlines()
header = json.loads(lines[0])
assert header["version"] == 2, header
assert (header["width"], header["height"]) == (int(width), int(height)), header
events = [json.loads(line) for line in lines[1:]]
output = [e for e in events if e[1] == "o"]
data = open(transcript, "rb").read()
at, offset = 0.0, 0
entries = [line.split() for line in open(timing).read().splitlines()]
assert len(output) == len(entries), (len(output), len(entries))
for event, (delay, length) in zip(output, entries):
    at += float(delay)
    block = data[offset : offset + int(length)]
    offset += int(length)
    assert abs(event[0] - at) < 1e-5, (event, at)
    assert event[2] == block.decode("utf-8"), (event, block)
EOF
}

# Three blocks apart in time, one with a character beyond ASCII.
QORVEL_TIMING=1 QORVEL_IDLE_LIMIT=0 QORVEL_SIZE=100x30 setsid "$QORVEL" ./rec \
    sh -c 'printf "one\n"; sleep 0.3; printf "two \303\251\n"; sleep 0.3; printf "three\n"; exec cat' \
    </dev/null >/dev/null 2>&1 &
await 8 test -p rec_in || fail "the session did not start"
remember_session ./rec
await 8 grep -q three rec_buf || fail "no output in rec_buf"
await 5 timing_caught_up rec || fail "the timing file does not add up to the transcript"
[ "$(wc -l <rec_time)" -ge 3 ] || fail "fewer timing lines than blocks: $(cat rec_time)"

"$ATTACH" --export ./rec live.cast 2>err.txt || fail "--export of a live session: $(cat err.txt)"
check_cast live.cast rec_buf rec_time 100 30
note "a live session's recording plays its transcript, each block at its time"

# Kept by links while it ran; then the session ends and removes its names.
ln rec_buf kept_buf && ln rec_time kept_time && ln rec_buf rec.log && ln rec_time rec.log_time ||
    fail "cannot link the recording"
kill "$(ps -o ppid= -p "$(cat rec_pid)")"
await_session_gone ./rec
"$ATTACH" --export ./kept kept.cast 2>err.txt || fail "--export of kept files: $(cat err.txt)"
check_cast kept.cast kept_buf kept_time 80 24
"$ATTACH" --export ./rec.log log.cast 2>err.txt || fail "--export of a kept transcript: $(cat err.txt)"
check_cast log.cast rec.log rec.log_time 80 24
note "links kept of both files give the same recording after the end"

# A session without the timing file: one line, the old file as it was.
echo old >old.cast
QORVEL_IDLE_LIMIT=0 setsid "$QORVEL" ./plain cat </dev/null >/dev/null 2>&1 &
await 8 test -p plain_in || fail "the plain session did not start"
remember_session ./plain
"$ATTACH" --export ./plain old.cast 2>err.txt && fail "exported a session without timing"
[ "$(wc -l <err.txt)" -eq 1 ] && grep -q 'QORVEL_TIMING=1' err.txt ||
    fail "unexpected complaint: $(cat err.txt)"
[ "$(cat old.cast)" = old ] || fail "a failed export changed the file"
ls | grep -q '\.part-' && fail "a failed export left a file: $(ls)"
note "without a timing file: $(cat err.txt)"
kill "$(ps -o ppid= -p "$(cat plain_pid)")"
await_session_gone ./plain

# A symbolic link at the file's name is replaced; its target stays.
echo target >target.txt && ln -s target.txt link.cast
"$ATTACH" --export ./kept link.cast 2>err.txt || fail "--export onto a link: $(cat err.txt)"
[ ! -L link.cast ] && [ "$(cat target.txt)" = target ] || fail "the link at the name was followed"
check_cast link.cast kept_buf kept_time 80 24
note "a link at the name is replaced, its target left alone"
