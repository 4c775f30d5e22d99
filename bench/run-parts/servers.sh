# shellcheck shell=bash
# Starting and stopping the measured servers; sourced by bench/run.
#
# Every server gets a name; pid[NAME] and port[NAME] say where it is, and
# started[] lists what this run started, so that the exit trap stops exactly
# those processes, by pid.

declare -A pid port kind_of
# The service's crash guard answers SIGTERM with a dump of the whole process,
# which a benchmark has no use for: the service is stopped with SIGKILL.
declare -A stop_signal
declare -a started=()

stop_server() {
  local name="$1"
  [ -n "${pid[$name]:-}" ] || return 0
  kill -s "${stop_signal[$name]:-TERM}" "${pid[$name]}" 2>/dev/null || true
  wait "${pid[$name]}" 2>/dev/null || true
  unset "pid[$name]"
}

stop_all_servers() {
  local name
  for name in "${started[@]}"; do stop_server "$name"; done
}

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Below the usual ephemeral range (32768 and up), so that the clients' own
# connections cannot be holding it.
free_port() {
  local candidate
  while :; do
    candidate=$((10000 + RANDOM % 22000))
    listening "$candidate" || { echo "$candidate"; return; }
  done
}

# Waits up to `seconds` (default 10) for `file` to hold `text` while process
# `id` lives.
wait_for_text() {
  local file="$1" text="$2" id="$3" tries=0 limit=$((${4:-10} * 100))
  while [ $tries -lt $limit ]; do
    grep -q -- "$text" "$file" 2>/dev/null && return 0
    kill -0 "$id" 2>/dev/null || return 1
    sleep 0.01
    tries=$((tries + 1))
  done
  return 1
}

wait_for_port() {
  local tries=0
  until listening "$1"; do
    tries=$((tries + 1))
    [ $tries -lt 500 ] || die "nothing listens on port $1"
    sleep 0.01
  done
}

# start_service NAME [LOOP [INI LINES...]]: the built binary, copied into a
# directory of its own with its own register.ini (no loop key: the default
# loop). Returns 1 when the service refuses to start, with its console line
# in the note.
start_service() {
  local name="$1" loop="${2:-}" dir="$work/$1"
  shift $(($# < 2 ? $# : 2))
  rm -rf "$dir"  # a name used before must not show the last start's lines
  mkdir -p "$dir"
  cp "$build_dir/bin/register" "$dir/register"
  port[$name]="$(free_port)"
  {
    echo "[registration service]"
    echo "addr=127.0.0.1"
    echo "port=${port[$name]}"
    [ -z "$loop" ] || echo "loop=$loop"
    [ "$with_admin" -eq 0 ] || echo "admin=127.0.0.1:$(free_port)"
    local line
    for line in "$@"; do echo "$line"; done
  } >"$dir/register.ini"
  (cd "$dir" && exec ./register </dev/null >stdout.txt 2>stderr.txt) &
  pid[$name]=$!
  stop_signal[$name]=KILL
  started+=("$name")
  if wait_for_text "$dir/stdout.txt" "started successfully" "${pid[$name]}"; then
    wait_for_port "${port[$name]}"
    return 0
  fi
  # A probe expects the refusal: `probe=1 start_service ...` keeps it quiet.
  [ -n "${probe:-}" ] || note "$name: $(tr -d '\r' <"$dir/stdout.txt" | head -1)"
  stop_server "$name"
  return 1
}

# The limit servers run with glibc's heap on transparent huge
# pages: with a million records most of a lookup's cost is otherwise TLB
# misses (on a virtual machine, nested page walks), and the limit is what
# the machine can do.
huge_page_heap="${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.hugetlb=1"

# start_limit NAME BINARY [FLAGS...]: a limit server on a port of its choice
# (both the project's and the second reference print "listening on
# 127.0.0.1:PORT").
start_limit() {
  local name="$1" binary="$2"
  shift 2
  : >"$work/$name.out"
  GLIBC_TUNABLES="$huge_page_heap" "$binary" --port 0 "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pid[$name]=$!
  started+=("$name")
  wait_for_text "$work/$name.out" "listening on" "${pid[$name]}" || die "$name did not start"
  port[$name]="$(sed -n 's/.*listening on [^ ]*:\([0-9]*\).*/\1/p' "$work/$name.out")"
}

start_redis() {
  local name="$1"
  rm -rf "${work:?}/$name"
  mkdir -p "$work/$name"
  port[$name]="$(free_port)"
  redis-server --port "${port[$name]}" --bind 127.0.0.1 --save "" --appendonly no \
    --maxclients 20000 --dir "$work/$name" >"$work/$name.out" 2>&1 &
  pid[$name]=$!
  started+=("$name")
  wait_for_port "${port[$name]}"
}

# start_kind NAME KIND: a fresh server of one of the measured kinds.
start_kind() {
  kind_of[$1]="$2"
  case "$2" in
    svc_poll) start_service "$1" ;;
    svc_event) start_service "$1" event "max_connections=$max_connections" ;;
    limit_defer) start_limit "$1" "$build_dir/bin/limit_server" --poll10 --defer-write ;;
    limit_block) start_limit "$1" "$build_dir/bin/limit_server" ;;
    ref_defer) start_limit "$1" "$work/ref_limit_server" --poll10 --defer-write ;;
    ref_block) start_limit "$1" "$work/ref_limit_server" ;;
    redis) start_redis "$1" ;;
    *) die "unknown server kind $2" ;;
  esac
}

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
