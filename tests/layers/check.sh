#!/usr/bin/env bash
# The daemon's modules depend downward only: a file may include headers of its
# own folder and of the layers below it, never of a layer above or of another
# module of its own layer. Usage: check.sh [<source tree>]
set -uo pipefail
top=${1:-$(cd "$(dirname "$0")/../.." && pwd)}

# The layers, bottom up; health, vrrp, snmp and metrics share one and know nothing of
# each other.
layer() {
    case $1 in
    common) echo 0 ;;
    config) echo 1 ;;
    engine) echo 2 ;;
    health | vrrp | snmp | metrics) echo 3 ;;
    command) echo 4 ;;
    diag) echo 5 ;;
    process) echo 6 ;;
    *) echo -1 ;;
    esac
}

status=0
for f in "$top"/trv/*/*.cpp "$top"/trv/*/*.hpp; do
    [ -e "$f" ] || continue
    module=$(basename "$(dirname "$f")")
    own=$(layer "$module")
    if [ "$own" -lt 0 ]; then
        echo "${f#"$top"/}: folder $module belongs to no layer"
        status=1
        continue
    fi
    while read -r header; do
        other_module=${header%%/*}
        other=$(layer "$other_module")
        if [ "$other" -lt 0 ] || [ "$other" -gt "$own" ] ||
            { [ "$other" -eq "$own" ] && [ "$other_module" != "$module" ]; }; then
            echo "${f#"$top"/}: includes trv/$header, which $module may not use"
            status=1
        fi
    done < <(sed -n 's/^#include "trv\/\([a-z_]*\/[a-z_]*\.hpp\)".*/\1/p' "$f")
done
exit $status
