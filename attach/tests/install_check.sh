# cmake --install puts both programs into bin/ and a man page for each into
# share/man/man1, and the pages render without warnings. $1 is the build tree.

BUILD=$1
PREFIX=$(mktemp -d "${TMPDIR:-/tmp}/qorvel-install.XXXXXX") || exit 1
trap 'rm -rf "$PREFIX"' 0
trap 'exit 1' 1 2 15

cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null || { echo "FAIL: install failed"; exit 1; }
for program in qorvel qorvel-attach; do
    [ -x "$PREFIX/bin/$program" ] || { echo "FAIL: no bin/$program"; exit 1; }
    page="$PREFIX/share/man/man1/$program.1"
    [ -s "$page" ] || { echo "FAIL: no man page for $program"; exit 1; }
    if command -v groff >/dev/null 2>&1; then
        warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
        [ -z "$warnings" ] || { echo "FAIL: $program.1: $warnings"; exit 1; }
    fi
    echo "ok: bin/$program and its man page"
done
"$PREFIX/bin/qorvel-attach" -h | grep -q '^Usage:' || { echo "FAIL: installed client does not run"; exit 1; }
