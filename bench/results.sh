# Shared by the benchmarks' run scripts (sourced): figures as medians with
# their spread, and RESULTS.md written from the last two runs.
#
# A run keeps its rows in bench/<name>/runs/<UTC time>.run: its description
# on the first line, then one table row per line, each headed by a key that
# names the measure ("key<TAB>| measure | … |"), and a line "partial<TAB>…"
# when it took only some sections. RESULTS.md shows each measure from the
# two newest runs that took it (a "run" column, 1 the oldest), between the
# markers <!-- bench-<name>:begin --> and <!-- bench-<name>:end -->; the
# rest of the file is left as it is. Running a benchmark twice, at
# different times, gives both runs' figures; `bench/results.sh <name>`
# writes the file again from the runs kept.

# The median of a list of numbers (space or line separated).
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.6f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# "median (min–max)" of a list, with $2 decimals (default 2), each scaled by
# $3 (default 1) and followed by the unit $4.
spread() {
  tr ' ' '\n' | grep -v '^$' | sort -g | awk -v d="${1:-2}" -v k="${2:-1}" -v u="${3:-}" '
    { v[NR] = $1 * k }
    END {
      if (NR == 0) { print "?"; exit }
      m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      f = "%." d "f"
      printf f u " (" f "–" f ")\n", m, v[1], v[NR]
    }'
}

# save_run <name> <description> <rows file>: keeps this run's rows.
save_run() {
  local name=$1 description=$2 rows=$3 dir
  dir=$(results_runs "$name")
  mkdir -p "$dir"
  local file
  file=$dir/$(date -u +%Y-%m-%dT%H%M%S).run
  { echo "$description"; cat "$rows"; } >"$file"
  echo "this run's figures: $file"
}

results_runs() { echo "${TAVRO_BENCH_RUNS:-$repo/bench/$1/runs}"; }

# write_results <name> <results file> <title>: each measure from the two
# newest runs that took it, written into the results file between its
# markers. The measures are those of the newest whole run and of the runs
# after it that took only some sections (their "partial" line), so a run of
# one section leaves the others' rows as they were; a measure no longer taken
# goes with the next whole run.
write_results() {
  local name=$1 results=$2 title=$3 dir
  dir=$(results_runs "$name")
  local runs=()
  mapfile -t runs < <(ls "$dir"/*.run 2>/dev/null | sort)
  ((${#runs[@]} > 0)) || return 0
  local section
  section=$(
    awk -F'\t' -v n=${#runs[@]} '
      FNR == 1 { file++; description[file] = $0; next }
      FNR == 2 { header[file] = $2; next }
      FNR == 3 { rule[file] = $2; next }
      $1 == "partial" { partial[file] = 1; next }
      $1 == "note" { note[file, ++notes[file]] = $2; next }
      { key[file, ++keys[file]] = $1; row[file, $1] = $2 }
      END {
        whole = 1
        for (f = n; f >= 1; f--) if (!partial[f]) { whole = f; break }
        for (f = whole; f <= n; f++)
          for (j = 1; j <= keys[f]; j++)
            if (!(key[f, j] in seen)) { seen[key[f, j]] = 1; order[++k] = key[f, j] }
        for (j = 1; j <= k; j++)
          for (f = n; f >= 1 && taken[j] < 2; f--)
            if ((f, order[j]) in row) { took[j, ++taken[j]] = f; used[f] = 1 }
        for (f = 1; f <= n; f++) if (used[f]) number[f] = ++shown
        if (shown == 1) print "One run so far (a second run at another time adds its figures beside these):"
        else if (shown == 2) print "Two runs, at different times; each row'"'"'s \"run\" says which:"
        else print "Runs at different times; each measure shows the two newest that took it, and its \"run\" says which:"
        print ""
        for (f = 1; f <= n; f++) if (used[f]) print "- run " number[f] ": " description[f]
        print ""
        # The header row of the newest run, with the run column after the measure.
        h = header[n]; sub(/^\| measure \|/, "| measure | run |", h); print h
        r = rule[n]; sub(/^\|---\|/, "|---|---|", r); print r
        for (j = 1; j <= k; j++)
          for (t = taken[j]; t >= 1; t--) {
            f = took[j, t]
            r = row[f, order[j]]
            sub(/^\| [^|]* \|/, "&" " " number[f] " |", r)
            if (t < taken[j]) sub(/^\| [^|]* \|/, "| |", r)
            print r
          }
        # Each note once, in the wording of the newest run that has it.
        for (f = n; f >= 1; f--)
          if (used[f])
            for (j = 1; j <= notes[f]; j++)
              if (!(note[f, j] in said)) { said[note[f, j]] = 1; print "\n" note[f, j] }
      }' "${runs[@]}"
  )
  local begin="<!-- bench-$name:begin -->" end="<!-- bench-$name:end -->"
  if [[ -f $results ]] && grep -q "$begin" "$results"; then
    awk -v b="$begin" -v e="$end" -v t="$section" '
      $0 == b { print; print t; skip = 1; next }
      $0 == e { skip = 0 }
      !skip' "$results" >"$results.new" && mv "$results.new" "$results"
  else
    printf '# %s\n\n%s\n%s\n%s\n' "$title" "$begin" "$section" "$end" >"$results"
  fi
  echo "written to $results"
}

# Run by itself: `bench/results.sh <name>` writes bench/<name>/RESULTS.md
# again from the runs kept.
if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  set -euo pipefail
  cd "$(dirname "$0")/.."
  repo=$PWD
  [[ $# -eq 1 ]] || { echo "usage: bench/results.sh <sync|launcher>" >&2; exit 2; }
  case $1 in
    sync) write_results sync "$repo/bench/sync/RESULTS.md" "Sync benchmark results" ;;
    launcher) write_results launcher "$repo/bench/launcher/RESULTS.md" "Launcher benchmark results" ;;
    *) echo "no benchmark $1" >&2; exit 2 ;;
  esac
fi
