#!/usr/bin/env bash
# Makes the wine prefix PREFIX that the tests start Windows programs in, when
# it is missing: once, whoever asks first and however many ask at once
# (scripts/run-tests before its first ctest; ctest's fixture `wine_prefix`
# before the first test of the Linux build that starts a Windows program,
# whatever ran ctest). Two wines making one prefix at once fail ("wine didn't
# start"), and a test that makes it spends its own time limit on it.
#
#   make_wine_prefix.sh PREFIX
#
# The prefix is made beside PREFIX and renamed into place once its wine has
# ended, so a prefix there is always whole, even after a making cut short.
# Wine runs with no output of the caller's attached, and its server is waited
# for: a server left holding ctest's pipes would have ctest wait for it.
# Without wine there is nothing to make: the tests that need it skip.
set -euo pipefail
prefix=$1
if ! command -v wine >/dev/null || ! command -v wineserver >/dev/null; then
  echo "wine isn't installed: no prefix to make"
  exit 0
fi
[[ -d $prefix ]] && exit 0

mkdir -p "$(dirname "$prefix")"
exec 9>"$prefix.lock"
flock 9
[[ -d $prefix ]] && exit 0
# What a making cut short left.
rm -rf "$prefix".making-*
making=$prefix.making-$$
echo "making wine's prefix $prefix"
run_wine=$(dirname "$0")/run_wine.sh
wine_env=(WINEPREFIX="$making" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=")
status=0
env -u DISPLAY "${wine_env[@]}" "$run_wine" cmd /c exit </dev/null >/dev/null 2>&1 || status=$?
env -u DISPLAY "${wine_env[@]}" wineserver -w </dev/null >/dev/null 2>&1 || true
if ((status != 0)) || [[ ! -f $making/system.reg ]]; then
  rm -rf "$making"
  echo "wine couldn't make its prefix $prefix (wine ended with $status)" >&2
  exit 1
fi
mv -T "$making" "$prefix"
