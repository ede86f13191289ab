#!/usr/bin/env bash
# The manual pages render without a warning, and the service unit passes
# systemd's own check (with the binary of this build in ExecStart).
# Usage: lint.sh <page>... -- <unit template> <trv binary>
set -uo pipefail
status=0
pages=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do pages+=("$1"); shift; done
shift
for page in "${pages[@]}"; do
    warnings=$(groff -ww -z -man -Tutf8 "$page" 2>&1)
    if [ -n "$warnings" ]; then
        echo "$page: $warnings"
        status=1
    fi
    # the page must also have its sections, not just render
    grep -q '^\.SH NAME' "$page" || { echo "$page: no NAME section"; status=1; }
done
template=$1 binary=$2
if command -v systemd-analyze >/dev/null; then
    dir=$(mktemp -d /tmp/trv-unit.XXXXXX)
    sed "s|@CMAKE_INSTALL_FULL_SBINDIR@/trv|$binary|" "$template" >"$dir/trv@.service"
    cp "$dir/trv@.service" "$dir/trv@5.service"
    if ! out=$(cd "$dir" && systemd-analyze verify --man=no trv@5.service 2>&1) || [ -n "$out" ]; then
        echo "trv@.service: $out"
        status=1
    fi
    rm -rf "$dir"
else
    echo "systemd-analyze not installed: the unit is not checked"
fi
exit $status
