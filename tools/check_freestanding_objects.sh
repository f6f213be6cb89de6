#!/usr/bin/env bash
# Usage: check_freestanding_objects.sh "allowed undefined symbols" object...
# Fails when the objects together need a symbol outside the allowed list, or contain an
# instruction that uses the SSE (xmm/ymm/zmm) or x87 registers.
set -euo pipefail
allowed=" $1 "
shift
nm=${NM:-nm}
objdump=${OBJDUMP:-objdump}
status=0
symbols() { $nm "$@" 2>/dev/null | awk 'NF >= 2 && $NF !~ /:$/ {print $NF}' | sort -u; }
defined=$(symbols --defined-only "$@")
for sym in $(symbols --undefined-only "$@"); do
  grep -qx -- "$sym" <<<"$defined" && continue
  case "$allowed" in *" $sym "*) ;; *) echo "freestanding check: undefined symbol $sym"; status=1;; esac
done
if $objdump -d --no-show-raw-insn "$@" | grep -E '%(x|y|z)mm[0-9]|%st(\(|\b)|\bf(ld|st|add|mul|div|xch|ninit|xsave|xrstor)' | head -5; then
  echo "freestanding check: SSE or x87 instructions found"; status=1
fi
exit $status
