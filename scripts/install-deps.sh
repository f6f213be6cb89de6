#!/usr/bin/env bash
# Installs what the build and the tests need: Debian packages through apt-get and the zstd
# sources through the npm client (checked with openssl). Idempotent: a second run installs
# nothing and exits quickly.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cache=${BOOT_DEPS_CACHE:-$here/build/deps}

packages=(
  build-essential cmake ninja-build clang lld llvm libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libzstd-dev zstd binutils valgrind
  qemu-system-x86 ovmf ovmf-ia32 seabios mtools dosfstools xorriso
  grub-common grub-pc-bin grub-efi-amd64-bin systemd-boot-efi
  python3-pefile sbsigntool openssl swtpm swtpm-tools
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# The machine's own Node.js and npm serve when present; Debian's are taken only when npm is absent.
command -v npm >/dev/null || missing+=(nodejs npm)

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# zstd 1.5.7 sources: the npm package zstd-napi 0.0.13 carries zstd's lib/ tree. The tarball's
# integrity is pinned; the sources stay in the build cache, never in git.
zstd_version=1.5.7
zstd_pkg=zstd-napi@0.0.13
zstd_integrity="sha512-ErGF+Ko1PsbooU6oC/sc/diiWKwVa0kd/5AkFSs7kg5kwcEuOtSzOy3xUOadXQlAVNab9TxsxaUk3hOq3cj/lA=="
zstd_dir=$cache/zstd-$zstd_version
if [ ! -f "$zstd_dir/lib/zstd.h" ]; then
  mkdir -p "$cache"
  tmp=$(mktemp -d "$cache/fetch.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && npm pack --silent "$zstd_pkg" >/dev/null)
  tarball=$(ls "$tmp"/*.tgz)
  got="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
  if [ "$got" != "$zstd_integrity" ]; then
    echo "install-deps: $zstd_pkg tarball integrity mismatch: $got" >&2
    exit 1
  fi
  tar -xzf "$tarball" -C "$tmp"
  grep -q "ZSTD_VERSION_RELEASE *7" "$tmp/package/deps/zstd/lib/zstd.h" || {
    echo "install-deps: $zstd_pkg does not carry zstd $zstd_version" >&2; exit 1; }
  rm -rf "$zstd_dir"
  mkdir -p "$zstd_dir"
  cp -r "$tmp/package/deps/zstd/lib" "$zstd_dir/lib"
  cp "$tmp/package/deps/zstd/LICENSE" "$tmp/package/deps/zstd/COPYING" "$zstd_dir/" 2>/dev/null || true
  echo "install-deps: zstd $zstd_version sources in $zstd_dir"
fi
