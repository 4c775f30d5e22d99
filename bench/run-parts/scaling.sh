# shellcheck shell=bash
# The scaling rows: lookups per second and resident memory as the registry
# grows (records) and as peers connect (connections), for the service in
# its event loop beside the project's limit server; sourced by bench/run.

scaling_kinds=(svc_event limit_block)
declare -A record_memory   # "kind|records" -> "base_kb reports_kb answers_kb"
declare -A connection_memory  # "kind|conns" -> "base_kb loaded_kb closed_kb"

# Fills a fresh server with `records` cluster names and notes its resident
# memory before, after the reports, and once a lookup of every name has
# built its answer.
fill_registry() {
  local name="$1" kind="$2" records="$3" base reports answers
  base="$(rss_kb "${pid[$name]}")"
  [ -n "$(regbench_json "$name" --names cluster --keys "$records" --op set --conns 1 \
    --duration 0.1)" ] || die "cannot report $records records to $kind"
  reports="$(rss_kb "${pid[$name]}")"
  [ -n "$(regbench_json "$name" --names cluster --keys "$records" --preload lookup --op get \
    --conns 1 --duration 0.1)" ] || die "cannot look up $records records on $kind"
  answers="$(rss_kb "${pid[$name]}")"
  record_memory["$kind|$records"]="$base $reports $answers"
}

measure_record_scaling() {
  local records kind round name values
  for records in "${record_counts[@]}"; do
    for kind in "${scaling_kinds[@]}"; do
      name="records_${kind}_$records"
      start_kind "$name" "$kind" || die "$kind does not start for the scaling rows"
      note "records: $records on $kind"
      fill_registry "$name" "$kind" "$records"
    done
  done
  for round in $(seq "$rounds"); do
    for records in "${record_counts[@]}"; do
      for kind in "${scaling_kinds[@]}"; do
        name="records_${kind}_$records"
        read -r -a values <<<"$(measure "$name" get 50 16 --names cluster --keys "$records" \
          --preload none)"
        record "$kind" "records|$records" "${values[@]}"
      done
    done
  done
  for records in "${record_counts[@]}"; do
    for kind in "${scaling_kinds[@]}"; do stop_server "records_${kind}_$records"; done
  done
}

measure_connection_scaling() {
  local conns kind round name values
  for conns in "${connection_counts[@]}"; do
    for kind in "${scaling_kinds[@]}"; do
      note "connections: $conns idle on $kind"
      connection_memory["$kind|$conns"]="$(measure_idle_memory "$kind" "$conns")"
    done
  done
  for kind in "${scaling_kinds[@]}"; do
    start_kind "conns_$kind" "$kind" || die "$kind does not start for the scaling rows"
    [ -n "$(regbench_json "conns_$kind" --op set --conns 1 --duration 0.1)" ] ||
      die "cannot preload $kind for the scaling rows"
  done
  for round in $(seq "$rounds"); do
    for conns in "${connection_counts[@]}"; do
      for kind in "${scaling_kinds[@]}"; do
        read -r -a values <<<"$(measure "conns_$kind" get "$conns" 1 --preload none)"
        record "$kind" "conns|$conns" "${values[@]}"
      done
    done
  done
  for kind in "${scaling_kinds[@]}"; do stop_server "conns_$kind"; done
}

bytes_per_record() {
  awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN { printf "%.0f", (b - a) * 1024 / n }'
}
