#!/usr/bin/env bash
# bench/http_bench.sh [BUILD_DIR] [options of bench/http_bench.py]: the HTTP
# benchmark of the relay module (not part of ctest). Installs php-fpm, the
# peer it is compared with, from Debian when it is missing; needs root (the
# master switches users) and a build with the module (VORN_BUILD_FRONTEND).
# Example: bench/http_bench.sh build --rounds 7 --seconds 5
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$here/build}")
shift || true

if ! command -v php-fpm8.2 >/dev/null && ! command -v php-fpm >/dev/null; then
    echo "http_bench: installing php-fpm"
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends php-fpm
fi
for need in "$build/lib/ngx_http_xasp_module.so" "$build/bin/master" "$build/bin/xasd"; do
    [ -e "$need" ] || { echo "http_bench: $need is missing (build first: scripts/build $build)" >&2; exit 1; }
done

export VORN_XASP_MODULE=$build/lib/ngx_http_xasp_module.so
export VORN_BIN_DIR=$build/bin
export VORN_BINARY_DIR=$build
exec /usr/bin/python3 "$here/bench/http_bench.py" "$@"
