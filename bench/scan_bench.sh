#!/usr/bin/env bash
# Times the discovery scan against two test LANs, each inside a network namespace made
# here with `unshare -n` (gone when its last process exits, so nothing is left behind):
#   silent:  two /24 networks on veth pairs where no other host answers ARP; every
#            attempt runs into its 500 ms limit, so 508 hosts take 16 rounds (budget 8.5 s)
#   refused: two /24 networks routed wholly to this namespace with nothing listening on
#            5555; every attempt is refused at once (budget 1 s)
# Usage: bench/scan_bench.sh [path/to/scan_bench]   (needs root for unshare and ip)
set -euo pipefail

# The namespace we were started in travels in KESTROVA_BENCH_HOST_NETNS; the inner run
# (and scan_bench itself) refuse to go on unless they are in a different one.
in_private_netns() {
  local own
  own=$(readlink /proc/self/ns/net) || return 1
  [[ -n "${KESTROVA_BENCH_HOST_NETNS:-}" && "$own" != "$KESTROVA_BENCH_HOST_NETNS" ]]
}

two_veth_lans() {  # prefix of the interface names, then the two local addresses
  ip link set lo up
  ip link add "$1-a0" type veth peer name "$1-a1"
  ip link add "$1-b0" type veth peer name "$1-b1"
  ip addr add "$2" dev "$1-a0"
  ip addr add "$3" dev "$1-b0"
  for end in a0 a1 b0 b1; do ip link set "$1-$end" up; done
}

if [[ "${1:-}" == --inside ]]; then
  in_private_netns || { echo "scan_bench.sh: not in a private network namespace" >&2; exit 1; }
  case "$2" in
    silent)
      two_veth_lans ks 192.168.77.1/24 10.77.0.1/24
      "$3" silent 8.5
      ;;
    refused)
      two_veth_lans kr 192.168.78.1/24 10.78.0.1/24
      # Every address of both networks is this namespace's own, and nothing listens.
      ip route add local 192.168.78.0/24 dev lo
      ip route add local 10.78.0.0/24 dev lo
      "$3" refused 1
      ;;
  esac
  exit
fi

here=$(cd "$(dirname "$0")" && pwd)
bench=$(readlink -f -- "${1:-$here/../build/bench/scan_bench}")
[[ -x "$bench" ]] || { echo "scan_bench.sh: build scan_bench first ($bench)" >&2; exit 1; }
KESTROVA_BENCH_HOST_NETNS=$(readlink /proc/self/ns/net)
export KESTROVA_BENCH_HOST_NETNS
status=0
for scenario in silent refused; do
  unshare --net "$0" --inside "$scenario" "$bench" || status=1
done
exit $status
