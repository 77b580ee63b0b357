# Shared by the benchmarks that time the bridge against a reference (bench/relay_bench.sh,
# bench/relay_pipeline_bench.sh); sourced, never run. BRIDGE_ADDR must be set.

log() { printf '%s\n' "$*" >&2; }
nowNs() { date +%s%N; }
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
seconds() { awk -v ns="$1" 'BEGIN {printf "%.2f", ns/1e9}'; }
# The peak resident memory of process $1, in KiB.
peakKiB() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }

# Sets STATUS to the status record, polled as the page does, over the kept-alive
# connection on file descriptor 5: a poll costs the bridge a request and this script no
# new process.
status() {
  local line length=0
  printf 'GET /api/status HTTP/1.1\r\nHost: %s\r\n\r\n' "$BRIDGE_ADDR" >&5
  while IFS= read -r -t 10 line <&5; do
    line=${line%$'\r'}
    [[ -z $line ]] && break
    [[ ${line,,} == content-length:* ]] && length=${line#*: }
  done
  STATUS=
  ((length > 0)) && IFS= read -r -t 10 -N "$length" STATUS <&5
  return 0
}
