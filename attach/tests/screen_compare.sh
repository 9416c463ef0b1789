# One program through qorvel-attach, compared cell by cell (text, colours,
# attributes, cursor, modes) with a bare tmux pane of the same size that is
# fed the same program's output: the session's transcript, which is every
# byte the program wrote (so that even top and htop, whose screens change
# from second to second, compare exactly). At 80x24 and at 132x43: live,
# through a second client, and after detaching and reattaching.
#
#     sh screen_compare.sh ATTACH QORVEL CASE

HERE=$(cd "$(dirname "$0")" && pwd)
CASE=$3
. "$HERE/helpers.sh"

program_keys() {
    case $CASE in
    vim) printf '%s\n' j j j ;;
    less | man) printf '%s\n' Space ;;
    nano) printf '%s\n' Down Down ;;
    vttest) printf '%s\n' 3 Enter ;;
    esac
}

seq 1 300 | sed 's/^/some text on line /' >text.txt
printf '#include <stdio.h>\n\nint main(void)\n{\n    printf("%%d\\n", 42); /* comment */\n    return 0;\n}\n' >main.c
{
    printf '中文字符 and 😀 emoji 表, then at the edge:\n'
    printf '%078d中\n' 0
    printf '%079d😀\n' 0
} >wide.txt
case $CASE in
# The program, what it needs, a line its screen shows once it runs and one
# after the keys. top and htop redraw rarely: a reattached screen is the
# client's own paint, not a redraw.
vim) program="vim -u NONE -N -n '+syntax on' '+set number' main.c" need=vim runs='^ *3 int main' ;;
less) program="less text.txt" need=less runs='some text on line 1$' shows='some text on line 44$' ;;
top) program="top -d 60" need=top runs='^top - ' ;;
htop) program="htop -d 600" need=htop runs='PID USER' ;;
nano) program="nano text.txt" need=nano runs='GNU nano' ;;
mc) program="mc" need=mc runs='Left|File' ;;
man) program="man bash" need=man runs='BASH' shows='Manual page bash' ;;
shell) runs='[$#] ?$' program="env PS1='\\[\\e[1;32m\\]\\u\\[\\e[0m\\]:\\[\\e[34m\\]\\w\\[\\e[0m\\]\\$ ' bash --norc --noprofile" need=bash shows='doc' ;;
wide) program="sh" need=sh runs='[$#] ?$' shows='emoji' ;;
vttest) program="vttest" need=vttest runs='Enter choice number' shows='Character set 0 .DEC Special' ;;
*) echo "no case $CASE" >&2; exit 2 ;;
esac
command -v "$need" >/dev/null 2>&1 || { echo "$need is not installed: skipped"; exit 77; }
man -w bash >/dev/null 2>&1 || [ "$CASE" != man ] || { echo "no page for bash: skipped"; exit 77; }

start_terminal
tm set -g automatic-rename off # the windows keep the names used here
tm set -g allow-rename off
open_window bare 100 30
for size in 80x24 132x43; do
    id="cmp${size%x*}"
    tm resize-window -t "$PANE" -x "${size%x*}" -y "${size#*x}"
    tm resize-window -t "$PANE:bare" -x "${size%x*}" -y "${size#*x}"
    type_line "clear; HOME='$DIR' TERM=xterm '$ATTACH' -c $id $program"
    await_session_start "$id"
    remember_session "$id"
    feed_bare_pane "$id"
    await 10 session_size_is "$id" "${size#*x} ${size%x*}" || fail "the session is not $size"
    await_screen "$runs" 30
    case $CASE in
    shell) type_line 'ls --color=always /usr/share | head -60' ;;
    wide) type_line 'cat wide.txt' ;;
    esac
    program_keys | while read -r key; do press "$key"; done
    await_screen "${shows:-$runs}"
    await_as_bare "$PANE" "$CASE at $size"
    note "$CASE at $size looks as in a bare pane"

    open_window second "${size%x*}" "${size#*x}"
    with_pane "$PANE:second" type_line "clear; '$ATTACH' $id"
    await_as_bare "$PANE:second" "$CASE at $size in a second client"
    with_pane "$PANE:second" press 'C-\'
    with_pane "$PANE:second" await_screen '^\[detached from session'
    tm kill-window -t "$PANE:second"
    note "and through a second client"

    press 'C-\'
    await_screen "^\\[detached from session $id\\]\$"
    type_line "clear; '$ATTACH' $id"
    await_as_bare "$PANE" "$CASE at $size reattached"
    note "and reattached"

    press 'C-\'
    await_screen "^\\[detached from session $id\\]\$"
    kill -TERM "$(ps -o ppid= -p "$(cat "$SESSIONS/${id}_pid")" | tr -d ' ')"
    await_session_gone "$id"
    tm kill-window -t "$PANE:bare"
    open_window bare 100 30
done
