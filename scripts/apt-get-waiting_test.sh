#!/usr/bin/env bash
# apt-get-waiting against a stand-in apt-get on the PATH, which fails on a
# lock held by another apt for its first tries, or fails for another reason.
# Nothing on the machine is locked or installed.
set -euo pipefail
script=$(cd "$(dirname "$0")" && pwd)/apt-get-waiting
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
# The stand-in: notes its arguments, then fails as apt-get 2.6 does while
# another process holds $FAKE_LOCK, for the first $FAKE_HELD calls; then
# ends with $FAKE_END, saying $FAKE_SAYS on its error output.
cat >"$work/bin/apt-get" <<'EOF'
#!/usr/bin/env bash
echo "$*" >>"$FAKE_CALLS"
calls=$(wc -l <"$FAKE_CALLS")
if ((calls <= FAKE_HELD)); then
  echo "E: Could not get lock $FAKE_LOCK. It is held by process 4242 (unattended-upgr)" >&2
  echo "N: Be aware that removing the lock file is not a solution and may break your system." >&2
  echo "E: Unable to lock directory ${FAKE_LOCK%lock}" >&2
  exit 100
fi
[[ -z $FAKE_SAYS ]] || echo "$FAKE_SAYS" >&2
exit "$FAKE_END"
EOF
chmod +x "$work/bin/apt-get"

failed=0
fail() {
  echo "FAILED: $case: $*" >&2
  failed=1
}

# name | lock | held for | apt-get's end | what it says | wait bound (s) | arguments |
#   status expected | calls expected | "waiting" said | error output expected to hold
cases=(
  "the lists' lock, then an update|/var/lib/apt/lists/lock|3|0|W: a warning of the update||update -qq|0|4|1|W: a warning of the update"
  "the downloads' lock, then an install|/var/cache/apt/archives/lock|2|0|||install -y -qq cmake|0|3|1|"
  "another failure is not waited for|/var/lib/apt/lists/lock|0|100|E: Unable to locate package nosuch||install -y nosuch|100|1|0|E: Unable to locate package nosuch"
  "a lock held past the bound|/var/lib/apt/lists/lock|99|0||0|update -qq|100|1|0|E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242"
)
for row in "${cases[@]}"; do
  IFS='|' read -r case lock held end says bound args want_status want_calls want_said want_err <<<"$row"
  : >"$work/calls"
  status=0
  # shellcheck disable=SC2086  # the row's arguments, split as a command line would be
  env PATH="$work/bin:$PATH" FAKE_CALLS="$work/calls" FAKE_LOCK="$lock" FAKE_HELD="$held" FAKE_END="$end" \
    FAKE_SAYS="$says" TAVRO_APT_PAUSE=0 ${bound:+TAVRO_APT_WAIT=$bound} \
    "$script" $args >"$work/out" 2>"$work/err" || status=$?
  [[ $status == "$want_status" ]] || fail "ended with $status, not $want_status; it said: $(cat "$work/err")"
  calls=$(wc -l <"$work/calls")
  [[ $calls == "$want_calls" ]] || fail "apt-get ran $calls times, not $want_calls"
  # apt-get itself waits for the dpkg lock, for what is left of the bound.
  limit=${bound:-900}
  first=1
  while read -r call; do
    if [[ $call =~ ^-o\ DPkg::Lock::Timeout=([0-9]+)\ (.*)$ && ${BASH_REMATCH[2]} == "$args" ]] &&
       ((BASH_REMATCH[1] <= limit && (!first || BASH_REMATCH[1] >= limit - 1))); then
      first=0
    else
      fail "apt-get ran as '$call', not with the dpkg lock's wait (up to $limit s) and '$args'"
    fi
  done <"$work/calls"
  said=$(grep -c "^another apt is running (process 4242 (unattended-upgr) holds $lock): waiting for it, up to 15 minutes$" "$work/err" || true)
  [[ $said == "$want_said" ]] || fail "said it waits for another apt $said times, not $want_said: $(cat "$work/err")"
  if ((status == 0)) && grep -q "Could not get lock" "$work/err"; then
    fail "showed the lock's errors of tries it made again: $(cat "$work/err")"
  fi
  [[ -z $want_err ]] || grep -qF "$want_err" "$work/err" || fail "didn't pass on '$want_err': $(cat "$work/err")"
  [[ ! -s $work/out ]] || fail "wrote to its standard output: $(cat "$work/out")"
done

exit "$failed"
