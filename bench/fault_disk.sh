#!/usr/bin/env bash
# The temporary folder read-only, and the disk full, during an upload and during a relay
# download. The temporary folder is a tmpfs mounted for this run only (in a private mount
# namespace): read-only, or 16 MiB with a 40 MiB APK. Bounds: the user gets the message
# the install paths promise (the system's text, "could not save upload", "Relay download
# failed: ..."), nothing is reported as success, and nothing is left in the folder. Runs
# in a private network namespace, stops by itself within 120 s.
#   bench/fault_disk.sh
HARDENING_NEEDS_RELAY=1
source "$(dirname "$0")/lib/hardening.sh"
hardening_enter 120 "$0" "$@"

make_fake_adb 1
make_apk "$WORK/big.apk" $((40 * 1024 * 1024))
size=$((40 * 1024 * 1024))
cat >"$WORK/relay.txt" <<RELAY
on /info/222222
delay 1500
header Content-Type: application/json
body {"appName":"Slow","sizeBytes":$size}
apk 111111 $size Big
apk 222222 $size Slow
RELAY
start_fake_relay "$WORK/relay.txt"
relay_env=(KESTROVA_ADB_PATH="$WORK/adb" KESTROVA_RELAY_ORIGIN="https://localhost:$RELAY_PORT"
  SSL_CERT_FILE="$WORK/ca.pem")

verdict=0
check() { # NAME REPLY_STATUS EXPECTED_STATUS FINAL_STATE MESSAGE_PATTERN
  local left
  for ((i = 0; i < 100; i++)); do left=$(workspaces); [[ $left == 0 ]] && break; sleep 0.02; done
  local ok=yes
  [[ $2 == "$3" ]] || ok=no
  grep -q "\"state\":\"actionable_failure\"" <<<"$4" || ok=no
  grep -qE "$5" <<<"$4" || ok=no
  [[ $left == 0 ]] || ok=no
  [[ $ok == yes ]] || verdict=1
  printf '%-34s reply %s, status %s, left %s  [%s]\n' "$1" "$2" "$4" "$left" "$([[ $ok == yes ]] && echo ok || echo OUT OF BOUNDS)"
}
body_of() { head -n -1 <<<"$1" | tr -d '\n'; }
code_of() { tail -n1 <<<"$1"; }

mount -t tmpfs -o size=16m,mode=1777 kestrova-tmp "$WORK/tmp"

# 1. Read-only from the start: no workspace can be made.
mount -o remount,ro "$WORK/tmp"
start_bridge "${relay_env[@]}"
wait_ready
token=$(csrf_token)
r=$(post_upload "$WORK/big.apk" "$token")
check "upload, read-only temp:" "$(code_of "$r") $(body_of "$r")" "400 $(body_of "$r")" "$(status_json)" "read-only file system"
r=$(post_code 111111 "$token")
check "relay install, read-only temp:" "$(code_of "$r")" 500 "$(status_json)" "read-only file system"

# 2. Made read-only during the relay download: the workspace and its empty relay.apk were
# made, the metadata request is slow, and the folder turns read-only before the download
# opens the file. The workspace cannot be removed then; the next start sweeps it.
mount -o remount,rw "$WORK/tmp"
r=$(post_code 222222 "$token")
sleep 0.5
mount -o remount,ro "$WORK/tmp"
final=$(wait_final 20)
left_ro=$(workspaces)
mount -o remount,rw "$WORK/tmp"
printf '%-34s reply %s, status %s, left %s (a read-only folder keeps it)\n' \
  "relay install, read-only midway:" "$(code_of "$r")" "$final" "$left_ro"
grep -q 'Relay download failed: .*read-only file system' <<<"$final" || verdict=1
stop_bridge >/dev/null || true
start_bridge "${relay_env[@]}"
wait_ready
echo "  after the next start: workspaces left $(workspaces)"
[[ $(workspaces) == 0 ]] || verdict=1
token=$(csrf_token)

# 3. Full disk: a 40 MiB APK into 16 MiB.
r=$(post_upload "$WORK/big.apk" "$token")
check "upload, disk full:" "$(code_of "$r") $(body_of "$r")" '400 {"error":"could not save upload"}' "$(status_json)" '"message":"could not save upload"'
r=$(post_code 111111 "$token")
final=$(wait_final 30)
check "relay install, disk full:" "$(code_of "$r")" 202 "$final" 'Relay download failed: .*(no space left on device|No space left on device)'
echo "  tmpfs in use afterwards: $(df --output=used -k "$WORK/tmp" | tail -n1 | tr -d ' ') KiB"
stop_bridge >/dev/null && echo "bridge stopped with status 0"
if [[ $verdict == 0 ]]; then echo "result: within bounds"; else echo "result: OUT OF BOUNDS"; exit 1; fi
