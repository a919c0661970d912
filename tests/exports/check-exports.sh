#!/bin/sh
# Compares the dynamic symbols that a shared library defines with a list.
set -eu
lib=$1
expected=$2
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
want=$(grep -v '^#' "$expected" | sort)
if [ "$actual" != "$want" ]; then
  echo "exported symbols of $lib differ from $expected:"
  printf '%s\n' "$actual" > /tmp/qf-exports-actual.$$
  printf '%s\n' "$want" | diff -u - /tmp/qf-exports-actual.$$ || true
  rm -f /tmp/qf-exports-actual.$$
  exit 1
fi
echo "exports match: $(echo "$actual" | wc -l) symbols"
