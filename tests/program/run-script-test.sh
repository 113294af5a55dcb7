#!/usr/bin/env bash
# Runs scripts/run over this build (no packages, no release build, no app
# start) in a private home on free ports, and checks what it leaves: the
# local services answering under the authority in the data folder, their
# keys in the installed Info.json (read back with the app's own bundle
# reader: the newest rollout by default, another one or none from
# local-services.json, a combination the app refuses as refused, a name it
# does not know stopping the start by name), the stack's log kept across
# starts and rotated, a running app (a stand-in) told to be quit and started
# again when what was installed changed, the nimbra:// handler, a second run that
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
stand_in_app() {
  python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["pid"])' "$XDG_RUNTIME_DIR/nimbra-started-with.json" 2>/dev/null
}
cleanup() {
  if [[ -f $pid_file ]]; then kill "$(<"$pid_file")" 2>/dev/null || true; fi
  if app=$(stand_in_app); then kill "$app" 2>/dev/null || true; fi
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

# A name the app does not know stops the start, named with the file, the key
# and the names the app knows.
echo '{"nativeOptimizationProfile": "latency-flow-v99"}' >"$XDG_CONFIG_HOME/nimbra/local-services.json"
bash "$source_dir/scripts/run" --stop >/dev/null
if typo=$(bash "$source_dir/scripts/run" 2>&1); then fail "a run with a mistyped profile reported success: $typo"; fi
for named in "local-services.json" '"nativeOptimizationProfile": "latency-flow-v99"' "latency-flow-v8, latency-flow-v9 (or null" \
  "recording-reliability-v1" "the local services did not start"; do
  grep -qF -- "$named" <<<"$typo" || fail "the refusal does not name $named: $typo"
done
[[ $(grep -c "latency-flow-v99" <<<"$typo") == 1 ]] || fail "the refusal is not said once: $typo"
[[ ! -f $pid_file ]] || fail "services were left running with a mistyped profile"

# The stack's log keeps the starts before (each marked) and starts afresh
# past 1 MiB, the old one kept beside it.
log=$data/local-services.log
(($(grep -c "^run: starting the local services" "$log") >= 5)) || fail "the log lost earlier starts: $(cat "$log")"
grep -q "latency-flow-v99" "$log" || fail "the log lost the refused start"
head -c $((1024 * 1024 + 1)) /dev/zero | tr '\0' 'x' >>"$log"
rm "$XDG_CONFIG_HOME/nimbra/local-services.json"
bash "$source_dir/scripts/run" --stop >/dev/null
bash "$source_dir/scripts/run" >/dev/null || fail "the run after the profile cases failed"
pid=$(<"$pid_file")
[[ -f $log.1 ]] && grep -q "latency-flow-v99" "$log.1" || fail "the long log was not kept as $log.1"
(($(stat -c %s "$log") < 64 * 1024)) || fail "the log did not start afresh past 1 MiB"
grep -q "^run: starting the local services" "$log" || fail "the new log has no start: $(cat "$log")"

# A running app keeps the Info.json it started with: a second run brings it
# forward, and when what it installs differs, says it must be quit and
# started again (listing the changes) and never ends it. The app is a
# stand-in that listens on the instance socket as the app does.
app_build=$home/app-build
mkdir -p "$app_build/src/services"
ln -s "$build_dir/src/nimbra-pdf-text" "$app_build/src/nimbra-pdf-text"
ln -s "$build_dir/src/services/nimbra-local-services" "$app_build/src/services/nimbra-local-services"
cat >"$app_build/src/nimbra" <<'APP'
#!/usr/bin/env python3
import os, socket, sys
path = os.path.join(os.environ["XDG_RUNTIME_DIR"], "nimbra", "instance.socket")
try:
    socket.socket(socket.AF_UNIX).connect(path)
    sys.exit(0)  # handed over to the running one
except OSError:
    pass
os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
if os.path.exists(path):
    os.unlink(path)
listener = socket.socket(socket.AF_UNIX)
listener.bind(path)
listener.listen()
while True:
    listener.accept()[0].close()
APP
chmod +x "$app_build/src/nimbra"
run_app() { NIMBRA_RUN_BUILD_DIR=$app_build NIMBRA_RUN_NO_APP=0 DISPLAY=:stand-in bash "$source_dir/scripts/run" 2>&1; }
started=$(run_app) || fail "the app did not start: $started"
grep -q "run: Nimbra started" <<<"$started" || fail "no app start reported: $started"
app=$(stand_in_app) || fail "no record of the started app"
again=$(run_app) || fail "the second start failed: $again"
grep -q "Nimbra was already running; its console is brought forward" <<<"$again" || fail "no hand-over: $again"
! grep -q "quit Nimbra" <<<"$again" || fail "a restart was asked for with nothing changed: $again"
echo '{"nativeOptimizationProfile": "latency-flow-v7"}' >"$XDG_CONFIG_HOME/nimbra/local-services.json"
stale=$(run_app) || fail "the run with a changed file failed: $stale"
grep -q "changed after the local services ($pid) started; scripts/run --stop and scripts/run again" <<<"$stale" ||
  fail "a changed file under the running services is not reported: $stale"
bash "$source_dir/scripts/run" --stop >/dev/null
changed=$(run_app) || fail "the run with another profile failed: $changed"
echo "$changed"
grep -q "quit Nimbra (Quit Nimbra in its menu) and start it again" <<<"$changed" || fail "no word on restarting: $changed"
grep -q "NimbraNativeOptimizationProfile: latency-flow-v9 -> latency-flow-v7" <<<"$changed" ||
  fail "the change is not listed: $changed"
kill -0 "$app" || fail "the running app was ended"
# One started from the desktop (no record of ours) started with what was
# installed before the run.
rm "$XDG_RUNTIME_DIR/nimbra-started-with.json"
rm "$XDG_CONFIG_HOME/nimbra/local-services.json"
bash "$source_dir/scripts/run" --stop >/dev/null
adopted=$(run_app) || fail "the run beside an app started elsewhere failed: $adopted"
grep -q "NimbraNativeOptimizationProfile: latency-flow-v7 -> latency-flow-v9" <<<"$adopted" ||
  fail "the change under an app started elsewhere is not listed: $adopted"
kill "$app"
while kill -0 "$app" 2>/dev/null; do sleep 0.1; done
restarted_app=$(run_app) || fail "the start after quitting failed: $restarted_app"
grep -q "run: Nimbra started" <<<"$restarted_app" || fail "the app was not started again: $restarted_app"
kill "$(stand_in_app)"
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
# The dry run of a build with 42 steps to go.
printf '#!/bin/sh\necho "[1/42] Building CXX object a.o"\necho "[42/42] Linking CXX executable nimbra"\n' >"$stand_ins/ninja"
chmod +x "$stand_ins/cmake" "$stand_ins/dpkg-query" "$stand_ins/ninja"
export CMAKE_CALLS=$home/cmake-calls
if built=$(env -u NIMBRA_RUN_BUILD_DIR PATH="$stand_ins:$PATH" bash "$source_dir/scripts/run" 2>&1); then
  fail "a failed build reported success: $built"
fi
grep -q -- "-B build/release .*-DCMAKE_BUILD_TYPE=Release.*-DNIMBRA_UNITY_SOURCES=ON" "$CMAKE_CALLS" ||
  fail "the release build is not configured for batched compilation: $(cat "$CMAKE_CALLS")"
grep -q -- "--build build/release .*NINJA_STATUS=.*%f/%t" "$CMAKE_CALLS" ||
  fail "the release build shows no progress: $(cat "$CMAKE_CALLS")"
grep -q "run: building the app (42 steps; the first build takes a while" <<<"$built" ||
  fail "the build is not announced with its steps: $built"
# Nothing to build: nothing said of a build that takes a while.
printf '#!/bin/sh\necho "ninja: no work to do."\n' >"$stand_ins/ninja"
if built=$(env -u NIMBRA_RUN_BUILD_DIR PATH="$stand_ins:$PATH" bash "$source_dir/scripts/run" 2>&1); then
  fail "a failed build reported success: $built"
fi
grep -q "run: the release build in build/release is up to date" <<<"$built" || fail "an up-to-date build is not said: $built"
! grep -q "takes a while" <<<"$built" || fail "an up-to-date build is announced as a long one: $built"
echo "run-script-test: ok"
