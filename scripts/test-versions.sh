#!/usr/bin/env bash
# Builds the wheel with each CPython given (e.g. 3.10 3.11 3.12, found under
# pyenv), installs it into a virtual environment .venv-VERSION with that
# version's pinned tools, and runs the test suite there against the wheel.
set -euo pipefail
cd "$(dirname "$0")/.."
# Both cores unless the caller asks for fewer (the machine is shared).
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}
root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
for version in "$@"; do
  python=$(ls -d "$root"/versions/"$version".*/bin/python"$version" 2>/dev/null | sort -V | tail -1)
  if [ -z "$python" ]; then echo "no Python $version under $root" >&2; exit 1; fi
  requirements=requirements-dev-$version.txt
  [ -f "$requirements" ] || requirements=requirements-dev.txt
  venv=.venv-$version
  if [ ! -f "$venv/.deps-stamp" ] || [ "$requirements" -nt "$venv/.deps-stamp" ]; then
    "$python" -m venv "$venv"
    "$venv/bin/python" -m pip install --quiet --upgrade pip
    "$venv/bin/python" -m pip install --quiet -r "$requirements"
    touch "$venv/.deps-stamp"
  fi
  dist=build/test-versions/wheel-$version  # not dist/, which `make wheel` clears
  rm -rf "$dist"
  echo "== Python $version: wheel"
  "$venv/bin/python" -m build --wheel --no-isolation --outdir "$dist" .
  "$venv/bin/python" -m pip install --quiet --no-deps --force-reinstall "$dist"/orvenna-*.whl
  echo "== Python $version: tests"
  ORVENNA_WHEEL_DIR="$dist" "$venv/bin/python" -m pytest -q -p no:cacheprovider
done
