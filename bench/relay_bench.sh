#!/usr/bin/env bash
# Relay download: the bridge's relay client against the curl tool, side by side in one
# run. Both fetch the 25 chunks of a 500 MiB APK from the fake relay over TLS on loopback
# into a file. The endpoint that would start such a download is not needed for this: a
# small program (relay_bench.cpp) calls the relay client's download directly, exactly as
# the relay-code install does, and reports its peak resident memory.
#
# Targets: at most 1.25 times curl's time; peak memory under 48 MiB.
# Environment: RUNS (default 3), BENCH_BUILD_DIR (default build-bench, a Release build).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
runs=${RUNS:-3}
code=123456
size=524288000

echo "building (Release) in $build ..." >&2
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTROVA_SANITIZE=OFF >/dev/null
ninja -C "$build" -j2 kestrova_core fake_relay >/dev/null
g++ -std=c++23 -O2 -I"$root/src" "$root/bench/relay_bench.cpp" "$build/libkestrova_core.a" \
  -lcurl -lboost_json -lboost_url -pthread -o "$build/relay_bench"

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-relay-bench-XXXXXX")
relay_pid=
cleanup() {
  if [[ -n $relay_pid ]]; then kill "$relay_pid" 2>/dev/null || true; wait "$relay_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# A throwaway CA and a certificate for localhost, trusted through SSL_CERT_FILE only.
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${ec[@]}" -keyout "$work/ca.key" -out "$work/ca.pem" -days 1 \
  -subj "/CN=Kestrova Bench CA" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req "${ec[@]}" -keyout "$work/server.key" -out "$work/server.csr" -subj /CN=localhost \
  2>/dev/null
printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n' >"$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 1 -out "$work/server.pem" -extfile "$work/server.ext" 2>/dev/null

echo "apk $code $size Bench App" >"$work/script.txt"
"$build/tests/fake_relay" --cert "$work/server.pem" --key "$work/server.key" \
  --script "$work/script.txt" --log "$work/requests.log" >"$work/port" &
relay_pid=$!
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.05; done
port=$(head -n1 "$work/port")
origin="https://localhost:$port"
export SSL_CERT_FILE="$work/ca.pem" no_proxy=localhost,127.0.0.1

urls=()
for n in $(seq 0 24); do urls+=("$origin/download/$code/chunk/$n"); done
id=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
timed_rss=(/usr/bin/time -f %M -o "$work/curl.rss")
[[ -x /usr/bin/time ]] || timed_rss=()
curl_times=() bridge_times=() bridge_rss=() curl_rss=()
for run in $(seq "$runs"); do
  t0=$(now)
  "${timed_rss[@]}" curl -sS --fail --cacert "$work/ca.pem" -H "X-Download-ID: $id" "${urls[@]}" >"$work/curl.apk"
  t1=$(now)
  curl_times+=("$(calc "$t1 - $t0")")
  curl_rss+=("$(tail -n1 "$work/curl.rss" 2>/dev/null || echo 0)")

  t0=$(now)
  out=$("$build/relay_bench" "$origin" "$code" "$work/bridge.apk")
  t1=$(now)
  bridge_times+=("$(calc "$t1 - $t0")")
  bridge_rss+=("$(sed -E 's/.*peak_rss_kib=([0-9]+).*/\1/' <<<"$out")")

  if [[ $run == 1 ]] && ! cmp -s "$work/curl.apk" "$work/bridge.apk"; then
    echo "the two downloads differ" >&2
    exit 1
  fi
  rm -f "$work/curl.apk" "$work/bridge.apk"
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
max() { printf '%s\n' "$@" | sort -n | tail -n1; }
ct=$(median "${curl_times[@]}")
bt=$(median "${bridge_times[@]}")
crss=$(max "${curl_rss[@]}")
brss=$(max "${bridge_rss[@]}")
mib=500

echo "relay download: 500 MiB in 25 chunks over TLS on loopback, median of $runs runs"
printf '  curl tool      %6.2f s  %7.1f MiB/s  peak RSS %6.1f MiB\n' "$ct" "$(calc "$mib / $ct")" "$(calc "$crss / 1024")"
printf '  relay client   %6.2f s  %7.1f MiB/s  peak RSS %6.1f MiB\n' "$bt" "$(calc "$mib / $bt")" "$(calc "$brss / 1024")"
printf '  time ratio (relay client / curl): %.2f  (target <= 1.25)\n' "$(calc "$bt / $ct")"
printf '  relay client peak memory: %.1f MiB  (target < 48 MiB)\n' "$(calc "$brss / 1024")"
echo "  runs (s): curl ${curl_times[*]} | relay client ${bridge_times[*]}"
