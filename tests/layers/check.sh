#!/bin/sh
# Checks that every include in src/ follows the layer order that HACKING.md
# describes, bottom to top: platform, frame (context, DID, init string,
# version), wire, engine, delivery, api (Initialize, DeInitialize, the status
# check, network detection and the dispatch table). A file may include its
# own layer's header and those below, never one above. Any other include,
# and any header or file the table does not know, fails with its file and
# line, so that a new one is placed on purpose.
#
# Usage: check.sh SRC_DIR
set -u
src=${1:?usage: check.sh SRC_DIR}

layer_of_file() {
    case $1 in
    platform/*) echo 0 ;;
    frame/*) echo 1 ;;
    wire/*) echo 2 ;;
    engine/*) echo 3 ;;
    delivery/*) echo 4 ;;
    api/*) echo 5 ;;
    *) echo unknown ;;
    esac
}

# The public headers and the generated version header lie below every layer.
layer_of_header() {
    case $1 in
    QLX_API_ZEPA64.h | QLX_API_ZEPA64_codes.h | qlx_version.h) echo 0 ;;
    win32_sys.h | sys_net.h | platform_internal.h) echo 0 ;;
    frame_internal.h) echo 1 ;;
    wire_internal.h | wire_layout.h | wire_codec.h | wire_aes.h | wire_messages.h) echo 2 ;;
    engine_internal.h) echo 3 ;;
    delivery_internal.h) echo 4 ;;
    api_internal.h) echo 5 ;;
    *) echo unknown ;;
    esac
}

failures=0
checked=0
files=$(cd "$src" && find . -name '*.cpp' -o -name '*.h' | sed 's|^\./||' | sort)
for f in $files; do
    from=$(layer_of_file "$f")
    if [ "$from" = unknown ]; then
        echo "src/$f: a file outside the known layers"
        failures=$((failures + 1))
        continue
    fi
    includes=$(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$src/$f" | sed 's/^\([0-9]*\):.*"\(.*\)".*/\1 \2/')
    [ -n "$includes" ] || continue
    while read -r line header; do
        name=${header##*/}
        to=$(layer_of_header "$name")
        checked=$((checked + 1))
        if [ "$to" = unknown ]; then
            echo "src/$f:$line: includes \"$header\", a header the layer table does not know"
            failures=$((failures + 1))
        elif [ "$to" -gt "$from" ]; then
            echo "src/$f:$line: includes \"$header\" from a layer above its own"
            failures=$((failures + 1))
        fi
    done <<END
$includes
END
done

if [ "$checked" -eq 0 ]; then
    echo "no include found under $src"
    exit 1
fi
if [ "$failures" -ne 0 ]; then
    echo "$failures include(s) against the layer order (HACKING.md)"
    exit 1
fi
echo "$checked includes follow the layer order"
