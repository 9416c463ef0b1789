# The session's terminal has the window's size: -c starts it at the pane's
# 100x30, a resized pane reaches the application (stty size, a SIGWINCH
# trap), and vi redraws at the new width exactly as it draws in a bare pane
# of that size (compared with one running beside it). Wide characters (CJK,
# emoji) at the right edge stay whole.

. "$(dirname "$0")/helpers.sh"

start_terminal
type_line "PS1='in\$ ' '$ATTACH' -c demo bash --norc --noprofile"
await_screen '^in\$'
remember_session demo

type_line 'stty size'
await_screen '^30 100$'
note "a session started by -c in a 100x30 pane has a 100x30 terminal"

type_line "trap 'echo \"winch \$(stty size)\"' WINCH; echo trap-set"
await_screen '^trap-set$'
tm resize-window -t "$PANE" -x 120 -y 40
await_screen 'winch 40 120$' # after the prompt
type_line 'stty size'
await_screen '^40 120$'
note "resizing the pane set the session's size and signalled the application"

# Waits until the session's pane shows what the bare pane shows (the last
# line, vi's status, left out), or fails with message $1 and the difference.
await_as_bare_pane() {
    same_as_bare() {
        with_pane "$PANE:bare" visible | sed '$d' >bare.txt
        visible_is bare.txt but-last
    }
    await 10 same_as_bare && return 0
    visible | sed '$d' >through.txt
    fail "$1: $(diff bare.txt through.txt | head -20)"
}

# vi at 120x40 through the session, and a bare pane of 120x40 as reference.
awk 'BEGIN { for (i = 1; i <= 80; i++) printf "line %d %s\n", i, substr("abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ", 1, (i * 7) % 130) }' >text.txt
printf '中文字符 and 😀 emoji 表\n' >>text.txt
command -v vi >/dev/null 2>&1 || { echo "no vi: the rest is skipped"; exit 0; }
open_window bare 120 40
type_line "vi -n -u NONE -N '+set nomore' text.txt"
with_pane "$PANE:bare" type_line "vi -n -u NONE -N '+set nomore' text.txt"
await_screen '^line 25 '
with_pane "$PANE:bare" await_screen '^line 25 '
press Escape
type_line ':redraw!'
with_pane "$PANE:bare" press Escape
with_pane "$PANE:bare" type_line ':redraw!'
await_as_bare_pane "vi differs from a bare pane"
note "vi through the session looks as in a bare 120x40 pane"

# Narrower: the text wraps at the new edge, as in the bare pane.
tm resize-window -t "$PANE" -x 83 -y 25
tm resize-window -t "$PANE:bare" -x 83 -y 25
await 10 sh -c "[ \"\$(tmux -L '$SOCKET' display -p -t '$PANE' '#{pane_width}')\" = 83 ]"
# The panes agree at once in tmux's own reflow; vi's redraw comes only once
# the session's terminal has the new size.
await 10 session_size_is demo "25 83" || fail "the session's terminal did not take 83x25"
press C-l
with_pane "$PANE:bare" press C-l
await_as_bare_pane "vi at 83x25 differs from a bare pane"
note "after a resize to 83x25 vi still looks as in a bare pane"

press Escape
type_line ':q!'
with_pane "$PANE:bare" press Escape
with_pane "$PANE:bare" type_line ':q!'
await 10 last_line_is 'in$' || fail "no prompt after vi"
type_line 'exit'
await_screen '^\[session demo ended\]$'
await_session_gone demo
