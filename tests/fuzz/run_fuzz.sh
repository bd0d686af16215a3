#!/usr/bin/env bash
# Builds the wire fuzz target with clang and runs it for a bounded time.
#   run_fuzz.sh BUILD_DIR [SECONDS]
# Exits 77 (skipped) when clang is absent.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$1"
seconds="${2:-30}"
clang="$(command -v clang++ || true)"
if [ -z "$clang" ]; then
  echo "clang++ is not installed: the fuzz run is skipped"
  exit 77
fi
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S "$here" -B "$build" "${generator[@]}" -DCMAKE_CXX_COMPILER="$clang" -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" -j2
corpus="$build/corpus"
mkdir -p "$corpus"
"$build/wire_fuzz_seeds" "$corpus"
cd "$build"
exec "$build/wire_request_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "$corpus"
