#!/usr/bin/env bash
# Builds the benchmarks in release mode and prints every benchmark's figures:
# native Google Benchmark binaries first, then the Python scripts under bench/python/.
#   bench/run.sh [filter]    runs only benchmarks whose file name contains `filter`
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
PY=${PYTHON:-python3}
BUILD=build/bench
filter=${1:-}

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVO_BUILD_TESTS=OFF -DKELVO_BUILD_BENCH=ON \
  -DPython_EXECUTABLE="$(command -v "$PY")" >/dev/null
cmake --build "$BUILD" -j "${JOBS:-$(nproc)}"

for bin in "$BUILD"/bench/bench_*; do
  [ -x "$bin" ] || continue
  case "$(basename "$bin")" in *"$filter"*) ;; *) continue ;; esac
  echo "== $(basename "$bin")"
  "$bin" --benchmark_min_time=0.2
done

# The native turn is the floor the Python-backed turn is compared with.
if [ -x "$BUILD/bench/bench_agent_turn_bench" ]; then
  NATIVE_TURN_US=$("$BUILD/bench/bench_agent_turn_bench" --benchmark_format=json --benchmark_min_time=0.2 2>/dev/null |
    "$PY" -c 'import json,sys; print(json.load(sys.stdin)["benchmarks"][0]["real_time"])' || echo 0)
  export NATIVE_TURN_US
fi

export PYTHONPATH="$PWD/$BUILD/python${PYTHONPATH:+:$PYTHONPATH}"
for script in bench/python/*.py; do
  [ -e "$script" ] || continue
  case "$(basename "$script")" in *"$filter"*) ;; *) continue ;; esac
  echo "== $(basename "$script")"
  "$PY" "$script"
done
