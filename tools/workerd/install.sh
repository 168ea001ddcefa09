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
# npm's cache lives under the build folder, never in a home that may be read-only
cache="${WORKERD_NPM_CACHE:-$here/../../build/npm-cache}"
mkdir -p "$cache"
echo "deps: installing the Workers runtime (npm ci in tools/workerd)" >&2
(cd "$here" && npm_config_cache="$cache" npm_config_update_notifier=false \
    npm ci --no-audit --no-fund --loglevel=error --cache "$cache")
cp "$here/package-lock.json" "$stamp"
