#!/usr/bin/env bash
# Start and stop of the local server through Halvern against the same steps done by hand.
#
#   bench/local_server.sh BUILD_DIR [RUNS=7] [LLAMA_SERVER_DIR=../shared/llama-server]
#
# Each run times, on port 8973 with the real llama-server and its tiny model:
#   Halvern: `local_start` sent to a waiting `halvern invoke --batch` until its result line, and
#            `local_stop` sent until nothing accepts connections on the port any more;
#   shell:   llama-server started with the same arguments and /health polled with curl every 20 ms
#            until it answers 200, and kill -9 of it until nothing accepts connections.
# and prints the medians and their ratios (Halvern / shell). Needs bash, curl and awk.
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR [RUNS] [LLAMA_SERVER_DIR]}
runs=${2:-7}
here=$(cd "$(dirname "$0")/.." && pwd)
server_dir=${3:-$here/../shared/llama-server}
halvern=$(cd "$build" && pwd)/halvern
port=8973
[ -x "$halvern" ] || { echo "no halvern in $build" >&2; exit 1; }
[ -f "$server_dir/bin/llama-server" ] && [ -f "$server_dir/models/tiny-random-llama.gguf" ] ||
  { echo "the real llama-server folder is missing: $server_dir" >&2; exit 1; }

work=$(mktemp -d)
app_pid=
shell_pid=
cleanup() {
  [ -n "$shell_pid" ] && kill -9 "$shell_pid" 2>/dev/null || true
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export HOME=$work/home XDG_DATA_HOME=$work/home/data
data=$XDG_DATA_HOME/Halvern
mkdir -p "$data/bin" "$data/models"
# As the tests lay it out: the program copied (its loader looks beside its real path), the
# libraries linked, version links kept as small text files turned back into links.
for file in "$server_dir"/bin/*; do
  name=$(basename "$file")
  case $name in
    *.so*)
      if [ ! -L "$file" ] && [ "$(stat -c %s "$file")" -lt 256 ]; then
        ln -s "$(tr -d '\n ' <"$file")" "$data/bin/$name"
      else
        ln -s "$(readlink -f "$file")" "$data/bin/$name"
      fi ;;
    *) cp "$file" "$data/bin/$name"; chmod 700 "$data/bin/$name" ;;
  esac
done
weights=$data/models/tirro-code-1.7b-Q4_K_M.gguf
ln -s "$(readlink -f "$server_dir/models/tiny-random-llama.gguf")" "$weights"

now() { date +%s%N; }
accepts() { curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/health"; [ $? -ne 7 ]; }
# A server that closed connections first leaves them in TIME_WAIT, and the next one cannot bind
# until they are gone.
settle() {
  local limit=$((SECONDS + 90))
  while awk -v p=":$(printf %04X $port)" 'FNR > 1 && $4 == "06" && substr($2, length($2) - 4) == p { found = 1 }
        END { exit !found }' /proc/net/tcp /proc/net/tcp6 2>/dev/null; do
    [ $SECONDS -lt $limit ] || { echo "port $port stays busy" >&2; exit 1; }
    sleep 0.25
  done
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

accepts && { echo "something already listens on 127.0.0.1:$port" >&2; exit 1; }

mkfifo "$work/in" "$work/out"
"$halvern" invoke --batch <"$work/in" >"$work/out" 2>"$work/halvern.err" &
app_pid=$!
exec 3>"$work/in" 4<"$work/out"

ask() {  # sends one command line and reads lines until its result
  local line
  echo "{\"command\":\"$1\"}" >&3
  while IFS= read -r line <&4; do
    case $line in "{\"command\":\"$1\""*) echo "$line"; return ;; esac
  done
  echo "halvern ended before answering $1" >&2; exit 1
}

key_file=$work/shell.key
head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$key_file"
chmod 600 "$key_file"

: >"$work/app_start" >"$work/app_stop" >"$work/shell_start" >"$work/shell_stop"
for run in $(seq "$runs"); do
  settle
  t0=$(now); reply=$(ask local_start); t1=$(now)
  case $reply in *'"result":"http://127.0.0.1:8973/v1"'*) ;; *) echo "local_start failed: $reply" >&2; exit 1 ;; esac
  t2=$(now); ask local_stop >/dev/null
  while accepts; do sleep 0.005; done
  t3=$(now)
  echo $(((t1 - t0) / 1000)) >>"$work/app_start"
  echo $(((t3 - t2) / 1000)) >>"$work/app_stop"

  settle
  t0=$(now)
  "$data/bin/llama-server" --model "$weights" --port $port --host 127.0.0.1 --n-predict -1 --ctx-size 8192 \
    --api-key-file "$key_file" >"$work/shell-server.log" 2>&1 &
  shell_pid=$!
  until [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 3 "http://127.0.0.1:$port/health")" = 200 ]; do
    kill -0 "$shell_pid" 2>/dev/null || { echo "llama-server ended: see $work/shell-server.log" >&2; exit 1; }
    sleep 0.02
  done
  t1=$(now)
  t2=$(now); kill -9 "$shell_pid"; wait "$shell_pid" 2>/dev/null || true; shell_pid=
  while accepts; do sleep 0.005; done
  t3=$(now)
  echo $(((t1 - t0) / 1000)) >>"$work/shell_start"
  echo $(((t3 - t2) / 1000)) >>"$work/shell_stop"
done
exec 3>&-

report() {  # name, halvern file, shell file
  local a b
  a=$(median <"$2"); b=$(median <"$3")
  awk -v n="$1" -v a="$a" -v b="$b" -v r="$runs" \
    'BEGIN { printf "%-22s halvern %9.1f ms   shell+curl %9.1f ms   ratio %6.2f   (median of %d)\n", n, a / 1000, b / 1000, a / b, r }'
}
report "start to ready" "$work/app_start" "$work/shell_start"
report "stop to port closed" "$work/app_stop" "$work/shell_stop"
