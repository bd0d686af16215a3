#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs one for a bounded time.
#   run_fuzz.sh BUILD_DIR build              configure and build every target
#   run_fuzz.sh BUILD_DIR TARGET [SECONDS]   run one target (default 30 s) on
#                                            a corpus seeded from the tests' fixtures
# Exits 77 (skipped) when clang is absent.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(mkdir -p "$1" && cd "$1" && pwd)"
what="$2"
seconds="${3:-30}"
clang="$(command -v clang++ || true)"
if [ -z "$clang" ]; then
  echo "clang++ is not installed: the fuzz run is skipped"
  exit 77
fi
if [ "$what" = "build" ]; then
  generator=()
  command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
  launcher=()
  command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S "$here" -B "$build" "${generator[@]}" "${launcher[@]}" -DCMAKE_CXX_COMPILER="$clang" -DCMAKE_BUILD_TYPE=Debug >/dev/null
  # Half the cores, at least two: the phone target compiles most of the program
  # again with clang while the rest of the suite runs beside it.
  jobs=$(( $(nproc) / 2 ))
  [ "$jobs" -lt 2 ] && jobs=2
  exec cmake --build "$build" -j "$jobs"
fi

# Inputs no larger than the thing they stand for needs: a database file of
# small pages, a settings file, one frame's worth of text.
case "$what" in
  damaged_db_fuzz) max_len=32768 ;;
  settings_fuzz | credentials_fuzz) max_len=16384 ;;
  *) max_len=8192 ;;
esac
corpus="$build/corpus/$what"
mkdir -p "$corpus"
if [ "$what" = "wire_request_fuzz" ]; then
  "$build/wire_fuzz_seeds" "$corpus"
elif [ "$what" = "wire_reader_fuzz" ]; then
  "$build/wire_reader_fuzz_seeds" "$corpus"
elif [ "$what" = "phone_request_fuzz" ]; then
  "$build/phone_fuzz_seeds" "$corpus"
else
  "$build/fuzz_seeds" "$what" "$corpus"
fi
# The file targets write and sync on every input: keep their scratch files in memory.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
cd "$build"
exec "$build/$what" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 -error_exitcode=1 -timeout_exitcode=1 \
  -print_final_stats=1 "$corpus"
