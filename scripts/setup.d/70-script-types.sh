#!/usr/bin/env bash
# Installs the TypeScript compiler (the typescript package from the npm
# registry, at the version of types/package-lock.json) into
# types/node_modules: a test checks the example scripts against the script
# API's declaration file with it. Idempotent: npm is skipped when the
# installed tree matches the lock file.
set -euo pipefail
cd "$(dirname "$0")/../.."

dir=types
stamp="$dir/node_modules/.package-lock.json"
if [ -e "$stamp" ] && [ ! "$dir/package-lock.json" -nt "$stamp" ] \
   && [ ! "$dir/package.json" -nt "$stamp" ]; then
  echo "setup script types: npm packages present"
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "setup script types: npm is needed for types/" >&2
  exit 1
fi
npm ci --prefix "$dir" --no-audit --no-fund --loglevel=error
echo "setup script types: npm packages installed in $dir/node_modules"
