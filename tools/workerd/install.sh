#!/usr/bin/env bash
# Installs the Workers runtime of package-lock.json (miniflare and workerd)
# into tools/workerd/node_modules; a quick no-op once it is there.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
stamp="$here/node_modules/.installed-lock"
if [ -f "$stamp" ] && cmp -s "$stamp" "$here/package-lock.json"; then
    exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
    echo "deps: npm is missing (tools/deps.txt installs nodejs; Debian's own build also needs npm)" >&2
    exit 1
fi
echo "deps: installing the Workers runtime (npm ci in tools/workerd)" >&2
(cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
cp "$here/package-lock.json" "$stamp"
