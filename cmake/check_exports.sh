#!/bin/sh
# Usage: check_exports.sh elf|pe LIBRARY VERSION_SCRIPT
# Passes when the library exports exactly the names the version script lists
# as global and, for a Windows DLL, imports no C++ or threads runtime DLL
# that the folder it is loaded from would lack (the plugins link it statically).
set -eu
kind=$1
lib=$2
expected=$(sed -n '/global:/,/local:/p' "$3" | grep -v ':' | tr -d ' \t;' | grep -v '^$' | sort | tr '\n' ' ')

case $kind in
  elf)
    exports=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort | tr '\n' ' ')
    ;;
  pe)
    dump=$(x86_64-w64-mingw32-objdump -p "$lib")
    exports=$(printf '%s\n' "$dump" |
      sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk '/^\t\[/ {print $NF}' | sort | tr '\n' ' ')
    imports=$(printf '%s\n' "$dump" | awk '/DLL Name:/ {print $NF}' | tr '\n' ' ')
    for dll in $imports; do
      case $dll in
        lib*|LIB*) echo "imports the runtime DLL $dll (link it statically)"; exit 1 ;;
      esac
    done
    ;;
  *)
    echo "unknown kind $kind"; exit 2 ;;
esac

if [ "$exports" != "$expected" ]; then
  echo "exports: $exports"
  echo "expected: $expected"
  exit 1
fi
echo "exports exactly: $expected"
