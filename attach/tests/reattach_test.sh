# Detaching while a full-screen program runs leaves the outer terminal as it
# was (main screen, no keypad, cursor-key or mouse mode, cursor shown, the
# detach line at column 0), and reattaching paints the exact screen at once,
# with no Ctrl-L: the pane shows the same text as before the detach. On the
# main screen the lines that scrolled off before the screen are handed to the
# outer scrollback, and the first paint puts no blank lines there: the pane's
# own lines above the cursor, then the session's.

. "$(dirname "$0")/helpers.sh"

FLAGS='alternate=#{alternate_on} keypad=#{keypad_flag} cursor_keys=#{keypad_cursor_flag} mouse=#{mouse_any_flag} cursor=#{cursor_flag}'
NORMAL='alternate=0 keypad=0 cursor_keys=0 mouse=0 cursor=1'

# The lines from the one matching $1 to the one matching $2, in the pane's
# history, when none of them is blank.
no_blank_between() {
    screen | awk -v from="$1" -v to="$2" '
        $0 ~ from { inside = 1; next }
        inside && $0 ~ to { found = 1; exit }
        inside && $0 == "" { exit 1 }
        END { exit !found }'
}

start_terminal
type_line "PS1='in\$ ' '$ATTACH' -c demo bash --norc --noprofile"
await_screen '^in\$'
remember_session demo
no_blank_between "-c demo bash" '^in\$' ||
    fail "blank lines came between the pane's text and the session's: $(screen | head -40)"
[ "$(pane_flags "$FLAGS")" = "$NORMAL" ] || fail "the pane starts in odd modes: $(pane_flags "$FLAGS")"

command -v vi >/dev/null 2>&1 || { echo "vi is not installed: skipped"; exit 77; }
{ seq 1 60 | sed 's/^/text line /'; printf '中文 😀 end\n'; } >text.txt
type_line "vi -n -u NONE -N '+set mouse=a' '+set number' text.txt"
await_screen '^ *1 text line 1$'
press j j j
await 10 cursor_row_is 3 || fail "vi did not move down three lines"
[ "$(pane_flags '#{alternate_on}')" = 1 ] || fail "vi did not switch to the alternate screen"
visible >before.txt
in_vi=$(pane_flags "$FLAGS")
note "vi runs in the session: $in_vi"

press 'C-\'
await_screen '^\[detached from session demo\]$'
await 5 last_line_is 'pane$' || fail "no prompt after detaching"
[ "$(pane_flags "$FLAGS")" = "$NORMAL" ] || fail "modes left on after the detach: $(pane_flags "$FLAGS")"
visible | grep -q 'text line' && fail "vi's text is on the main screen after the detach"
note "after the detach the pane is in its normal modes, the detach line at column 0"

type_line "'$ATTACH' demo"
await 10 visible_is before.txt || {
    visible >after.txt
    fail "the screen differs after reattaching: $(diff before.txt after.txt)"
}
[ "$(pane_flags "$FLAGS")" = "$in_vi" ] || fail "vi's modes are not back: $(pane_flags "$FLAGS") (was $in_vi)"
note "reattached: the same screen and vi's modes, without Ctrl-L"

# Keys still reach vi.
type_line ':q!'
await 10 last_line_is 'in$' || fail "vi did not end"

# Scrollback: 200 numbered lines, detach, clear the pane and its history,
# reattach; the history holds the lines that scrolled off the screen.
type_line 'clear; seq 1 200 | sed "s/^/number /"'
await_screen '^number 200$'
press 'C-\'
await 5 last_line_is 'pane$' || fail "no prompt after the second detach"
visible | grep -q '^\[detached from session demo\]$' || fail "no detach line"
type_line 'clear'
await 5 last_line_is 'pane$' || fail "no prompt after clear"
tm clear-history -t "$PANE"
type_line "'$ATTACH' demo"
await_screen '^number 200$'
await 10 screen_has '^number 150$'
screen >history.txt
no_blank_between "^pane\\$ '.*' demo\$" '^number ' ||
    fail "blank lines came into the scrollback before the session's lines: $(head -40 history.txt)"
[ "$(grep -c '^number 150$' history.txt)" -eq 1 ] || fail "line 150 is not in the scrollback once: $(head -40 history.txt)"
first=$(grep -n '^number 1$' history.txt | cut -d: -f1)
last=$(grep -n '^number 200$' history.txt | cut -d: -f1)
[ -n "$first" ] && [ $((last - first)) -eq 199 ] || fail "the lines are not in one run: $first..$last"
note "the scrollback holds all 200 lines in order, once each"

type_line 'exit'
await_screen '^\[session demo ended\]$'
await_session_gone demo
