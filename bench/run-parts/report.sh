# shellcheck shell=bash
# The tables and the targets of a run, as Markdown; sourced by bench/run.

us() { awk -v v="$1" 'BEGIN { printf "%.0f", v }'; }

error_mark() { [ -z "${failed[$1|$2]:-}" ] || echo " (errors)"; }

# One line of the matrix: the service in one loop beside its references.
matrix_line() {
  local loop="$1" service="$2" limit="$3" reference="$4" row="$5" op conns pipeline ops ref
  IFS='|' read -r op conns pipeline <<<"$row"
  ops="$(median "ops|$service|$row")"
  ref="$(median "ops|$limit|$row")"
  local redis_ops="-" redis_ratio="-"
  if [ "$loop" = "event" ] && [ -n "${samples[ops|redis|$row]:-}" ]; then
    redis_ops="$(rate "$(median "ops|redis|$row")")$(error_mark redis "$row")"
    redis_ratio="$(ratio "$ops" "$(median "ops|redis|$row")")x"
  fi
  printf '| %s | %s x %s | %s | %s%s | %s%s | %sx | %s | %s | %s | %s |' \
    "$loop" "$conns" "$pipeline" "$op" "$(rate "$ops")" "$(error_mark "$service" "$row")" \
    "$(rate "$ref")" "$(error_mark "$limit" "$row")" "$(ratio "$ops" "$ref")" "$redis_ops" \
    "$redis_ratio" "$(us "$(median "p99|$service|$row")")" "$(us "$(median "p99|$limit|$row")")"
  if [ -n "$reference_dir" ]; then
    local second
    second="$(median "ops|$reference|$row")"
    printf ' %s%s | %sx |' "$(rate "$second")" "$(error_mark "$reference" "$row")" \
      "$(ratio "$ops" "$second")"
  fi
  echo
}

print_matrix() {
  local header="| loop | conns x pipeline | op | service ops/s | limit server ops/s | ratio | Redis ops/s | ratio to Redis | service p99 us | limit server p99 us |"
  local rule="|---|---|---|---|---|---|---|---|---|---|"
  if [ -n "$reference_dir" ]; then
    header+=" second reference ops/s | ratio |"
    rule+="---|---|"
  fi
  echo "$header"
  echo "$rule"
  local row
  for row in "${all_rows[@]}"; do matrix_line poll svc_poll limit_defer ref_defer "$row"; done
  if [ "$event_loop" = "available" ]; then
    for row in "${all_rows[@]}"; do matrix_line event svc_event limit_block ref_block "$row"; done
  fi
}

server_label() {
  case "$1" in
    svc_poll) echo "service, default loop" ;;
    svc_event) echo "service, event loop" ;;
    limit_block) echo "limit server, blocking" ;;
    limit_defer) echo "limit server, pass + 10 ms, deferred write" ;;
    ref_block) echo "second reference, blocking" ;;
    ref_defer) echo "second reference, pass + 10 ms, deferred write" ;;
    redis) echo "Redis ${redis_version:-}" ;;
  esac
}

print_idle_memory() {
  echo "| server | 0 connections | $idle_conns idle connections | per connection | after the closes |"
  echo "|---|---|---|---|---|"
  local kind base loaded closed
  for kind in "${memory_kinds[@]}"; do
    [ -n "${memory[$kind]:-}" ] || continue
    read -r base loaded closed <<<"${memory[$kind]}"
    echo "| $(server_label "$kind") | $base KB | $loaded KB | $(per_connection_kb "$base" "$loaded" "$idle_conns") KB | $closed KB |"
  done
}

print_cpu() {
  echo "| server | CPU per lookup | cores used | rate |"
  echo "|---|---|---|---|"
  local server cpu ops
  for server in "${matrix_servers[@]}"; do
    [ -n "${samples[cpu|$server|get|50|16]:-}" ] || continue
    cpu="$(median "cpu|$server|get|50|16")"
    ops="$(median "ops|$server|get|50|16")"
    echo "| $(server_label "$server") | $cpu us | $(awk -v c="$cpu" -v o="$ops" 'BEGIN { printf "%.2f", c * o / 1e6 }') | $(rate "$ops")/s |"
  done
}

# One line of the scaling table: ROW is "records|N" or "conns|N".
scaling_line() {
  local row="$1" first="$2" what count svc lim svc_first lim_first memory_svc memory_lim
  IFS='|' read -r what count <<<"$row"
  svc="$(median "ops|svc_event|$row")"
  lim="$(median "ops|limit_block|$row")"
  svc_first="$(median "ops|svc_event|$first")"
  lim_first="$(median "ops|limit_block|$first")"
  local base a b
  if [ "$what" = "records" ]; then
    read -r base a b <<<"${record_memory[svc_event|$count]}"
    memory_svc="$(bytes_per_record "$base" "$a" "$count") / $(bytes_per_record "$base" "$b" "$count") B"
    read -r base a b <<<"${record_memory[limit_block|$count]}"
    memory_lim="$(bytes_per_record "$base" "$a" "$count") / $(bytes_per_record "$base" "$b" "$count") B"
  else
    read -r base a b <<<"${connection_memory[svc_event|$count]}"
    memory_svc="$(per_connection_kb "$base" "$a" "$count") KB"
    read -r base a b <<<"${connection_memory[limit_block|$count]}"
    memory_lim="$(per_connection_kb "$base" "$a" "$count") KB"
  fi
  local label
  if [ "$what" = "records" ]; then
    label="$(count_text "$count") records, 50 x 16"
  else
    label="$(count_text "$count") connections x 1"
  fi
  echo "| $label | $(rate "$svc")$(error_mark svc_event "$row") | $(ratio "$svc" "$svc_first")x | $(rate "$lim")$(error_mark limit_block "$row") | $(ratio "$lim" "$lim_first")x | $(ratio "$svc" "$lim")x | $memory_svc | $memory_lim |"
}

# The rows each scaling row is set against: the fewest records, and 1000
# connections (the targets compare 10,000 with 1000).
records_base() { echo "records|${record_counts[0]}"; }
connections_base() { echo "conns|${connection_counts[1]}"; }

print_scaling() {
  echo "| lookups | service ops/s | to the base row | limit server ops/s | to the base row | service / limit | service memory | limit server memory |"
  echo "|---|---|---|---|---|---|---|---|"
  local count
  for count in "${record_counts[@]}"; do scaling_line "records|$count" "$(records_base)"; done
  for count in "${connection_counts[@]}"; do scaling_line "conns|$count" "$(connections_base)"; done
}

# lowest_ratio SERVICE REFERENCE ROW...: "ratio row" of the row where the
# service comes closest to failing.
lowest_ratio() {
  local service="$1" reference="$2" row r best="" best_row=""
  shift 2
  for row in "$@"; do
    r="$(ratio "$(median "ops|$service|$row")" "$(median "ops|$reference|$row")")"
    if [ -z "$best" ] || awk -v a="$r" -v b="$best" 'BEGIN { exit !(a == "-" || a + 0 < b + 0) }'; then
      best="$r"
      best_row="$row"
    fi
  done
  echo "$best $best_row"
}

# With a second reference: the same row's ratio to it, to add to a target.
against_second() {
  [ -n "$reference_dir" ] || return 0
  local row="$1|$2|$3"
  echo " (against the second reference: $(ratio "$(median "ops|svc_event|$row")" "$(median "ops|ref_block|$row")")x)"
}

verdict() { at_least "$1" "$2" && echo "met" || echo "not met"; }
verdict_most() { at_most "$1" "$2" && echo "met" || echo "not met"; }

had_errors() {
  local key
  for key in "${!failed[@]}"; do
    case "$key" in "$1|"*) return 0 ;; esac
  done
  return 1
}

# The performance targets, each with its measured figure and whether it holds.
print_targets() {
  local lowest r row clean="met"
  read -r lowest row <<<"$(lowest_ratio svc_poll limit_defer "${all_rows[@]}")"
  ! had_errors svc_poll || clean="not met (errors seen)"
  echo "- default loop, every row at least 0.90x the limit server in the same loop:" \
       "lowest ${lowest}x ($(row_text "$row")): $(verdict "$lowest" 0.9); zero errors: $clean"
  if [ "$event_loop" != "available" ]; then
    echo "- event loop: $event_loop"
    return
  fi
  r="$(ratio "$(median "ops|svc_event|get|50|16")" "$(median "ops|limit_block|get|50|16")")"
  echo "- event loop, get 50 x 16 at least 0.80x the blocking limit server: ${r}x: $(verdict "$r" 0.8)$(against_second get 50 16)"
  r="$(ratio "$(median "ops|svc_event|set|50|16")" "$(median "ops|limit_block|set|50|16")")"
  echo "- event loop, set 50 x 16 at least 0.70x the blocking limit server: ${r}x: $(verdict "$r" 0.7)$(against_second set 50 16)"
  if [ -n "${samples[ops|redis|get|1|1]:-}" ]; then
    read -r lowest row <<<"$(lowest_ratio svc_event redis "${all_rows[@]}")"
    echo "- event loop, every row at least 1.0x Redis: lowest ${lowest}x ($(row_text "$row")):" \
         "$(verdict "$lowest" 1.0)"
  else
    echo "- event loop against Redis: not measured (no redis-server)"
  fi
  r="$(ratio "$(median "cpu|svc_event|get|50|16")" "$(median "cpu|limit_block|get|50|16")")"
  local second_cpu=""
  [ -z "$reference_dir" ] || second_cpu=" (against the second reference's $(median "cpu|ref_block|get|50|16") us: $(ratio "$(median "cpu|svc_event|get|50|16")" "$(median "cpu|ref_block|get|50|16")")x)"
  echo "- server CPU per lookup at 50 x 16 at most 1.25x the limit server's:" \
       "$(median "cpu|svc_event|get|50|16") us against $(median "cpu|limit_block|get|50|16") us, ${r}x: $(verdict_most "$r" 1.25)$second_cpu"
  ! had_errors svc_event || echo "- event loop: errors seen (see the rows marked)"
  [ "$with_scaling" -eq 1 ] || return 0
  local last_records="${record_counts[${#record_counts[@]} - 1]}" base a b
  r="$(ratio "$(median "ops|svc_event|records|$last_records")" "$(median "ops|svc_event|records|${record_counts[0]}")")"
  echo "- lookups with $last_records records at least 0.85x those with ${record_counts[0]}: ${r}x: $(verdict "$r" 0.85)"
  read -r base a b <<<"${record_memory[svc_event|$last_records]}"
  echo "- at most 300 bytes per record (with its answer built) at $last_records records:" \
       "$(bytes_per_record "$base" "$b" "$last_records") B ($(bytes_per_record "$base" "$a" "$last_records") B after the reports alone):" \
       "$(verdict_most "$(bytes_per_record "$base" "$b" "$last_records")" 300)"
  local last_conns="${connection_counts[${#connection_counts[@]} - 1]}" middle_conns="${connection_counts[1]}"
  r="$(ratio "$(median "ops|svc_event|conns|$last_conns")" "$(median "ops|svc_event|conns|$middle_conns")")"
  echo "- lookups with $last_conns connections at least 0.8x those with $middle_conns: ${r}x: $(verdict "$r" 0.8)"
  read -r base a b <<<"${connection_memory[svc_event|$last_conns]}"
  r="$(per_connection_kb "$base" "$a" "$last_conns")"
  echo "- under 10 KB per idle connection at $last_conns connections: $r KB:" \
       "$(awk -v a="$r" 'BEGIN { print (a < 10 ? "met" : "not met") }')"
}
