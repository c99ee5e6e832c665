# Shared by the benchmarks' run scripts (sourced): figures as medians with
# their spread, and RESULTS.md written from the last two runs.
#
# A run keeps its rows in bench/<name>/runs/<UTC time>.run: its description
# on the first line, then one table row per line, each headed by a key that
# names the measure ("key<TAB>| measure | … |"). RESULTS.md shows the two
# newest runs side by side (a "run" column, 1 the older), between the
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

# write_results <name> <results file> <title>: the section of the two newest
# runs, written into the results file between its markers.
write_results() {
  local name=$1 results=$2 title=$3 dir
  dir=$(results_runs "$name")
  local runs=()
  mapfile -t runs < <(ls "$dir"/*.run 2>/dev/null | sort | tail -2)
  ((${#runs[@]} > 0)) || return 0
  local section
  section=$(
    if ((${#runs[@]} == 1)); then
      echo "One run so far (a second run at another time adds its figures beside these):"
    else
      echo "Two runs, at different times; each row's \"run\" says which:"
    fi
    echo
    local i=1 f
    for f in "${runs[@]}"; do
      echo "- run $i: $(head -1 "$f")"
      i=$((i + 1))
    done
    echo
    # The header row of the newest run, with the run column after the measure.
    awk -F'\t' 'NR == 2 { print $2 }' "${runs[-1]}" | sed 's/^| measure |/| measure | run |/'
    awk -F'\t' 'NR == 3 { print $2 }' "${runs[-1]}" | sed 's/^|---|/|---|---|/'
    # Every measure of either run, each run's row in turn; the notes of the
    # newest run that names them.
    awk -F'\t' -v n=${#runs[@]} '
      FNR == 1 { file++; next }
      FNR <= 3 { next }
      $1 == "note" { note[file, ++notes[file]] = $2; next }
      {
        if (!($1 in seen)) { order[++k] = $1; seen[$1] = 1 }
        row[file, $1] = $2
      }
      END {
        for (j = 1; j <= k; j++) {
          key = order[j]
          for (f = 1; f <= n; f++) {
            if (!((f, key) in row)) continue
            r = row[f, key]
            sub(/^\| [^|]* \|/, "&" " " f " |", r)
            if (f > 1) sub(/^\| [^|]* \|/, "| |", r)
            print r
          }
        }
        # Each note once, in the wording of the newest run.
        for (f = n; f >= 1; f--)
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
