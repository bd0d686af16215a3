#!/usr/bin/env bash
# Builds the wire fuzz target with clang and runs it for a bounded time.
#   run_fuzz.sh BUILD_DIR [SECONDS] [TARGET SEEDS]
# Exits 77 (skipped) when clang is absent.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$1"
seconds="${2:-30}"
target="${3:-wire_request_fuzz}"
seeds="${4:-wire_fuzz_seeds}"
clang="$(command -v clang++ || true)"
if [ -z "$clang" ]; then
  echo "clang++ is not installed: the fuzz run is skipped"
  exit 77
fi
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S "$here" -B "$build" "${generator[@]}" -DCMAKE_CXX_COMPILER="$clang" -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" -j2 --target "$target" "$seeds"
corpus="$build/corpus${3:+-$target}"
mkdir -p "$corpus"
"$build/$seeds" "$corpus"
cd "$build"
exec "$build/$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "$corpus"
