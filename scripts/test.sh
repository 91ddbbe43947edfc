#!/usr/bin/env bash
# Builds everything and runs every test: the native GoogleTest suites under ctest, then the
# Python suite under pytest against the freshly built module.
#   SANITIZE=1 scripts/test.sh   builds and tests with ASan + UBSan in build/asan
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

PY=${PYTHON:-python3}
JOBS=${JOBS:-$(nproc)}
if [ "${SANITIZE:-0}" = "1" ]; then
  BUILD=build/asan
  EXTRA=(-DKELVO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
else
  BUILD=build/dev
  EXTRA=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
fi

cmake -S . -B "$BUILD" -G Ninja -DPython_EXECUTABLE="$(command -v "$PY")" "${EXTRA[@]}" >/dev/null
cmake --build "$BUILD" -j "$JOBS"

status=0
ctest --test-dir "$BUILD" -j "$JOBS" --output-on-failure --timeout 300 || status=1

export PYTHONPATH="$PWD/$BUILD/python${PYTHONPATH:+:$PYTHONPATH}"
if [ "${SANITIZE:-0}" = "1" ]; then
  # The interpreter itself is not instrumented: the runtime has to come first.
  export LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
  export ASAN_OPTIONS=detect_leaks=0
fi
"$PY" -m pytest tests/python -q -p no:cacheprovider --timeout 300 --timeout-method=thread || status=1

exit $status
