#!/usr/bin/env bash
# One end-to-end test of kestrova-desktop-bridge.exe under Wine:
#   run.sh startup|adb_script_refused|upload_install|shell|relay_install|scan|builtin_install|
#          relay_builtin_install|bundle_builtin_install
#
# Every test runs in a network namespace of its own with a Wine prefix of its own (hard
# links to the template prefix in KESTROVA_WINE_TEMPLATE) and a wineserver started inside
# that namespace: Wine makes its sockets and reads its interface list in the server and
# its services, so all of them must live in the test's namespace. The program ends each
# test with kill -INT, which must give exit status 0.
#
# Environment (set by CTest, see e2e_wine.cmake): KESTROVA_BRIDGE_EXE, KESTROVA_FAKE_ADB_EXE,
# KESTROVA_TRUST_ROOT_EXE, KESTROVA_FAKE_RELAY, KESTROVA_WINE_TEMPLATE.
set -euo pipefail
source "$(dirname "$0")/../../scripts/wine-glitch.sh"

test_name="${1:?which test}"
: "${KESTROVA_WINE_TEMPLATE:?KESTROVA_WINE_TEMPLATE must name a Wine prefix made by wineboot}"

# Wine's start-up glitch (scripts/wine-glitch.sh) can also hit a program the bridge
# starts (the fake adb): Wine's CreateProcess then reports the child's failed start as
# "Internal error", which the bridge passes on as "could not run PROGRAM: Internal error."
# (Windows' own CreateProcess has no such outcome for a program that exists.) A run that
# failed with exactly that is run once more, from a new namespace and prefix; any other
# failure stands.
if [[ -z "${KESTROVA_WINE_E2E_ATTEMPT:-}" ]]; then
  first=$(mktemp)
  trap 'rm -f "$first"' EXIT
  status=0
  KESTROVA_WINE_E2E_ATTEMPT=1 bash "$0" "$@" >"$first" 2>&1 || status=$?
  cat "$first"
  if ((status != 0)) && grep -Eq 'could not run [^"]*: Internal error\.' "$first"; then
    echo "Wine did not start a program the bridge ran (Internal error): running the test once more" >&2
    status=0
    KESTROVA_WINE_E2E_ATTEMPT=2 bash "$0" "$@" || status=$?
  fi
  exit "$status"
fi
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver

work=$(mktemp -d /tmp/kbw-XXXXXX)
ns="kbw-$$-${RANDOM}"
bridge_pid=""
helper_pids=()

cleanup() {
  set +e
  {
    [[ -n "$bridge_pid" ]] && kill -KILL "$bridge_pid"
    for p in "${helper_pids[@]}"; do kill -KILL "$p"; done
    WINEPREFIX="$work/prefix" "$wineserver" -k
    wait
  } 2>/dev/null
  ip netns del "$ns" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL ($test_name): $*" >&2
  if [[ -n "$bridge_pid" ]]; then
    echo "--- status" >&2
    http http://127.0.0.1:8765/api/status >&2 || true
    echo >&2
  fi
  if [[ -f "$work/bridge.log" ]]; then
    echo "--- bridge log" >&2
    cat "$work/bridge.log" >&2
  fi
  exit 1
}

check_eq() {  # what, got, want
  [[ "$2" == "$3" ]] || fail "$1: got [$2], want [$3]"
}

ip netns add "$ns"
nsx() { ip netns exec "$ns" "$@"; }
nsx ip link set lo up

cp -al "$KESTROVA_WINE_TEMPLATE" "$work/prefix"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
user_dir="$WINEPREFIX/drive_c/users/$(id -un)"
win_temp="$user_dir/Temp"
# The profile's folders must be the prefix's own, never links to the Linux home.
for link in "$user_dir"/*; do
  if [[ -L "$link" ]]; then rm "$link" && mkdir "$link"; fi
done
mkdir -p "$win_temp" "$user_dir/Downloads"
nsx "$wineserver" -p </dev/null >/dev/null 2>&1

# Wine opens URLs through xdg-open on the Linux side: this one writes down the address.
mkdir -p "$work/bin"
cat >"$work/bin/xdg-open" <<EOF
#!/bin/sh
printf '%s\n' "\$1" > "$work/browser"
EOF
chmod +x "$work/bin/xdg-open"
export PATH="$work/bin:$PATH"

# A path as the Windows program sees it.
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }

# Wine's start-up glitch (scripts/wine-glitch.sh) gets one more launch; any other exit
# before the ready line is a failure.
start_bridge() {  # NAME=VALUE... for the bridge's environment
  local attempt rc
  for attempt in 1 2; do
    : >"$work/bridge.log"
    (cd "$work" && exec env "$@" ip netns exec "$ns" "$wine" "$KESTROVA_BRIDGE_EXE") \
      >"$work/bridge.log" 2>&1 &
    bridge_pid=$!
    for _ in $(seq 1 300); do
      grep -q "setup page is ready at" "$work/bridge.log" && return 0
      if ! kill -0 "$bridge_pid" 2>/dev/null; then
        rc=0
        wait "$bridge_pid" || rc=$?
        bridge_pid=""
        if ((attempt == 1)) && wine_never_started "$rc" "$work/bridge.log"; then
          echo "Wine did not start the bridge (no output, status $rc): launching it once more" >&2
          continue 2
        fi
        fail "the bridge exited with status $rc before it was ready"
      fi
      sleep 0.1
    done
    fail "the bridge did not become ready"
  done
}

stop_bridge_expect_zero() {
  kill -INT "$bridge_pid"
  for _ in $(seq 1 100); do
    kill -0 "$bridge_pid" 2>/dev/null || break
    sleep 0.1
  done
  local rc=0
  wait "$bridge_pid" || rc=$?
  bridge_pid=""
  check_eq "exit status after kill -INT" "$rc" 0
}

http() { nsx curl -sS --max-time 30 "$@"; }
token() {
  http http://127.0.0.1:8765/ | grep -o 'name="csrf-token" content="[0-9a-f]*"' | grep -o '[0-9a-f]\{64\}'
}
post_json() {  # path body-file
  http -H "Origin: http://127.0.0.1:8765" -H "X-CSRF-Token: $(token)" \
    -H "Content-Type: application/json" --data-binary "@$2" "http://127.0.0.1:8765$1"
}
json_field() {  # field < json
  python3 -c 'import json,sys; v=json.load(sys.stdin)[sys.argv[1]]; print(v if isinstance(v,str) else json.dumps(v))' "$1"
}

# The status record without what the bridge learned of the app and the TV (checked on
# their own where a case is about them).
status_record() {
  http http://127.0.0.1:8765/api/status | python3 -c 'import json,sys
r=json.load(sys.stdin)
for k in ("app","appProblem","tv","verdict"): r.pop(k,None)
print(json.dumps(r,ensure_ascii=False,separators=(",",":")))'
}

# Waits until the status record leaves the running states; prints it.
final_status() {
  local status state
  for _ in $(seq 1 300); do
    status=$(status_record)
    state=$(json_field state <<<"$status")
    case "$state" in
      success | actionable_failure | failure | unauthorized | offline | empty) echo "$status"; return 0 ;;
    esac
    sleep 0.2
  done
  fail "the operation did not end: $status"
}

# The fake adb, scripted; its calls go to $work/adb/calls.log.
fake_adb_env() {
  echo "KESTROVA_FAKE_ADB_SCRIPT=$(winpath "$work/adb/script")"
  echo "KESTROVA_FAKE_ADB_LOG=$(winpath "$work/adb/calls.log")"
}
write_adb_script() {
  mkdir -p "$work/adb"
  cat >"$work/adb/script"
}
device_script() {
  cat <<'EOF'
match start-server
err "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n"
daemon 4000
match connect
out "connected to 192.168.77.50:5555\n"
match -s * get-state
out "device\n"
EOF
}

workspaces() { find "$win_temp" -maxdepth 1 -name 'kestrova-bridge-*' | wc -l; }

# The fake relay in the test's namespace, serving the rules in $work/relay.script over TLS
# with a certificate for DNS:localhost (Wine matches no IP-address names) from a test CA;
# sets relay_port. The CA is not trusted until trust_test_ca.
start_relay() {
  certs="$work/certs"
  mkdir -p "$certs"
  printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n' >"$certs/server.ext"
  local ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
  # shellcheck disable=SC2086
  {
    openssl req -x509 $ec -keyout "$certs/ca.key" -out "$certs/ca.pem" -days 2 \
      -subj '/CN=Kestrova Wine Test CA' -addext basicConstraints=critical,CA:TRUE \
      -addext keyUsage=critical,keyCertSign,cRLSign &&
      openssl req $ec -keyout "$certs/server.key" -out "$certs/server.csr" -subj /CN=localhost &&
      openssl x509 -req -in "$certs/server.csr" -CA "$certs/ca.pem" -CAkey "$certs/ca.key" \
        -CAcreateserial -days 2 -out "$certs/server.pem" -extfile "$certs/server.ext"
  } >/dev/null 2>&1 || fail "could not make the test certificates"
  ip netns exec "$ns" "$KESTROVA_FAKE_RELAY" --cert "$certs/server.pem" --key "$certs/server.key" \
    --script "$work/relay.script" --log "$work/relay.log" >"$work/relay.port" &
  helper_pids+=($!)
  for _ in $(seq 1 100); do [[ -s "$work/relay.port" ]] && break; sleep 0.1; done
  relay_port=$(head -1 "$work/relay.port")
  [[ "$relay_port" =~ ^[0-9]+$ ]] || fail "the fake relay did not start"
}
# Trusted in this prefix only.
trust_test_ca() {
  nsx "$wine" "$KESTROVA_TRUST_ROOT_EXE" "$(winpath "$certs/ca.pem")" || fail "could not trust the test CA"
}

# The emulated Fire TV on a private address held by the namespace's loopback link, its
# events in $work/tv-events.jsonl; sets tv_pid. Arguments: more emulator options.
start_tv() {
  nsx ip addr add 192.168.77.50/24 dev lo
  ip netns exec "$ns" python3 "$(cd "$(dirname "$0")/.." && pwd)/fakes/adb_emulator.py" \
    --host 0.0.0.0 --port 5555 --adb-keys "$work/tv-adb_keys" \
    --event-log "$work/tv-events.jsonl" "$@" >"$work/tv.out" 2>"$work/tv.err" &
  tv_pid=$!
  helper_pids+=("$tv_pid")
  for _ in $(seq 1 100); do [[ -s "$work/tv.out" ]] && break; sleep 0.1; done
  check_eq "emulated TV" "$(head -1 "$work/tv.out")" "listening 5555"
}
tv_events() {  # event name: the TV's events of that name, as a JSON list
  python3 -c 'import json, sys
print(json.dumps([e for e in map(json.loads, open(sys.argv[1])) if e["event"] == sys.argv[2]]))' \
    "$work/tv-events.jsonl" "$1"
}

case "$test_name" in
  startup)
    mkdir -p "$win_temp/kestrova-bridge-old/deep" "$win_temp/kestrova-other" "$work/outside"
    echo PK >"$win_temp/kestrova-bridge-old/deep/upload.apk"
    # Not workspaces: a file, and a link to a folder elsewhere (Wine shows it as a reparse
    # point); the sweep leaves both and what the link names.
    echo x >"$win_temp/kestrova-bridge-file"
    echo keep >"$work/outside/keep.txt"
    ln -s "$work/outside" "$win_temp/kestrova-bridge-link"
    # A workspace with a link inside: what the link names stays. (Wine cannot delete a
    # POSIX link through the Windows API, so that workspace itself stays here too.)
    mkdir -p "$win_temp/kestrova-bridge-inner"
    ln -s "$work/outside" "$win_temp/kestrova-bridge-inner/inner-link"
    # Without the driver behind Wine's TCP table, as when the bridge is a fresh prefix's
    # first program and is asked before that driver is up: who is connecting is still known.
    start_bridge KESTROVA_ADB=platform-tools WINEDLLOVERRIDES="$WINEDLLOVERRIDES;nsiproxy.sys=d"
    log=$(tr -d '\r' <"$work/bridge.log" | grep -v '^wine: ')
    [[ "$log" =~ ^[0-9]{4}/[0-9]{2}/[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\ SETUP\ REQUIRED:\ Android\ Platform\ Tools\ were\ not\ found\.\ Follow\ the\ steps\ opening\ in\ your\ browser\.$'\n'[0-9/]{10}\ [0-9:]{8}\ Kestrova\ Desktop\ Bridge\ setup\ page\ is\ ready\ at\ http://127\.0\.0\.1:8765 ]] ||
      fail "log lines: $log"
    check_eq "/health" "$(http http://127.0.0.1:8765/health)" '{"adbAvailable":false,"adbEngine":"none","ok":true}'
    # Wine's TCP table names no owner, so the bridge reads Linux's: another user's client
    # is refused, this script's own (above) is served.
    other=$(nsx setpriv --reuid=65534 --regid=65534 --clear-groups \
      curl -sS --max-time 30 -w ' %{http_code}' http://127.0.0.1:8765/health)
    check_eq "/health as another user" "$other" \
      $'403 Forbidden: this Kestrova Desktop Bridge serves only the user who started it\n 403'
    check_eq "/api/status" "$(http http://127.0.0.1:8765/api/status)" \
      '{"state":"disconnected","message":"Ready to connect.","operation":"none","step":"idle"}'
    [[ "$(token)" =~ ^[0-9a-f]{64}$ ]] || fail "no token on the page"
    [[ ! -e "$win_temp/kestrova-bridge-old" ]] || fail "the stale workspace is still there"
    [[ -f "$win_temp/kestrova-bridge-file" && -L "$win_temp/kestrova-bridge-link" ]] ||
      fail "an entry that is no workspace was removed"
    [[ "$(cat "$work/outside/keep.txt" 2>/dev/null)" == keep ]] || fail "a file behind a link was removed"
    [[ -d "$win_temp/kestrova-other" ]] || fail "a folder of another name was removed"
    for _ in $(seq 1 100); do [[ -s "$work/browser" ]] && break; sleep 0.1; done
    [[ "$(cat "$work/browser" 2>/dev/null)" == http://127.0.0.1:8765* ]] ||
      fail "browser opened [$(cat "$work/browser" 2>/dev/null)]"
    stop_bridge_expect_zero
    ;;

  adb_script_refused)
    # Windows hands a .cmd or .bat to cmd.exe, whose reading of a command line is not the
    # argument quoting the bridge writes: no script is ever taken for adb. Named by
    # KESTROVA_ADB_PATH, it is refused with a log line, and the bridge goes on as without
    # adb (here the built-in client); on the search path it is passed over.
    mkdir -p "$work/scripts"
    printf '@echo off\r\nexit /b 0\r\n' >"$work/scripts/adb.cmd"
    cp "$work/scripts/adb.cmd" "$work/scripts/adb.bat"
    named=$(winpath "$work/scripts/adb.cmd")
    start_bridge KESTROVA_ADB_PATH="$named"
    log=$(tr -d '\r' <"$work/bridge.log" | grep -v '^wine: ')
    [[ "$log" == *" KESTROVA_ADB_PATH is refused: adb must be an .exe or .com program, not $named"$'\n'*" The bridge uses its built-in ADB connection."$'\n'*"setup page is ready"* ]] ||
      fail "log lines: $log"
    check_eq "/health, a script named" "$(http http://127.0.0.1:8765/health)" \
      '{"adbAvailable":true,"adbEngine":"built-in","ok":true}'
    stop_bridge_expect_zero

    # WINEPATH adds the folder to the program's PATH; Platform Tools alone are asked for.
    start_bridge KESTROVA_ADB=platform-tools WINEPATH="$(winpath "$work/scripts")"
    log=$(tr -d '\r' <"$work/bridge.log" | grep -v '^wine: ')
    [[ "$log" == *"SETUP REQUIRED: Android Platform Tools were not found."* && "$log" != *refused* ]] ||
      fail "log lines with scripts on the search path: $log"
    check_eq "/health, scripts on the search path" "$(http http://127.0.0.1:8765/health)" \
      '{"adbAvailable":false,"adbEngine":"none","ok":true}'
    stop_bridge_expect_zero
    ;;

  upload_install)
    # Found the way a user's copy is: extracted into Downloads, the two libraries beside it.
    tools="$user_dir/Downloads/platform-tools-latest-windows/platform-tools"
    mkdir -p "$tools"
    cp "$KESTROVA_FAKE_ADB_EXE" "$tools/adb.exe"
    : >"$tools/AdbWinApi.dll"
    : >"$tools/AdbWinUsbApi.dll"
    { device_script; cat <<EOF; } | write_adb_script
match -s * install
copy $(winpath "$work/installed.apk")
out "Performing Streamed Install\nSuccess\n"
EOF
    { printf 'PK\003\004'; head -c 300000 /dev/urandom; } >"$work/game.apk"
    # shellcheck disable=SC2046
    start_bridge $(fake_adb_env)
    check_eq "/health" "$(http http://127.0.0.1:8765/health)" '{"adbAvailable":true,"adbEngine":"platform-tools","ok":true}'
    reply=$(http -H "Origin: http://127.0.0.1:8765" -H "X-CSRF-Token: $(token)" \
      -F host=192.168.77.50 -F port=5555 -F "apk=@$work/game.apk;filename=C:\\x\\Game.APK" \
      http://127.0.0.1:8765/api/install/upload)
    check_eq "upload reply" "$reply" '{"state":"installing"}'
    status=$(final_status)
    check_eq "final status" "$status" '{"state":"success","message":"APK installed successfully.","operation":"upload_install","step":"done","run":1}'
    cmp -s "$work/game.apk" "$work/installed.apk" || fail "adb.exe got other bytes than uploaded"
    python3 - "$work/adb/calls.log" <<'EOF' || fail "adb calls: $(cat "$work/adb/calls.log")"
import json, re, sys
calls = [json.loads(l) for l in open(sys.argv[1])]
t = "192.168.77.50:5555"
assert calls[0] == ["start-server"], calls
assert calls[1] == ["connect", t], calls
assert calls[2] == ["-s", t, "get-state"], calls
# The TV's facts are asked before the install (this adb answers nothing, so it goes on).
assert calls[3][:3] == ["-s", t, "shell"] and calls[3][3].endswith("echo @end"), calls
apk = calls[4][4]
assert calls[4][:4] == ["-s", t, "install", "-r"], calls
assert re.fullmatch(r"C:\\users\\[^\\]+\\Temp\\kestrova-bridge-[a-z0-9]+\\upload\.apk", apk), apk
EOF
    check_eq "workspaces after the install" "$(workspaces)" 0
    stop_bridge_expect_zero
    ;;

  shell)
    { device_script; cat <<'EOF'; } | write_adb_script
match -s * shell
out "shell says hi\n"
err "and warns\n"
exit 3
EOF
    # Quotes, runs of spaces and backslashes, one of them last: one argument, as typed.
    cat >"$work/shell.json" <<'EOF'
{"host":"192.168.77.50","port":"5555","command":"echo \"a  b\" \\\"q\\\" C:\\dir\\ end\\"}
EOF
    # shellcheck disable=SC2046
    start_bridge KESTROVA_ADB_PATH="  $(winpath "$KESTROVA_FAKE_ADB_EXE")  " $(fake_adb_env)
    reply=$(post_json /api/adb/shell "$work/shell.json")
    [[ "$reply" == *output* ]] || fail "shell reply: $reply"
    check_eq "shell output" "$(json_field output <<<"$reply")" $'shell says hi\nand warns'
    python3 - "$work/adb/calls.log" <<'EOF' || fail "adb calls: $(cat "$work/adb/calls.log")"
import json, sys
calls = [json.loads(l) for l in open(sys.argv[1])]
want = ["-s", "192.168.77.50:5555", "shell", 'echo "a  b" \\"q\\" C:\\dir\\ end\\']
assert calls[-1] == want, (calls[-1], want)
EOF
    stop_bridge_expect_zero
    ;;

  relay_install)
    size=$((20971520 + 1000))
    # 123456 is a whole APK; the other codes serve a 5000-byte chunk of the wrong length,
    # declared (the check reads WinHTTP's Content-Length) or found at the body's end.
    cat >"$work/relay.script" <<EOF
on /info/123456
redirect 307 /moved/info/123456
apk 123456 $size Wine Test App
on /info/*
body {"sizeBytes":5000}
on /download/111111/chunk/0
body-size 5001
on /download/222222/chunk/0
body-size 4999
on /download/333333/chunk/0
body-size 5001
length none
on /download/444444/chunk/0
body-size 4999
length none
apk 555555 5000
cut 2000 once
EOF
    start_relay
    { device_script; cat <<EOF; } | write_adb_script
match -s * install
copy $(winpath "$work/installed.apk")
out "Success\n"
EOF
    echo '{"code":"123456","host":"192.168.77.50","port":"5555"}' >"$work/code.json"
    env_common=(KESTROVA_ADB_PATH="$(winpath "$KESTROVA_FAKE_ADB_EXE")"
      KESTROVA_RELAY_ORIGIN="https://localhost:$relay_port" $(fake_adb_env))

    # Not trusted yet: the system's trust store refuses the relay.
    start_bridge "${env_common[@]}"
    check_eq "code reply" "$(post_json /api/install/code "$work/code.json")" '{"state":"downloading"}'
    status=$(final_status)
    check_eq "untrusted state" "$(json_field state <<<"$status")" actionable_failure
    [[ "$(json_field message <<<"$status")" == "Relay download failed: relay info request failed: Get \"https://localhost:$relay_port/info/123456\": the secure connection failed"* ]] ||
      fail "untrusted message: $status"
    stop_bridge_expect_zero

    trust_test_ca
    start_bridge "${env_common[@]}"
    check_eq "code reply" "$(post_json /api/install/code "$work/code.json")" '{"state":"downloading"}'
    status=$(final_status)
    check_eq "final status" "$(json_field state <<<"$status")" success
    python3 - "$work/installed.apk" "$size" <<'EOF' || fail "installed APK differs from the relay's"
import sys
data = open(sys.argv[1], "rb").read()
n = int(sys.argv[2])
want = bytearray(i % 251 for i in range(n))
want[0:4] = b"PK\x03\x04"
assert data == bytes(want), len(data)
EOF
    python3 - "$work/relay.log" <<'EOF' || fail "relay requests: $(cat "$work/relay.log")"
import re, sys
lines = [l.split() for l in open(sys.argv[1]) if l.strip()]
# The failed first run asked for the metadata; the second followed the redirect itself.
assert ["GET", "/moved/info/123456", "-"] in lines, lines
chunks = [l for l in lines if "/chunk/" in l[1]]
assert [c[1] for c in chunks] == ["/download/123456/chunk/0", "/download/123456/chunk/1"], chunks
assert re.fullmatch("[0-9a-f]{64}", chunks[0][2]) and chunks[0][2] == chunks[1][2], chunks
EOF
    check_eq "workspaces after the install" "$(workspaces)" 0

    wrong_length() {  # code, expected message after "Relay download failed: "
      echo "{\"code\":\"$1\",\"host\":\"192.168.77.50\",\"port\":\"5555\"}" >"$work/code.json"
      check_eq "code $1 reply" "$(post_json /api/install/code "$work/code.json")" '{"state":"downloading"}'
      status=$(final_status)
      check_eq "code $1 message" "$(json_field message <<<"$status")" "Relay download failed: $2"
    }
    wrong_length 111111 "relay chunk 1 has an invalid size"
    wrong_length 222222 "relay chunk 1 has an invalid size"
    wrong_length 333333 "download size mismatch: expected 5000 bytes, received 5001"
    wrong_length 444444 "download size mismatch: expected 5000 bytes, received 4999"
    check_eq "workspaces after the refused chunks" "$(workspaces)" 0

    # A chunk whose connection is reset part way, once: WinHTTP's failure reads as a lost
    # connection, and the chunk is asked for again.
    echo '{"code":"555555","host":"192.168.77.50","port":"5555"}' >"$work/code.json"
    check_eq "code 555555 reply" "$(post_json /api/install/code "$work/code.json")" '{"state":"downloading"}'
    status=$(final_status)
    check_eq "state after a chunk cut once" "$(json_field state <<<"$status")" success
    check_eq "requests for the chunk cut once" "$(grep -c ' /download/555555/chunk/0 ' "$work/relay.log")" 2
    stop_bridge_expect_zero
    ;;

  scan)
    # A test LAN from a veth pair: its two addresses answer, the rest of the /24 never does.
    nsx ip link add kbwA type veth peer name kbwB
    nsx ip addr add 192.168.77.1/24 dev kbwA
    nsx ip addr add 192.168.77.50/24 dev kbwB
    nsx ip link set kbwA up
    nsx ip link set kbwB up
    ip netns exec "$ns" python3 -c '
import socket, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 5555))
s.listen(64)
time.sleep(120)' &
    helper_pids+=($!)
    echo '{}' >"$work/scan.json"
    start_bridge
    reply=$(post_json /api/adb/scan "$work/scan.json")
    python3 - "$reply" <<'EOF' || fail "scan reply: $reply"
import json, sys
r = json.loads(sys.argv[1])
assert r["state"] == "success", r
assert r["port"] == 5555, r
assert r["networks"] == ["192.168.77.0/24"], r
assert r["scannedHosts"] == 254, r
assert [x["host"] for x in r["results"]] == ["192.168.77.1", "192.168.77.50"], r
EOF
    stop_bridge_expect_zero
    ;;

  builtin_install)
    # No adb anywhere: the program's own ADB client installs on an emulated Fire TV that
    # listens on a private address held by the namespace's loopback link.
    start_tv --prompt signal
    { printf 'PK\003\004'; head -c 300000 /dev/urandom; } >"$work/game.apk"
    start_bridge
    log=$(tr -d '\r' <"$work/bridge.log")
    [[ "$log" != *"SETUP REQUIRED"* && "$log" == *"The bridge uses its built-in ADB connection."* ]] ||
      fail "log lines: $log"
    check_eq "/health" "$(http http://127.0.0.1:8765/health)" '{"adbAvailable":true,"adbEngine":"built-in","ok":true}'
    reply=$(http -H "Origin: http://127.0.0.1:8765" -H "X-CSRF-Token: $(token)" \
      -F host=192.168.77.50 -F port= -F "apk=@$work/game.apk;filename=game.apk" \
      http://127.0.0.1:8765/api/install/upload)
    check_eq "upload reply" "$reply" '{"state":"installing"}'
    # The TV shows its prompt, and the status asks for approval until the user allows it.
    for _ in $(seq 1 300); do [[ "$(tv_events "prompt shown")" != "[]" ]] && break; sleep 0.1; done
    [[ "$(tv_events "prompt shown")" != "[]" ]] || fail "no prompt on the TV: $(cat "$work/tv-events.jsonl")"
    for _ in $(seq 1 300); do
      status=$(status_record)
      [[ "$status" == *awaiting_authorization* ]] && break
      sleep 0.1
    done
    check_eq "status while the prompt is open" "$status" \
      '{"state":"awaiting_authorization","message":"Approve the prompt on your Fire TV: tick “Always allow from this computer”, then choose Allow.","operation":"upload_install","step":"awaiting_approval","run":1}'
    kill -USR1 "$tv_pid"
    check_eq "final status" "$(final_status)" '{"state":"success","message":"APK installed successfully.","operation":"upload_install","step":"done","run":1}'
    received=$(tv_events "install received")
    python3 -c 'import hashlib, json, sys
data = open(sys.argv[2], "rb").read()
got = [(e["size"], e["sha256"]) for e in json.loads(sys.argv[1])]
assert got == [(len(data), hashlib.sha256(data).hexdigest())], got' "$received" "$work/game.apk" ||
      fail "the TV got other bytes: $received"
    [[ "$(head -1 "$user_dir/.android/adbkey" | tr -d '\r')" == "-----BEGIN PRIVATE KEY-----" ]] ||
      fail "no PEM PKCS#8 key in the profile's .android folder"
    for _ in $(seq 1 50); do [[ "$(workspaces)" == 0 ]] && break; sleep 0.1; done
    check_eq "workspaces after the install" "$(workspaces)" 0
    stop_bridge_expect_zero
    ;;

  relay_builtin_install)
    # A relay code through the program's own ADB client: the download (WinHTTP writing the
    # workspace file) and the install (reading that file on another thread) run at once.
    # The relay paces its answers for the entry (128 KiB, then 20 ms), so the TV gets bytes
    # while the download still runs: two chunks, about 3 s for the first.
    # The entry starts with a real app's manifest, as real APKs do: the bridge judges the
    # app from the first bytes and sends the rest to the TV while it downloads.
    size=$((20971520 + 3000))
    head="${KESTROVA_TEST_APK_DIR:?}/tv.head.bin"
    cat >"$work/relay.script" <<EOF
apk 123456 $size Wine Test App
head $head
slow 20 131072
EOF
    start_relay
    trust_test_ca
    start_tv --prompt allow-after:0
    start_bridge KESTROVA_ADB=built-in KESTROVA_RELAY_ORIGIN="https://localhost:$relay_port"
    echo '{"code":"123456","host":"192.168.77.50","port":""}' >"$work/code.json"
    check_eq "code reply" "$(post_json /api/install/code "$work/code.json")" '{"state":"downloading"}'
    # Every status record until the operation ends.
    for _ in $(seq 1 1500); do
      status=$(status_record)
      echo "$status" >>"$work/statuses"
      [[ "$status" =~ \"state\":\"(success|actionable_failure|failure|unauthorized|offline|empty|indeterminate)\" ]] &&
        break
      sleep 0.02
    done
    check_eq "final status" "$status" '{"state":"success","message":"APK installed successfully.","operation":"relay_install","step":"done","run":1}'
    python3 - "$work/statuses" "$size" <<'EOF' || fail "status records, the last ones: $(tail -5 "$work/statuses")"
import json, sys
size = int(sys.argv[2])
figures = [r["progress"] for r in map(json.loads, open(sys.argv[1])) if "progress" in r]
# The pipeline's figures throughout: only bytes already downloaded go to the TV.
for p in figures:
    assert set(p) == {"done", "total", "received"} and p["total"] == size, p
    assert 0 <= p["done"] <= p["received"] <= size, p
overlap = [p for p in figures if 0 < p["done"] < size and p["received"] < size]
assert overlap, "no record shows the TV getting bytes while the download ran"
EOF
    received=$(tv_events "install received")
    python3 -c 'import hashlib, json, sys
n = int(sys.argv[2])
data = bytearray((bytes(range(251)) * (n // 251 + 1))[:n])
data[0:4] = b"PK\x03\x04"
head = open(sys.argv[3], "rb").read()
data[0:len(head)] = head
got = [(e["size"], e["sha256"]) for e in json.loads(sys.argv[1])]
assert got == [(n, hashlib.sha256(data).hexdigest())], got' "$received" "$size" "$head" ||
      fail "the TV got other bytes: $received"
    for _ in $(seq 1 50); do [[ "$(workspaces)" == 0 ]] && break; sleep 0.1; done
    check_eq "workspaces after the install" "$(workspaces)" 0
    stop_bridge_expect_zero
    ;;

  bundle_builtin_install)
    # An .xapk through the program's own ADB client: the bundle read where Windows keeps
    # the upload, the TV's facts asked, its parts streamed into one session of the package
    # manager and the expansion files pushed after.
    start_tv --prompt allow-after:0 --abilist arm64-v8a,armeabi-v7a,armeabi --density 480 --locale fr-CA
    start_bridge KESTROVA_ADB=built-in
    bundle="${KESTROVA_TEST_APK_DIR:?}/bundle/app.xapk"
    reply=$(http -H "Origin: http://127.0.0.1:8765" -H "X-CSRF-Token: $(token)" \
      -F host=192.168.77.50 -F port= -F "apk=@$bundle;filename=app.xapk" \
      http://127.0.0.1:8765/api/install/upload)
    check_eq "upload reply" "$reply" '{"state":"installing"}'
    check_eq "final status" "$(final_status)" '{"state":"success","message":"APK installed successfully.","operation":"upload_install","step":"done","run":1}'
    python3 - "$work/tv-events.jsonl" "${KESTROVA_TEST_APK_DIR}/bundle/bundles.json" <<'EOF' ||
import json, sys
events = [json.loads(line) for line in open(sys.argv[1])]
case = next(c for c in json.load(open(sys.argv[2]))["cases"] if c["file"] == "app.xapk")
digests = {a["sha256"] for a in case["apks"]}
committed = [e for e in events if e["event"] == "session committed"]
assert len(committed) == 1 and committed[0]["success"], committed
assert sorted(committed[0]["names"]) == sorted(["base", "config.xxhdpi", "config.fr", "config.fr_CA",
    "config.arm64_v8a", "extras", "extras.config.xxhdpi"]), committed[0]["names"]
writes = [e for e in events if e["event"] == "session write"]
assert all(w["sha256"] in digests for w in writes), writes
pushed = {(e["path"], e["sha256"]) for e in events if e["event"] == "file pushed"}
assert all((o["target"], o["sha256"]) in pushed for o in case["obbs"]), pushed
EOF
      fail "the TV got other parts: $(grep -E 'session|file pushed' "$work/tv-events.jsonl")"
    for _ in $(seq 1 50); do [[ "$(workspaces)" == 0 ]] && break; sleep 0.1; done
    check_eq "workspaces after the install" "$(workspaces)" 0
    stop_bridge_expect_zero
    ;;

  *)
    fail "unknown test"
    ;;
esac
echo "PASS ($test_name)"
