# shellcheck shell=bash
# The charts of a run, drawn by gnuplot as SVG; sourced by bench/run.
#
#   last-run.svg          the matrix: ops/s of every row in each loop (log
#                         scale), the event loop's ratios, and the scaling
#                         rows as a share of their base row
#   last-run-latency.svg  the latency distribution of get 50 x 16 on every
#                         server (the share of lookups answered within a
#                         time)

# matrix_data SERVER...: one line per row: its label, then each server's
# median ops/s.
matrix_data() {
  local row server
  for row in "${all_rows[@]}"; do
    printf '"%s"' "$(row_text "$row")"
    for server in "$@"; do printf ' %s' "$(median "ops|$server|$row")"; done
    echo
  done
}

ratio_data() {
  local row
  for row in "${all_rows[@]}"; do
    printf '"%s" %s %s\n' "$(row_text "$row")" \
      "$(ratio "$(median "ops|svc_event|$row")" "$(median "ops|limit_block|$row")")" \
      "$(ratio "$(median "ops|svc_event|$row")" "$(median "ops|redis|$row")")"
  done
}

# scaling_line_data LABEL ROW BASE: the service's and the limit server's
# lookups in ROW as a share of theirs in BASE.
scaling_line_data() {
  printf '"%s" %s %s\n' "$1" \
    "$(ratio "$(median "ops|svc_event|$2")" "$(median "ops|svc_event|$3")")" \
    "$(ratio "$(median "ops|limit_block|$2")" "$(median "ops|limit_block|$3")")"
}

scaling_data() {
  local count
  for count in "${record_counts[@]}"; do
    scaling_line_data "$(count_text "$count") records" "records|$count" "$(records_base)"
  done
  for count in "${connection_counts[@]}"; do
    scaling_line_data "$(count_text "$count") connections" "conns|$count" "$(connections_base)"
  done
}

# plot_clusters FILE SERVER...: the plot command for a clustered panel.
plot_clusters() {
  local file="$1" column=2 server command=""
  shift
  for server in "$@"; do
    if [ "$column" -eq 2 ]; then
      command="plot '$file' using 2:xtic(1)"
    else
      command+=", '' using $column"
    fi
    command+=" lc rgb '$(kind_color "$server")' title '$(server_label "$server")'"
    column=$((column + 1))
  done
  echo "$command"
}

# One colour per kind of server in every panel: the service blue, the limit
# server orange, the second reference green, Redis red.
kind_color() {
  case "$1" in
    svc_*) echo '#1f77b4' ;;
    limit_*) echo '#ff7f0e' ;;
    ref_*) echo '#2ca02c' ;;
    *) echo '#d62728' ;;
  esac
}

# A dashed line across a panel at `value`, for a target.
target_line() { echo "$1 with lines dashtype 2 lw 1.5 lc rgb '$2' title '$3'"; }

matrix_script() {
  local out="$1" title="$2" panels=1
  local -a poll_servers=(svc_poll limit_defer) event_servers=(svc_event limit_block)
  [ -z "$reference_dir" ] || { poll_servers+=(ref_defer); event_servers+=(ref_block); }
  [ -z "${samples[ops|redis|get|1|1]:-}" ] || event_servers+=(redis)
  matrix_data "${poll_servers[@]}" >"$work/poll.dat"
  if [ "$event_loop" = "available" ]; then
    matrix_data "${event_servers[@]}" >"$work/event.dat"
    ratio_data >"$work/ratio.dat"
    panels=3
  fi
  if [ "$with_scaling" -eq 1 ]; then
    scaling_data >"$work/scaling.dat"
    panels=4
  fi
  echo "set terminal svg size 960,$((380 * panels)) dynamic font 'sans,11' background '#ffffff'"
  echo "set output '$out/last-run.svg'"
  echo "set multiplot layout $panels,1 title '$title'"
  echo "set style data histograms"
  echo "set style histogram clustered gap 1"
  echo "set style fill solid 0.85 border -1"
  echo "set key below horizontal"
  echo "set grid ytics"
  echo "set logscale y"
  echo "set format y '%.0s%c'"
  echo "set ylabel 'requests per second'"
  echo "set title 'Default loop (one pass, then 10 ms)'"
  plot_clusters "$work/poll.dat" "${poll_servers[@]}"
  [ "$panels" -gt 1 ] || return 0
  echo "set title 'Event loop'"
  plot_clusters "$work/event.dat" "${event_servers[@]}"
  echo "unset logscale y"
  echo "set format y '%.1f'"
  echo "set yrange [0:*]"
  echo "set ylabel 'service / the other'"
  echo "set title 'Event loop: the service as a share of the limit server and of Redis'"
  local plot="plot '$work/ratio.dat' using 2:xtic(1) lc rgb '$(kind_color limit_block)' title 'to the limit server'"
  [ -z "${samples[ops|redis|get|1|1]:-}" ] || plot+=", '' using 3 lc rgb '$(kind_color redis)' title 'to Redis'"
  echo "$plot, $(target_line 1.0 '#444444' 'equal'), $(target_line 0.8 '#aa0000' '0.8')"
  [ "$panels" -gt 3 ] || return 0
  echo "set ylabel 'lookups / base row'"
  echo "set title 'Scaling, event loop: lookups as a share of 1k records (50 x 16) and of 1k connections (x 1)'"
  echo "plot '$work/scaling.dat' using 2:xtic(1) lc rgb '$(kind_color svc_event)' title '$(server_label svc_event)'," \
       "'' using 3 lc rgb '$(kind_color limit_block)' title '$(server_label limit_block)'," \
       "$(target_line 0.85 '#aa0000' '0.85 (records)'), $(target_line 0.8 '#0000aa' '0.8 (connections)')"
}

latency_script() {
  local out="$1" title="$2" server command=""
  for server in "${matrix_servers[@]}"; do
    [ -s "$work/latency-$server.txt" ] || continue
    [ -n "$command" ] && command+=", " || command="plot "
    # The default loop's lines dashed, the event loop's solid.
    local dash=1
    case "$server" in *_poll | *_defer) dash=2 ;; esac
    command+="'$work/latency-$server.txt' using 2:4 with steps lw 2 dashtype $dash"
    command+=" lc rgb '$(kind_color "$server")' title '$(server_label "$server")'"
  done
  [ -n "$command" ] || return 1
  echo "set terminal svg size 960,480 dynamic font 'sans,11' background '#ffffff'"
  echo "set output '$out/last-run-latency.svg'"
  echo "set title 'get 50 x 16: share of lookups answered within a time ($title)'"
  echo "set logscale x"
  echo "set xlabel 'latency, microseconds'"
  echo "set ylabel 'share of lookups'"
  echo "set yrange [0:1]"
  echo "set grid"
  echo "set key top left"
  echo "$command"
}

draw_charts() {
  local out="$1" title="$2"
  if ! command -v gnuplot >/dev/null; then
    note "gnuplot is not installed: no charts"
    return 0
  fi
  matrix_script "$out" "$title" >"$work/matrix.gp"
  gnuplot "$work/matrix.gp" || note "gnuplot could not draw the matrix"
  if latency_script "$out" "$title" >"$work/latency.gp"; then
    gnuplot "$work/latency.gp" || note "gnuplot could not draw the latency chart"
  fi
}
