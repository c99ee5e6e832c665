#!/usr/bin/env bash
# Shared by the benchmarks' run scripts (sourced): figures as medians with
# their spread, and RESULTS.md written from the last two runs.
#
# A run keeps its rows in bench/<name>/runs/<UTC time>.run: its description
# on the first line, then one table row per line, each headed by a key that
# names the measure ("key<TAB>| measure | … |"), a line "partial<TAB>…" when
# it took only some sections, notes ("note<TAB>text" on the whole run, or
# "note<TAB>keys<TAB>text" on the rows whose keys begin with one of the
# space-separated keys) and, where the benchmark names the code it measures,
# the line "engine<TAB>commit<TAB>text": the commit that code was built
# from (empty where that is not known) and what the run knew of it. RESULTS.md shows each measure from the two newest runs that
# took it (a "run" column, 1 the oldest), between the markers
# <!-- bench-<name>:begin --> and <!-- bench-<name>:end -->; the rest of the
# file is left as it is. Running a benchmark twice, at different times,
# gives both runs' figures; `bench/results.sh <name>` writes the file again
# from the runs kept.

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

# measured_code <name>: the code a benchmark measures, as git pathspecs
# (code_paths) and in words (code_about); fails for a benchmark that names
# none. A commit that touches any of it makes what the runs before it
# measured an older engine.
measured_code() {
  case $1 in
    sync)
      code_paths=(launcher common bench/sync/driver.cpp CMakeLists.txt CMakePresets.json cmake/warnings.cmake
        ':(exclude)*_test.cpp' ':(exclude)*/testing/*')
      code_about="A run's engine is the code the driver is built from: launcher/ and common/ without their tests, bench/sync/driver.cpp and the build's settings (CMakeLists.txt, CMakePresets.json, cmake/warnings.cmake); a commit that touches any of it is a change of the engine."
      ;;
    *) return 1 ;;
  esac
}

# A commit as "abc1234 (YYYY-MM-DD HH:MM UTC)".
commit_when() { TZ=UTC git -C "$repo" log -1 --format='%h (%cd)' --date='format-local:%Y-%m-%d %H:%M UTC' "$1"; }

# code_record <name>: the "engine" line of a run that starts now: the
# commit its code was built from, and the commit that last changed that code.
# Uncommitted changes to it leave the commit field empty, as the commit then
# does not say what was measured.
code_record() {
  measured_code "$1" || return 0
  local head last dirty text
  if ! head=$(git -C "$repo" rev-parse -q --verify 'HEAD^{commit}' 2>/dev/null); then
    printf 'engine\t\tnot known: not built from a git checkout\n'
    return
  fi
  last=$(git -C "$repo" log -1 --format=%H HEAD -- "${code_paths[@]}")
  dirty=$(git -C "$repo" status --porcelain --untracked-files=no -- "${code_paths[@]}" | wc -l)
  text="built from commit $(commit_when "$head"), its code last changed in $(commit_when "$last")"
  if ((dirty > 0)); then
    text+=", with uncommitted changes to $dirty of its files"
    head=""
  fi
  printf 'engine\t%s\t%s\n' "$head" "$text"
}

# code_since <commit>: whether the code measured at that commit has changed
# since, up to the checkout's HEAD, in a sentence.
code_since() {
  local list=() now
  now=$(git -C "$repo" rev-parse -q --short --verify 'HEAD^{commit}' 2>/dev/null) || return 0
  if ! git -C "$repo" merge-base --is-ancestor "$1" HEAD 2>/dev/null; then
    echo "Its commit is not in the history up to commit $now, so whether its code changed since is not known."
    return
  fi
  mapfile -t list < <(git -C "$repo" log --reverse --format=%h "$1..HEAD" -- "${code_paths[@]}")
  case ${#list[@]} in
    0) echo "Its code is unchanged since, up to commit $now." ;;
    1) echo "Since then its code changed in one commit up to commit $now: ${list[0]}." ;;
    *)
      local joined
      joined=$(printf '%s, ' "${list[@]}")
      echo "Since then its code changed in ${#list[@]} commits up to commit $now: ${joined%, }."
      ;;
  esac
}

# write_results <name> <results file> <title>: each measure from the two
# newest runs that took it, written into the results file between its
# markers. The measures are those of the newest whole run and of the runs
# after it that took only some sections (their "partial" line), so a run of
# one section leaves the others' rows as they were; a measure no longer taken
# goes with the next whole run. Each run says what it measured ("engine"),
# and whether that code changed since. A note on some rows comes from the
# runs whose rows are shown; one that not all of them have says whose it is.
write_results() {
  local name=$1 results=$2 title=$3 dir
  dir=$(results_runs "$name")
  local runs=()
  mapfile -t runs < <(ls "$dir"/*.run 2>/dev/null | sort)
  ((${#runs[@]} > 0)) || return 0
  # Each run's "since" sentence, for the runs that name their commit.
  local since_file about="" i commit
  since_file=$(mktemp)
  if measured_code "$name"; then
    about=$code_about
    for i in "${!runs[@]}"; do
      commit=$(awk -F'\t' '$1 == "engine" { print $2; exit }' "${runs[$i]}")
      if [[ -n $commit ]]; then printf '%s\t%s\n' "$((i + 1))" "$(code_since "$commit")" >>"$since_file"; fi
    done
  fi
  local section
  section=$(
    awk -F'\t' -v n=${#runs[@]} -v since_file="$since_file" -v about="$about" '
      # Whether run f shows a row whose key begins with one of the keys.
      function shows(f, keys,   p, np, i, j, t) {
        np = split(keys, p, " ")
        for (j = 1; j <= k; j++)
          for (i = 1; i <= np; i++)
            if (index(order[j], p[i]) == 1)
              for (t = 1; t <= taken[j]; t++) if (took[j, t] == f) return 1
        return 0
      }
      # "run 3" or "runs 1, 2 and 4"
      function run_names(list,   x, m, i, s) {
        m = split(list, x, " ")
        s = m > 1 ? "runs " : "run "
        for (i = 1; i <= m; i++) s = s (i == 1 ? "" : i == m ? " and " : ", ") x[i]
        return s
      }
      BEGIN {
        while ((getline line < since_file) > 0) {
          tab = index(line, "\t")
          since[substr(line, 1, tab - 1)] = substr(line, tab + 1)
        }
      }
      FNR == 1 { file++; description[file] = $0; next }
      FNR == 2 { header[file] = $2; next }
      FNR == 3 { rule[file] = $2; next }
      $1 == "partial" { partial[file] = 1; next }
      $1 == "note" {
        notes[file]++
        if (NF >= 3) { nkeys[file, notes[file]] = $2; note[file, notes[file]] = $3 }
        else { nkeys[file, notes[file]] = ""; note[file, notes[file]] = $2 }
        next
      }
      $1 == "engine" { engine[file] = $3; next }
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
        for (f = 1; f <= n; f++)
          if (used[f]) {
            line = "- run " number[f] ": " description[f]
            if (f in engine) line = line " Engine: " engine[f] "."
            if (f in since) line = line " " since[f]
            print line
          }
        if (about != "") { print ""; print about }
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
        # The notes, each text once, those on the same rows together: a note
        # on the whole run from every run shown, a note on some rows from the
        # runs those rows come from. One that not all of those runs have says
        # whose it is.
        for (f = n; f >= 1; f--) {
          if (!used[f]) continue
          for (j = 1; j <= notes[f]; j++) {
            ks = nkeys[f, j]
            if (!(ks in from)) {
              from[ks] = ""
              for (g = 1; g <= n; g++)
                if (used[g] && (ks == "" || shows(g, ks))) { from[ks] = from[ks] " " g; count[ks]++ }
              if (count[ks]) key_order[++key_count] = ks
            }
            if (index(from[ks] " ", " " f " ") == 0) continue
            id = ks SUBSEP note[f, j]
            if (!(id in has)) { said[++texts] = id; text_key[texts] = ks; text[texts] = note[f, j] }
            if (!((id, f) in counted)) { counted[id, f] = 1; has[id] = number[f] " " has[id]; holders[id]++ }
          }
        }
        for (q = 1; q <= key_count; q++) {
          ks = key_order[q]
          for (i = 1; i <= texts; i++)
            if (text_key[i] == ks && holders[said[i]] == count[ks]) print "\n" text[i]
          # The others by their oldest run (has[] lists a text'"'"'s runs oldest first).
          for (oldest = 1; oldest <= shown; oldest++)
            for (i = 1; i <= texts; i++) {
              id = said[i]
              if (text_key[i] != ks || holders[id] == count[ks]) continue
              split(has[id], x, " ")
              if (x[1] + 0 == oldest) print "\n(" run_names(has[id]) ") " text[i]
            }
        }
      }' "${runs[@]}"
  )
  rm -f "$since_file"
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
