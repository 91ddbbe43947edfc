#!/usr/bin/env bash
# Installs the package into the current Python and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
PY=${PYTHON:-python3}
"$PY" -m pip install -q --disable-pip-version-check --root-user-action=ignore --no-build-isolation .
"$PY" scripts/demo.py
