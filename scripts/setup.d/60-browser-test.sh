#!/usr/bin/env bash
# Installs what the console's real-browser test (tests/browser) needs:
# Debian's chromium (with a CJK font, so that the scripts' and the driver's
# Chinese texts are legible in the test's screenshot), and puppeteer-core from
# the npm registry into tests/browser/node_modules (puppeteer-core drives the
# system browser and downloads none). Idempotent: apt is skipped when the
# packages are installed, npm when the installed tree matches the lock file.
set -euo pipefail
cd "$(dirname "$0")/../.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
missing=()
for p in chromium fonts-wqy-microhei; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup browser test: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

dir=tests/browser
stamp="$dir/node_modules/.package-lock.json"
if [ -e "$stamp" ] && [ ! "$dir/package-lock.json" -nt "$stamp" ] \
   && [ ! "$dir/package.json" -nt "$stamp" ]; then
  echo "setup browser test: npm packages present"
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "setup browser test: npm is needed for tests/browser" >&2
  exit 1
fi
PUPPETEER_SKIP_DOWNLOAD=1 npm ci --prefix "$dir" --no-audit --no-fund --loglevel=error
echo "setup browser test: npm packages installed in $dir/node_modules"
