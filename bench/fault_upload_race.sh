#!/usr/bin/env bash
# 20 uploads race for the operation slot. Bounds: exactly one 202, all others 409, and
# once the one install has ended nothing is left in the temporary folder. The adb is a
# script answering as an authorised device whose install takes 3 s. Runs in a private
# network namespace and stops by itself within 90 s.
#   bench/fault_upload_race.sh [UPLOADS] [APK_MIB]
source "$(dirname "$0")/lib/hardening.sh"
hardening_enter 90 "$0" "$@"
uploads=${1:-20}
mib=${2:-4}

make_fake_adb 3
make_apk "$WORK/game.apk" $((mib * 1024 * 1024))
start_bridge KESTROVA_ADB_PATH="$WORK/adb"
wait_ready
token=$(csrf_token)

t0=$(date +%s%N)
for i in $(seq "$uploads"); do
  post_upload "$WORK/game.apk" "$token" >"$WORK/race.$i" &
  EXTRA_PIDS+=($!)
done
wait "${EXTRA_PIDS[@]}"
EXTRA_PIDS=()
t1=$(date +%s%N)
codes=$(for i in $(seq "$uploads"); do tail -n1 "$WORK/race.$i"; done | sort | uniq -c | awk '{printf "%s x %s, ", $1, $2}')
accepted=$(for i in $(seq "$uploads"); do tail -n1 "$WORK/race.$i"; done | grep -c '^202$' || true)
busy=$(for i in $(seq "$uploads"); do tail -n1 "$WORK/race.$i"; done | grep -c '^409$' || true)
busy_bodies=$(for i in $(seq "$uploads"); do [[ $(tail -n1 "$WORK/race.$i") == 409 ]] && head -n1 "$WORK/race.$i"; done | sort -u)
echo "$uploads uploads of $mib MiB at once: ${codes%, } (all answered in $(((t1 - t0) / 1000000)) ms)"
echo "  409 body: $busy_bodies"
final=$(wait_final 20)
t2=$(date +%s%N)
echo "  final status: $final ($(((t2 - t0) / 1000000)) ms after the race began)"
installs=$(grep -c ' install ' "$WORK/adb.log" || true)
# The install removes its workspace right after it writes the final status.
for ((i = 0; i < 100; i++)); do [[ $(workspaces) == 0 ]] && break; sleep 0.02; done
left=$(workspaces)
echo "  adb install runs: $installs; workspaces left: $left"
if [[ $accepted == 1 && $busy == $((uploads - 1)) && $installs == 1 && $left == 0 ]] &&
  grep -q '"state":"success"' <<<"$final"; then
  echo "result: within bounds"
else
  echo "result: OUT OF BOUNDS"
  exit 1
fi
stop_bridge && echo "bridge stopped with status 0"
