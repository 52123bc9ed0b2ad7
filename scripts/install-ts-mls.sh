#!/usr/bin/env bash
# Installs the independent MLS peer (ts-mls on Node.js) that the interop tests
# drive, into <build-dir>/ts-mls: the driver scripts beside a node_modules
# installed exactly from the committed lock file. Quick when nothing changed;
# reinstalls when the package files or the Node.js version change.
#
# usage: scripts/install-ts-mls.sh <build-dir>
set -euo pipefail

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: $0 <build-dir>" >&2
  exit 2
fi

src="$(cd "$(dirname "$0")/../tests/mls_interop/node" && pwd)"
mkdir -p "$1/ts-mls"
dest="$(cd "$1/ts-mls" && pwd)"

for tool in node npm; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "install-ts-mls: $tool not found (Node.js 20 or later is needed)" >&2
    exit 1
  fi
done
node_major="$(node -p 'process.versions.node.split(".")[0]')"
if [ "$node_major" -lt 20 ]; then
  echo "install-ts-mls: Node.js $(node --version) is too old (20 or later is needed)" >&2
  exit 1
fi

# Parallel builds may run this at the same time for the same folder.
exec 9>"$dest/.install.lock"
flock 9

for f in package.json package-lock.json driver.mjs selftest.mjs; do
  if ! cmp -s "$src/$f" "$dest/$f"; then
    cp "$src/$f" "$dest/$f.tmp"
    mv -f "$dest/$f.tmp" "$dest/$f"
  fi
done

stamp_file="$dest/node_modules/.quendrel-install-stamp"
stamp="$(cat "$dest/package.json" "$dest/package-lock.json" | sha256sum | cut -d' ' -f1) node-$(node --version)"
if [ -f "$stamp_file" ] && [ "$(cat "$stamp_file")" = "$stamp" ]; then
  exit 0
fi

echo "install-ts-mls: installing into $dest"
(cd "$dest" && npm ci --no-audit --no-fund --loglevel=error)
# Only a complete install is stamped, so an interrupted one is redone.
echo "$stamp" >"$stamp_file"
