#!/usr/bin/env bash
# Installs the package into the current Python and runs the demo.
#   JOBS=2 scripts/demo.sh   builds with two parallel jobs (every processor by default)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
PY=${PYTHON:-python3}
JOBS=${JOBS:-$(nproc)}
LOG=build/demo-install.log
mkdir -p build

# pip says nothing while the native module builds, which takes long enough to pass for a hang:
# say what is coming, then show the build's own progress out of pip's verbose output.
echo "demo: building the native module and installing kelvo_agents into $("$PY" -c 'import sys; print(sys.prefix)')"
echo "demo: a first build usually takes about 5 minutes on 8 cores, about 18 at two jobs" \
     "(this one runs $JOBS; later builds reuse build/wheel)"
echo "demo: pip's whole output goes to $LOG"
export CMAKE_BUILD_PARALLEL_LEVEL=$JOBS
set +e
"$PY" -m pip install -v --disable-pip-version-check --root-user-action=ignore --no-build-isolation . 2>&1 \
  | tee "$LOG" | sed -u -nE 's/^[[:space:]]*((\*\*\* |\[[0-9]+\/[0-9]+\] ).*)$/  \1/p'
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  echo "demo: the build or install failed (pip exited with $status); the end of $LOG:" >&2
  tail -n 40 "$LOG" >&2
  exit "$status"
fi
echo "demo: installed in $((SECONDS / 60)) min $((SECONDS % 60)) s; running scripts/demo.py"
"$PY" scripts/demo.py
