#!/bin/sh
# Checks the generated manual pages: each renders with man -l without a
# warning, at several widths; each program's page names every option that
# the program's --help lists; the section 3 page names every function and
# every result code of the public header.
#
# Usage: check-pages.sh PAGE_DIR HEADER PROGRAM...
# (a program's page is PAGE_DIR/<program name>.1)
set -u
PAGES=$1
HEADER=$2
shift 2

passed=0
failed=0
check() { # NAME STATUS
    if [ "$2" -eq 0 ]; then
        passed=$((passed + 1))
    else
        echo "FAIL: $1"
        failed=$((failed + 1))
    fi
}
# Words of a page as a reader sees them (ASCII, no hyphenation at the
# right margin, so that a name is never split).
rendered() {
    LC_ALL=C MANWIDTH=1000 man -l "$1" 2>/dev/null
}
names_all() { # PAGE WORD... : every word appears in the rendered page
    text=$(rendered "$1")
    shift
    missing=""
    for w in "$@"; do
        printf '%s\n' "$text" | grep -qF -- "$w" || missing="$missing $w"
    done
    [ -z "$missing" ] || echo "  missing:$missing"
    [ -z "$missing" ]
}

for page in "$PAGES"/*.[13]; do
    [ -f "$page" ] || continue
    for width in 80 60 200; do
        warnings=$(LC_ALL=C.UTF-8 MANWIDTH=$width man --warnings -l "$page" 2>&1 >/dev/null)
        [ -z "$warnings" ] || echo "$warnings" | head -5
        check "$(basename "$page") renders without warnings at width $width" "$([ -z "$warnings" ]; echo $?)"
    done
done

for prog in "$@"; do
    name=$(basename "$prog")
    page=$PAGES/$name.1
    [ -f "$page" ]
    check "$name.1 exists" $?
    [ -f "$page" ] || continue
    options=$("$prog" --help 2>&1 | grep -oE -- '--[a-z][a-z-]*' | sort -u)
    [ -n "$options" ]
    check "$name --help lists options" $?
    # shellcheck disable=SC2086
    names_all "$page" $options
    check "$name.1 names every option of $name --help" $?
done

api=$PAGES/QLX_API_ZEPA64.3
functions=$(grep -oE '\b(QLX_ZEPA_[A-Za-z_]+|RunQLX_SM)\(' "$HEADER" | tr -d '(' | sort -u)
codes=$(grep -oE '#define (QLX_OK|QLX_ERR_[A-Z_]+)' "$HEADER" | cut -d' ' -f2)
[ "$(echo "$functions" | wc -l)" -eq 16 ] && [ "$(echo "$codes" | wc -l)" -gt 30 ]
check "the header's functions and codes are found" $?
# shellcheck disable=SC2086
names_all "$api" $functions $codes
check "QLX_API_ZEPA64.3 names every function and result code" $?

echo "man pages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
