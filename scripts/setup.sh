#!/usr/bin/env bash
# Installs what the build and the tests need, skipping whatever is already there.
#   SETUP_DRY_RUN=1 scripts/setup.sh   only says what it would install
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DRY_RUN=${SETUP_DRY_RUN:-0}

APT_PACKAGES=(
  build-essential ninja-build ccache pkg-config
  libboost1.81-dev libboost-url1.81-dev libssl-dev libcurl4-openssl-dev
  nlohmann-json3-dev libfyaml-dev libre2-dev libicu-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  tmux
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev
)
PIP_PACKAGES=(pytest pytest-asyncio pytest-timeout scikit-build-core)

# The oldest cmake and ninja the build accepts, as its own files ask for them.
CMAKE_MIN=$(sed -nE 's/^cmake_minimum_required\(VERSION ([0-9.]+).*/\1/p' "$ROOT/CMakeLists.txt")
NINJA_MIN=$(sed -nE 's/^ninja\.version = ">=([0-9.]+)".*/\1/p' "$ROOT/pyproject.toml")

# Whether command $1 answers `--version` with a version of at least $2. Only a command that
# answers counts: an importable `cmake` module proves nothing (from the repository root our
# cmake/ folder imports as a namespace package), and a pyenv shim stands on PATH even for a
# command the selected Python does not have.
usable_tool() {
  local version
  command -v "$1" >/dev/null 2>&1 || return 1
  version=$("$1" --version </dev/null 2>/dev/null | grep -oE '[0-9]+(\.[0-9]+)+' | head -n 1) || return 1
  [ -n "$version" ] || return 1
  [ "$(printf '%s\n' "${2:-0}" "$version" | sort -V | head -n 1)" = "${2:-0}" ]
}

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ] && [ "$DRY_RUN" = "1" ]; then
  echo "setup: would apt-get install ${missing[*]}"
elif [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "setup: installing ${missing[*]} with apt-get (a few minutes on a fresh machine)"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

PY=${PYTHON:-python3}
pip_missing=()
for p in "${PIP_PACKAGES[@]}"; do
  mod=${p//-/_}
  case "$p" in
    pytest-asyncio) mod=pytest_asyncio ;;
    pytest-timeout) mod=pytest_timeout ;;
    scikit-build-core) mod=scikit_build_core ;;
  esac
  if ! "$PY" -c "import $mod" >/dev/null 2>&1; then
    pip_missing+=("$p")
  fi
done
# cmake and ninja come from pip when PATH has no usable one (the apt list's ninja-build may be
# installed and still not be the ninja on PATH).
tool_min() { case "$1" in cmake) echo "${CMAKE_MIN:-0}" ;; ninja) echo "${NINJA_MIN:-0}" ;; esac; }
tools_missing=()
for tool in cmake ninja; do
  if ! usable_tool "$tool" "$(tool_min "$tool")"; then
    tools_missing+=("$tool")
    pip_missing+=("$tool>=$(tool_min "$tool")")
  fi
done
if [ ${#pip_missing[@]} -gt 0 ] && [ "$DRY_RUN" = "1" ]; then
  echo "setup: would pip install ${pip_missing[*]}"
elif [ ${#pip_missing[@]} -gt 0 ]; then
  echo "setup: pip installing ${pip_missing[*]}"
  "$PY" -m pip install -q --disable-pip-version-check --root-user-action=ignore "${pip_missing[@]}"
  # pyenv puts a new command on PATH only through a shim, which it writes on a rehash.
  if command -v pyenv >/dev/null 2>&1; then pyenv rehash || true; fi
  for tool in "${tools_missing[@]}"; do
    if ! usable_tool "$tool" "$(tool_min "$tool")"; then
      echo "setup: pip installed $tool, but the $tool on PATH is still missing or older than" \
           "$(tool_min "$tool"): put the folder where $PY installs commands first on PATH" \
           "(for a virtual environment, activate it)" >&2
      exit 1
    fi
  done
fi
