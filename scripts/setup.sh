#!/usr/bin/env bash
# Installs what the build and the tests need, skipping whatever is already there.
set -euo pipefail

APT_PACKAGES=(
  build-essential ninja-build ccache pkg-config
  libboost1.81-dev libboost-url1.81-dev libssl-dev libcurl4-openssl-dev
  nlohmann-json3-dev libyaml-cpp-dev libre2-dev libicu-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev
)
PIP_PACKAGES=(pytest pytest-asyncio pytest-timeout scikit-build-core cmake ninja)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "setup: installing ${missing[*]}"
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
if [ ${#pip_missing[@]} -gt 0 ]; then
  echo "setup: pip installing ${pip_missing[*]}"
  "$PY" -m pip install -q --disable-pip-version-check --root-user-action=ignore "${pip_missing[@]}"
fi
