#!/usr/bin/env bash
# Prints the path of a Python 3.13 interpreter: $PYTHON if set, else python3.13
# on PATH, else the newest 3.13 under pyenv. Each candidate must really run.
set -u
is_313() { "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1; }
candidates=()
[ -n "${PYTHON:-}" ] && candidates+=("$PYTHON")
candidates+=("$(command -v python3.13 2>/dev/null)")
root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
for p in $(ls -d "$root"/versions/3.13.*/bin/python3.13 2>/dev/null | sort -V -r); do candidates+=("$p"); done
for c in "${candidates[@]}"; do
  if [ -n "$c" ] && is_313 "$c"; then echo "$c"; exit 0; fi
  if [ -n "${PYTHON:-}" ] && [ "$c" = "$PYTHON" ]; then echo "PYTHON=$PYTHON is not a working Python 3.13" >&2; exit 1; fi
done
echo "no Python 3.13 found (tried PATH and pyenv); set PYTHON=/path/to/python3.13" >&2
exit 1
