#!/usr/bin/env bash
# Clang's thread-safety analysis over every C++ file of the project's own:
# each library, test, tool and benchmark is parsed and checked
# (-fsyntax-only with -Werror=thread-safety, CMakeLists.txt) in build-tsa/
# (or $TSA_BUILD_DIR), without code generation or linking. A lock taken
# where the annotations (common/mutex.h) do not allow it fails the run.
# What the sources include from the build (the generated protocol
# headers, the bundled script packages) is made first, as in any build.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${TSA_BUILD_DIR:-build-tsa}

CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DVANTOR_SYNTAX_ONLY=ON >/dev/null
# ccache passes each run through: a syntax-only run writes no object to keep.
export CCACHE_DISABLE=1

# The C++ objects of every target.
mapfile -t objects < <(ninja -C "$BUILD_DIR" -t targets all |
  awk -F': ' '$2 ~ /^CXX_COMPILER__/ {print $1}')
if [ "${#objects[@]}" -eq 0 ]; then
  echo "thread-safety: no C++ object in $BUILD_DIR" >&2
  exit 1
fi
echo "thread-safety: checking ${#objects[@]} compile units"
# The files never exist (nothing is written), so each run checks them all.
ninja -C "$BUILD_DIR" -j "$(nproc)" "$@" "${objects[@]}"
