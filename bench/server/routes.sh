#!/usr/bin/env bash
# Request rates of `terminal serve` route by route against the Python
# reference server (reference_app.py), bare Beast's /hello, the wait test and
# the allocator-arena comparison; routes.py says what each part measures.
#   bash bench/server/routes.sh [build-dir] [--only routes,wait,arenas] [--seconds 10]
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
exec /usr/bin/python3 "$HERE/routes.py" "$@"
