#!/usr/bin/env bash
# Runs scripts/run over this build (no packages, no release build, no app
# start) in a private home on free ports, and checks what it leaves: the
# local services answering under the authority in the data folder, their
# keys in the installed Info.json (read back with the app's own bundle
# reader: the newest rollout by default, another one or none from
# local-services.json, a combination the app refuses as refused), the
# nimbra:// handler, a second run that
# reuses the running services, --stop ending them by their PID, a default
# port held by another program replaced by a free one, a chosen port that
# is taken named with its variable, and the release build's configuration
# (with stand-in cmake and dpkg-query). Never touches the real user's files
# or services.
set -euo pipefail
source_dir=$1
build_dir=$2
read_bundle=$3
home=$(mktemp -d)
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share XDG_RUNTIME_DIR=$home/runtime
mkdir -m 0700 "$XDG_RUNTIME_DIR"
unset NIMBRA_INSTALL_PREFIX NIMBRA_UPDATE_FEED_URL NIMBRA_UPDATE_PUBLIC_KEY
export NIMBRA_RUN_BUILD_DIR=$build_dir NIMBRA_RUN_NO_APP=1 NIMBRA_BUILD_NUMBER=7

# Free ports, as the kernel hands them out.
read -r api identity page < <(python3 -c '
import socket
sockets = [socket.socket() for _ in range(3)]
for s in sockets: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in sockets])')
export NIMBRA_LOCAL_API_PORT=$api NIMBRA_LOCAL_IDENTITY_PORT=$identity NIMBRA_LOCAL_PAGE_PORT=$page

pid_file=$XDG_RUNTIME_DIR/nimbra-local-services.pid
holder=
cleanup() {
  if [[ -f $pid_file ]]; then kill "$(<"$pid_file")" 2>/dev/null || true; fi
  if [[ -n $holder ]]; then kill "$holder" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT
fail() { echo "run-script-test: $*" >&2; exit 1; }

first=$(bash "$source_dir/scripts/run") || fail "the first run failed: $first"
grep -q "started the local services" <<<"$first" || fail "no start reported: $first"
grep -q "local-services.json" <<<"$first" || fail "no word on configuring the assistant: $first"
[[ -f $pid_file ]] || fail "no PID file"
pid=$(<"$pid_file")
kill -0 "$pid" || fail "the services ($pid) are not running"

data=$XDG_DATA_HOME/nimbra/local
[[ $(stat -c %a "$data/ca-key.pem") == 600 ]] || fail "the authority's key is not private"
version=$(sed -n 's/^project(nimbra VERSION \([0-9][0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
python3 - "$home/.local/lib/nimbra/$version/Info.json" "$data" "$api" "$page" <<'PY' || fail "Info.json"
import json, ssl, sys, urllib.request, http.client
info, data, api, page = json.load(open(sys.argv[1])), sys.argv[2], sys.argv[3], sys.argv[4]
local = info["NimbraLocalServices"]
assert local["certificateAuthorityFile"] == data + "/ca.pem", local
assert "localhost:443:127.0.0.1:" + api in local["connectTo"], local
assert local["authorizePage"] == "http://127.0.0.1:" + page + "/oauth2/authorize", local
assert info["NimbraAPIBaseURL"] == "https://localhost/" and info["CFBundleVersion"] == "7", info
# The API answers under that authority (a keep-alive without a token is refused).
context = ssl.create_default_context(cafile=local["certificateAuthorityFile"])
connection = http.client.HTTPSConnection("localhost", int(api), context=context, timeout=10)
connection.request("GET", "/v1/connection-keepalive")
assert connection.getresponse().status == 401
PY
if command -v xdg-mime >/dev/null; then
  [[ $(XDG_DATA_HOME=$home/.local/share xdg-mime query default x-scheme-handler/nimbra) == com.tolvane.Nimbra.desktop ]] ||
    fail "the nimbra:// handler is not registered"
fi

second=$(bash "$source_dir/scripts/run") || fail "the second run failed: $second"
grep -q "using the running local services ($pid)" <<<"$second" || fail "the second run did not reuse $pid: $second"

# The configuration the installed app starts with, as its bundle reader reads it.
installed_configuration() { "$read_bundle" "$home/.local/lib/nimbra/$version"; }
[[ $(installed_configuration) == "configured interactive=claude-sonnet-ocr-v2 native=latency-flow-v9" ]] ||
  fail "the installed app does not run the newest profile: $(installed_configuration)"
# local-services.json names another profile, none, or one the app refuses;
# each takes effect when the services start again.
mkdir -p "$XDG_CONFIG_HOME/nimbra"
while IFS='|' read -r settings expected; do
  echo "$settings" >"$XDG_CONFIG_HOME/nimbra/local-services.json"
  bash "$source_dir/scripts/run" --stop >/dev/null
  restarted=$(bash "$source_dir/scripts/run" 2>&1) || fail "the run with $settings failed: $restarted"
  [[ $(installed_configuration) == "$expected" ]] ||
    fail "with $settings the app reads $(installed_configuration), not $expected"
done <<'CASES'
{"nativeOptimizationProfile": "latency-flow-v7"}|configured interactive=claude-sonnet-ocr-v2 native=latency-flow-v7
{"interactiveAssistantProfile": null}|configured interactive=none native=none
{"interactiveAssistantProfile": null, "nativeOptimizationProfile": "latency-flow-v9"}|refused
{"nativeOptimizationProfile": 9}|configured interactive=claude-sonnet-ocr-v2 native=latency-flow-v9
CASES
grep -q "must be a profile name or null" <<<"$restarted" || fail "a malformed profile is not reported: $restarted"
rm "$XDG_CONFIG_HOME/nimbra/local-services.json"
bash "$source_dir/scripts/run" --stop >/dev/null
bash "$source_dir/scripts/run" >/dev/null || fail "the run after the profile cases failed"
pid=$(<"$pid_file")

# A PID file naming a process that is not the services is not trusted.
sleep 300 &
stranger=$!
cp "$pid_file" "$pid_file.services"
echo "$stranger" >"$pid_file"
bash "$source_dir/scripts/run" --stop | grep -q "not running" || fail "--stop trusted a stranger's PID"
kill -0 "$stranger" || fail "--stop ended a process that was not the services"
kill "$stranger"
cp "$pid_file.services" "$pid_file"

# Without a display the app is installed but not started out of sight.
if no_display=$(env -u DISPLAY -u WAYLAND_DISPLAY NIMBRA_RUN_NO_APP=0 bash "$source_dir/scripts/run" 2>&1); then
  fail "a run without a display reported success: $no_display"
fi
grep -q "no graphical session here" <<<"$no_display" || fail "a run without a display did not say why: $no_display"

bash "$source_dir/scripts/run" --stop | grep -q "stopped the local services ($pid)" || fail "--stop did not report"
! kill -0 "$pid" 2>/dev/null || fail "the services ($pid) still run after --stop"
[[ ! -f $pid_file ]] || fail "the PID file is left behind"
# Another program holds a port. One chosen in a variable is refused with its
# number and the variable to change; nothing is started.
hold_port() {
  python3 -c '
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen()
except OSError:
    pass  # held already, by someone else: as good
print("held", flush=True)
time.sleep(120)' "$1" &
  holder=$!
  # Wait for the listener before going on.
  for _ in $(seq 1 50); do
    python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "could not hold port $1"
}
hold_port "$api"
if taken=$(bash "$source_dir/scripts/run" 2>&1); then fail "a run on a taken port reported success: $taken"; fi
grep -q "port $api (the API, from NIMBRA_LOCAL_API_PORT) is taken" <<<"$taken" || fail "the taken port is not named: $taken"
[[ ! -f $pid_file ]] || fail "services were started on a taken port"
kill "$holder"
wait "$holder" 2>/dev/null || true

# A default port held (here by us, on a shared computer perhaps by another
# user's stack): the stack takes a free one and the installed Info.json
# names it.
hold_port 47443
unset NIMBRA_LOCAL_API_PORT
moved=$(bash "$source_dir/scripts/run" 2>&1) || fail "the run beside a held default port failed: $moved"
grep -q "port 47443 (the API) is taken" <<<"$moved" || fail "the moved port is not reported: $moved"
grep -q "NIMBRA_LOCAL_API_PORT" <<<"$moved" || fail "the variable to choose a port is not named: $moved"
python3 - "$home/.local/lib/nimbra/$version/Info.json" <<'PY' || fail "Info.json after a moved port"
import json, ssl, sys, http.client
local = json.load(open(sys.argv[1]))["NimbraLocalServices"]
port = int(local["connectTo"][0].rsplit(":", 1)[1])
assert local["connectTo"][0].startswith("localhost:443:127.0.0.1:") and port not in (0, 47443), local
context = ssl.create_default_context(cafile=local["certificateAuthorityFile"])
connection = http.client.HTTPSConnection("localhost", port, context=context, timeout=10)
connection.request("GET", "/v1/connection-keepalive")
assert connection.getresponse().status == 401
PY
bash "$source_dir/scripts/run" --stop | grep -q "stopped the local services" || fail "--stop after a moved port"
kill "$holder"
wait "$holder" 2>/dev/null || true
holder=
export NIMBRA_LOCAL_API_PORT=$api

# The release build: configured for batched compilation and shown step by
# step (stand-ins record the calls; the build "fails" so nothing runs on).
stand_ins=$home/stand-ins
mkdir -p "$stand_ins"
cat >"$stand_ins/cmake" <<'SH'
#!/usr/bin/env bash
echo "cmake $* NINJA_STATUS=${NINJA_STATUS:-}" >>"$CMAKE_CALLS"
[[ $1 != --build ]]
SH
printf '#!/bin/sh\nprintf "install ok installed"\n' >"$stand_ins/dpkg-query"
chmod +x "$stand_ins/cmake" "$stand_ins/dpkg-query"
export CMAKE_CALLS=$home/cmake-calls
if built=$(env -u NIMBRA_RUN_BUILD_DIR PATH="$stand_ins:$PATH" bash "$source_dir/scripts/run" 2>&1); then
  fail "a failed build reported success: $built"
fi
grep -q -- "-B build/release .*-DCMAKE_BUILD_TYPE=Release.*-DNIMBRA_UNITY_SOURCES=ON" "$CMAKE_CALLS" ||
  fail "the release build is not configured for batched compilation: $(cat "$CMAKE_CALLS")"
grep -q -- "--build build/release .*NINJA_STATUS=.*%f/%t" "$CMAKE_CALLS" ||
  fail "the release build shows no progress: $(cat "$CMAKE_CALLS")"
grep -q "run: building the app" <<<"$built" || fail "the build is not announced: $built"
echo "run-script-test: ok"
