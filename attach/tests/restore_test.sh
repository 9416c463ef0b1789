# Detaching restores every mode an application can leave set: the pane a
# client ran in is afterwards as a fresh bare pane, row by row of the table
# below, whether tmux shows the mode as a flag or only by its effect (the
# character set, the pen, tab stops, bracketed paste, extended keys). Each
# mode is first seen set in the client's pane, so that a restore that
# forgets it fails.

. "$(dirname "$0")/helpers.sh"

# The modes, as an application leaves them.
SET_MODES='\033[?1049h\033[?25l\033[4h\033[?1h\033=\033[?1002h\033[?1006h\033[3;20r\033[?6h'
SET_MODES=$SET_MODES'\033[?7l\033]10;#112233\007\033]11;#445566\007\033(0\033)0\033[1;31m'
SET_MODES=$SET_MODES'\033[?2004h\033[>4;1m\033[3g\033[?5h\033[5 q\033[>1u\033[?2026h'

# Flags as tmux shows them: name and format.
FLAGS='alternate_on cursor_flag insert_flag keypad_cursor_flag keypad_flag mouse_any_flag
mouse_sgr_flag origin_flag wrap_flag scroll_region_upper scroll_region_lower pane_fg pane_bg'

flag_of() {
    pane_flags "#{$1}"
}

# What the pane shows of the modes it is in: text drawn (character set, pen,
# a tab), then keys through cat -v (a bracketed paste, Ctrl-Shift-A).
effects_of() {
    type_line 'clear; printf "P1:qx\nP2:pen\nP4:\tX\n"'
    await_screen '^P4:'
    type_line 'cat -v'
    tm paste-buffer -p -t "$PANE"
    press Enter C-S-a Enter C-d
    await_screen 'pane\$ $'
    tm capture-pane -e -p -t "$PANE" | grep -E 'P[1-4]:|\^' | grep -v 'printf\|cat -v' | grep -v '^pane'
}

start_terminal
tm set -s extended-keys on
tm set-buffer 'P3:XY'
open_window bare 100 30
type_line "PS1='in\$ ' '$ATTACH' -c demo sh"
await_screen '^in\$'
remember_session demo

type_line "printf '$SET_MODES'"
await 10 sh -c "[ \"\$(tmux -L '$SOCKET' display -p -t '$PANE' '#{alternate_on}')\" = 1 ]" ||
    fail "the application's modes did not reach the pane"
sleep 0.2 # the last of them, after the alternate screen
for flag in $FLAGS; do
    [ "$(flag_of "$flag")" != "$(with_pane "$PANE:bare" flag_of "$flag")" ] ||
        fail "$flag is not set by the application: $(flag_of "$flag")"
done
note "the application set: $(for f in $FLAGS; do printf '%s=%s ' "$f" "$(flag_of "$f")"; done)"

press 'C-\'
await_screen '^\[detached from session demo\]$'
await 5 last_line_is 'pane$' || fail "no prompt after the detach"
for flag in $FLAGS; do
    shown=$(flag_of "$flag")
    bare=$(with_pane "$PANE:bare" flag_of "$flag")
    [ "$shown" = "$bare" ] || fail "$flag after the detach is '$shown', in a bare pane '$bare'"
done
note "after the detach every flag is as in a bare pane"

effects_of >after.txt
with_pane "$PANE:bare" effects_of >bare.txt
[ "$(grep -c . bare.txt)" -ge 5 ] || fail "the bare pane's effects are not all there: $(cat -v bare.txt)"
cmp -s after.txt bare.txt ||
    fail "the pane shows other effects than a bare pane: $(diff bare.txt after.txt | cat -v)"
note "the character set, the pen, tab stops, paste and keys are as in a bare pane"

type_line "'$ATTACH' demo"
await 10 sh -c "[ \"\$(tmux -L '$SOCKET' display -p -t '$PANE' '#{alternate_on} #{mouse_sgr_flag} #{wrap_flag}')\" = '1 1 0' ]" ||
    fail "the modes are not back after reattaching"
note "reattached, the application's modes are back"
type_line 'exit'
await_screen '^\[session demo ended\]$'
await_session_gone demo
