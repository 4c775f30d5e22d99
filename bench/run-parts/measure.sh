# shellcheck shell=bash
# Running regbench against a server and keeping its figures; sourced by
# bench/run.

declare -A samples   # "what|server|row" -> the values of the rounds
declare -A failed    # "server|row" -> 1 when a run saw errors

add_sample() { samples[$1]="${samples[$1]:-} $2"; }

# The number after "NAME": in a one-line JSON object (regbench --json).
json_number() { sed -n "s/.*\"$1\":\(-\{0,1\}[0-9.e+-]*\).*/\1/p" <<<"$2"; }

client_threads() { [ "$1" -gt 1 ] && echo 4 || echo 1; }

# The flags that make regbench speak to a server of this kind: Redis's
# protocol, or (the second reference answers every lookup with one fixed
# reply) a check of the result only.
kind_flags() {
  case "${kind_of[$1]:-}" in
    redis) echo "--proto resp" ;;
    ref_*) echo "--check result" ;;
  esac
}

# regbench_json SERVER ARGS...: regbench's JSON summary of a run against
# SERVER, its CPU time measured; empty (after a note) when it failed to run.
# A run that saw errors still prints its summary, with "errors" above 0.
regbench_json() {
  local server="$1" output status=0
  shift
  # shellcheck disable=SC2046  # the kind's flags are separate words
  output="$("$build_dir/bin/regbench" --port "${port[$server]}" --json --server-pid "${pid[$server]}" \
    $(kind_flags "$server") "$@" 2>"$work/regbench.err")" || status=$?
  if [ "$status" -ne 0 ]; then
    note "regbench against $server ($*) exited with $status: $(grep -v 'connections idle' "$work/regbench.err" | head -1)"
  fi
  grep '^{' <<<"$output" || true
}

# measure SERVER OP CONNS PIPELINE [ARGS...]: one run; prints
# "ops p99_us cpu_us_per_op errors" (errors 1 when the run did not finish).
measure() {
  local server="$1" op="$2" conns="$3" pipeline="$4" summary
  shift 4
  summary="$(regbench_json "$server" --op "$op" --conns "$conns" --pipeline "$pipeline" \
    --threads "$(client_threads "$conns")" --duration "$duration" "$@")"
  if [ -z "$summary" ]; then
    echo "0 0 0 1"
    return
  fi
  local ops p99 cpu window errors
  ops="$(json_number ops_per_s "$summary")"
  p99="$(json_number p99_us "$summary")"
  cpu="$(json_number server_cpu_s "$summary")"
  window="$(json_number window_s "$summary")"
  errors="$(json_number errors "$summary")"
  echo "$ops $p99 $(awk -v c="${cpu:-0}" -v o="$ops" -v w="$window" \
    'BEGIN { if (o > 0 && w > 0) printf "%.3f", c * 1e6 / (o * w); else print 0 }') ${errors:-1}"
}

median() { tr ' ' '\n' <<<"${samples[$1]:-}" | grep . | sort -g |
  awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2];
                            else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
rate() { awk -v a="$1" 'BEGIN { if (a >= 1e6) printf "%.2fM", a / 1e6; else if (a >= 1e4) printf "%.0fk", a / 1e3;
                               else if (a >= 1e3) printf "%.2fk", a / 1e3; else printf "%.0f", a }'; }
# 1000 as 1k, 1000000 as 1M: the names of the scaling rows.
count_text() { awk -v a="$1" 'BEGIN { if (a >= 1e6 && a % 1e6 == 0) printf "%dM", a / 1e6;
                                      else if (a >= 1e3 && a % 1e3 == 0) printf "%dk", a / 1e3;
                                      else printf "%d", a }'; }
at_least() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a != "-" && a + 0 >= b + 0) }'; }
at_most() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a != "-" && a + 0 <= b + 0) }'; }

# record SERVER ROW VALUES...: keeps one run's "ops p99 cpu errors".
record() {
  local server="$1" row="$2"
  add_sample "ops|$server|$row" "$3"
  add_sample "p99|$server|$row" "$4"
  add_sample "cpu|$server|$row" "$5"
  [ "$6" -eq 0 ] || failed["$server|$row"]=1
}

# The matrix, "op|conns|pipeline".
all_rows=("get|1|1" "get|1|16" "get|50|1" "get|50|16" "set|1|1" "set|1|16" "set|50|1" "set|50|16")

row_text() { awk -F'|' '{ print $1 " " $2 " x " $3 }' <<<"$1"; }

# One row of the matrix on every server, `rounds` times in turn (A B A B),
# so that a slow drift of the machine hits them all alike. The last round of
# get 50 x 16 also keeps each server's latency distribution.
measure_row() {
  local row="$1" op conns pipeline round server values
  local -a extra
  IFS='|' read -r op conns pipeline <<<"$row"
  for round in $(seq "$rounds"); do
    for server in "${matrix_servers[@]}"; do
      extra=()
      [ "$row" != "get|50|16" ] || [ "$round" -ne "$rounds" ] ||
        extra=(--histogram "$work/latency-$server.txt")
      read -r -a values <<<"$(measure "$server" "$op" "$conns" "$pipeline" "${extra[@]}")"
      record "$server" "$row" "${values[@]}"
    done
  done
}

# Resident memory of a fresh server of KIND whose registry holds the 1000
# records, then with CONNS idle connections that each made one lookup, then
# once they have closed. Prints "base_kb loaded_kb closed_kb".
measure_idle_memory() {
  local kind="$1" conns="$2" name="mem_$1_$2" base loaded closed out idle_pid
  out="$work/$name.idle"
  : >"$out"
  start_kind "$name" "$kind" || die "$kind does not start for the memory figures"
  [ -n "$(regbench_json "$name" --op set --conns 1 --duration 0.1)" ] ||
    die "cannot preload $kind for the memory figures"
  sleep 0.3
  base="$(rss_kb "${pid[$name]}")"
  # shellcheck disable=SC2046
  "$build_dir/bin/regbench" --port "${port[$name]}" $(kind_flags "$name") --op idle \
    --conns "$conns" --threads "$(client_threads "$conns")" --preload none \
    --duration "$idle_hold" --json >/dev/null 2>"$out" &
  idle_pid=$!
  if wait_for_text "$out" "connections idle" "$idle_pid" 60; then
    loaded="$(rss_kb "${pid[$name]}")"
  else
    note "$kind: the $conns idle connections did not all get their answer: $(head -1 "$out")"
    loaded="$base"
  fi
  wait "$idle_pid" || note "idle connections to $kind: $(grep -v 'connections idle' "$out" | head -1)"
  sleep 0.5  # the server sees the closes after the client has gone
  closed="$(rss_kb "${pid[$name]}")"
  stop_server "$name"
  echo "$base $loaded $closed"
}

per_connection_kb() { awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN { printf "%.2f", (b - a) / n }'; }
