#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (build-fuzz/) and runs each for the given
# time, side by side at the lowest priority. New inputs that reach new code are merged into the
# committed corpus (tests/fuzz/corpus/<target>), which scripts/test replays; a crash leaves its
# input in build-fuzz/findings/<target>/ and fails the run.
#   bench/fuzz.sh [seconds per target, default 600] [targets...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-600}"
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(config_reader request_bodies controller_scheme token multipart image_header)

# libstdc++ 12's <expected> needs clang 16; Debian 12 carries it with its libFuzzer.
if ! command -v clang++-16 >/dev/null || [ ! -d /usr/lib/llvm-16/lib/clang/16/lib/linux ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y clang-16 libclang-rt-16-dev >/dev/null
fi

dir=build-fuzz
if [ ! -f "$dir/build.ninja" ]; then
  CC=clang-16 CXX=clang++-16 cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DNORVANE_FUZZ=ON -DNORVANE_TESTS=OFF
fi
cmake --build "$dir" -- "${targets[@]/#/fuzz_}"

pids=()
for t in "${targets[@]}"; do
  work="$dir/corpus/$t" findings="$dir/findings/$t"
  mkdir -p "$work" "$findings"
  # Reports of leaks and undefined behaviour end the run like a crash does.
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 nice -n 19 "$dir/tests/fuzz/fuzz_$t" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -artifact_prefix="$findings/" -print_final_stats=1 \
    "$work" "tests/fuzz/corpus/$t" >"$dir/fuzz_$t.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz_${targets[$i]}: clean after ${seconds}s ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$dir/fuzz_${targets[$i]}.log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz_${targets[$i]}: FAILED, see $dir/fuzz_${targets[$i]}.log and $dir/findings/${targets[$i]}/"
    failed=1
  fi
done
# Keep only inputs that add coverage to what is committed.
for t in "${targets[@]}"; do
  "$dir/tests/fuzz/fuzz_$t" -merge=1 "tests/fuzz/corpus/$t" "$dir/corpus/$t" >/dev/null 2>&1 || true
done
exit $failed
