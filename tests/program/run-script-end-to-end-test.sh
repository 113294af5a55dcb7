#!/usr/bin/env bash
# scripts/run end to end, as a newcomer meets it, over this build:
#
#   run-with-keyring with-xvfb --openbox run-script-end-to-end-test.sh SOURCE BUILD SPEECH_FIXTURES
#
# In a private desktop session (the home, session bus and unlocked keyring of
# tests/support/keyring/run-with-keyring, the X server and window manager of
# tests/support/x11/with-xvfb, a sound server of its own with null sinks) it
# runs scripts/run and checks, step by step, what the user would see:
#
#   1. the local services answer and the console appears;
#   2. the console's sign-in button opens the default browser (a stand-in
#      registered with xdg-settings) at the stack's plain-HTTP sign-in page;
#      the browser follows it and opens the nimbra:// callback with xdg-open,
#      which reaches the running app through the installed desktop entry, and
#      the session lands in the keyring;
#   3. the start-or-stop key records 20 seconds of speech played into the
#      default speakers; the meeting is saved in the workspace service's
#      SQLite store, completed, with the spoken words in its transcript;
#   4. Ctrl+Q quits the app; scripts/run again reuses the running services
#      and starts the app signed in, without a browser; the meeting is still
#      stored with its transcript, the console's home lists it and a click
#      opens its page under its saved title;
#   5. a question typed into the meeting's chat, with no upstream configured
#      for the assistant: the request is stored as failed and the card says
#      the local AI service has no upstream yet and where to name one (as
#      scripts/run said);
#   6. with a scripted Responses upstream on loopback named, with its key, in
#      local-services.json and the services restarted: a second question is
#      answered with the upstream's streamed text, which is stored with the
#      request and shown on its card, and the upstream received the key, the
#      configured model and the question;
#   7. on the stack's default profile with the relay's strict upstream test
#      server, while a second meeting records and another program's window
#      shows words: Assist with the screen (the overlay's screen switch on)
#      and a typed overlay question are answered, the answer's click step
#      shows the guidance panel, the stored answers keep the marked words and
#      no markup, and the upstream refused nothing and was taught the markup.
#
# Exits 77 (skip) only when a tool is missing and the run does not require
# the desktop peers (scripts/test requires them). Everything it starts is
# stopped by process id; nothing outside the private session is touched.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
fixtures=$3

say() { echo "run-e2e [${SECONDS}s]: $*"; }

missing=()
for tool in xdotool pulseaudio pactl paplay curl xdg-open xdg-mime xdg-settings secret-tool import convert display; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if ((${#missing[@]})); then
  reason="missing ${missing[*]} (scripts/install-deps installs them)"
  if [[ ${NIMBRA_REQUIRE_SOUND_SERVER:-} == 1 || ${NIMBRA_REQUIRE_SYSTEM_BUS:-} == 1 ]]; then
    echo "run-e2e: $reason" >&2
    exit 1
  fi
  echo "run-e2e: skipping: $reason" >&2
  exit 77
fi
[[ -n ${DISPLAY:-} && -n ${NIMBRA_WINDOW_MANAGER:-} ]] || { echo "run-e2e: run under with-xvfb --openbox" >&2; exit 1; }
[[ ${NIMBRA_KEYRING_TEST_SESSION:-} == unlocked ]] || { echo "run-e2e: run under run-with-keyring" >&2; exit 1; }
clip=$fixtures/clip.wav
[[ -f $clip ]] || { echo "run-e2e: no speech fixture $clip (build nimbra_speech_fixtures)" >&2; exit 1; }

# A newcomer's desktop: the XDG folders at their defaults under the private
# home, a plain X session whose only applications are the user's own and the
# system's, and no system bus to reach (the machine's login manager stays
# out of it).
[[ $HOME == /tmp/* || $HOME == "${TMPDIR:-/tmp}"/* ]] || { echo "run-e2e: HOME is not private: $HOME" >&2; exit 1; }
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME BROWSER DESKTOP_SESSION KDE_FULL_SESSION GNOME_DESKTOP_SESSION_ID
unset NIMBRA_INSTALL_PREFIX NIMBRA_UPDATE_FEED_URL NIMBRA_UPDATE_PUBLIC_KEY NIMBRA_RUN_NO_APP PULSE_SERVER QT_QPA_PLATFORM
export XDG_CURRENT_DESKTOP=X-Generic
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$HOME/no-system-bus
# The app is a sanitizer build: libxkbcommon-x11 trips ASan's strict string
# checks (docs/TRAPS.md); a leak or fault is still reported in its log.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=0
# Reading the screen loads tesseract's dictionaries and fontconfig's
# patterns, which those libraries keep until exit (docs/TRAPS.md); the
# screen tests suppress the same.
export LSAN_OPTIONS=suppressions=$source_dir/tests/adapters/screen/tesseract-leaks.supp
export NIMBRA_RUN_BUILD_DIR=$build_dir NIMBRA_BUILD_NUMBER=9

data=$HOME/.local/share/nimbra/local
store=$data/workspace.sqlite
app_log=$HOME/.local/share/nimbra/nimbra.log
install_root=$HOME/.local/lib/nimbra
logs=$HOME/e2e-logs
mkdir -p "$logs"

pulse_pid=""
upstream_pid=""
figures_pid=""
# The app runs detached from scripts/run: its processes are found by their
# program, which lies in this test's private install folder only.
app_processes() {
  local exe pid
  for exe in /proc/[0-9]*/exe; do
    pid=${exe#/proc/}
    pid=${pid%/exe}
    [[ $(readlink "$exe" 2>/dev/null) == "$install_root"/* ]] && echo "$pid"
  done
  return 0
}
# Stops the upstream of the step, which then writes what it saw to its log.
stop_upstream() {
  if [[ -n $upstream_pid ]]; then
    kill "$upstream_pid" 2>/dev/null || true
    wait "$upstream_pid" 2>/dev/null || true
  fi
  upstream_pid=""
}
cleanup() {
  local pid
  for pid in $(app_processes); do kill -KILL "$pid" 2>/dev/null || true; done
  bash "$source_dir/scripts/run" --stop >/dev/null 2>&1 || true
  stop_upstream
  [[ -z $figures_pid ]] || kill "$figures_pid" 2>/dev/null || true
  if [[ -n $pulse_pid ]]; then
    kill "$pulse_pid" 2>/dev/null || true
    wait "$pulse_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

fail() {
  echo "run-e2e: FAILED: $*" >&2
  stop_upstream
  for file in "$logs/browser.log" "$app_log" "$data/local-services.log" "$logs/pulseaudio.log" "$logs/upstream.err" \
    "$logs/strict.log"; do
    [[ -s $file ]] && { echo "---- $file (last lines)" >&2; tail -n 40 "$file" >&2; }
  done
  if grab root "$logs/failure.png" && [[ -n ${NIMBRA_SCREENSHOT_DIR:-} ]]; then
    cp "$logs/failure.png" "$NIMBRA_SCREENSHOT_DIR/run-script-end-to-end-failure.png" || true
  fi
  # NIMBRA_E2E_KEEP=DIR keeps the screenshots, the logs and the store of a
  # failed run, which the private home takes with it.
  if [[ -n ${NIMBRA_E2E_KEEP:-} ]]; then
    mkdir -p "$NIMBRA_E2E_KEEP"
    cp -r "$logs" "$HOME/.local/share/nimbra" "$NIMBRA_E2E_KEEP/" 2>/dev/null || true
  fi
  exit 1
}

# A screenshot of window `$1` into `$2`, bounded: ImageMagick's import
# waits for a click on the screen when the window is gone.
grab() { timeout 20 import -window "$1" "$2" 2>/dev/null; }

# Polls `command...` every half second for up to `seconds`.
eventually() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  while ((SECONDS < deadline)); do
    "$@" && return 0
    sleep 0.5
  done
  "$@"
}

# ---- The session's sound server: null speakers as the default sink, a quiet
# microphone as the default source, at the session's usual socket. The
# microphone is an input remapped from a null sink's monitor: the app never
# records a monitor as the microphone.
cat >"$HOME/sound.pa" <<'PA'
load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-sink sink_name=speakers rate=48000 channels=2
load-module module-null-sink sink_name=micsink rate=16000 channels=1
load-module module-remap-source source_name=mic master=micsink.monitor channels=1 channel_map=mono
set-default-sink speakers
set-default-source mic
PA
pulseaudio -n -F "$HOME/sound.pa" --daemonize=no --exit-idle-time=-1 --use-pid-file=no --log-target=stderr \
  --disallow-exit=no 2>"$logs/pulseaudio.log" &
pulse_pid=$!
eventually 10 pactl info >/dev/null 2>&1 || fail "the sound server did not start"

# ---- The default browser: a stand-in that loads the page it is given,
# expects the page a signed-in visitor gets (it says the tab may be closed
# and refreshes to the app's callback), and opens the refresh's target with
# the desktop, as a browser does with a scheme it does not handle.
mkdir -p "$HOME/browser" "$HOME/.local/share/applications"
cat >"$HOME/browser/e2e-browser" <<SH
#!/usr/bin/env bash
echo "opened \$1" >>"$logs/browser.log"
page=\$(curl --silent --show-error --proto =http --max-time 20 "\$1" 2>>"$logs/browser.log")
grep -q "You can close this tab." <<<"\$page" || { echo "no closing words: \$page" >>"$logs/browser.log"; exit 1; }
target=\$(sed -n 's/.*<meta http-equiv="refresh" content="0;url=\\([^"]*\\)".*/\\1/p' <<<"\$page")
target=\$(sed 's/&amp;/\\&/g' <<<"\$target")
echo "answered \$target" >>"$logs/browser.log"
[[ \$target == nimbra://* ]] || exit 1
exec xdg-open "\$target"
SH
chmod +x "$HOME/browser/e2e-browser"
cat >"$HOME/.local/share/applications/e2e-browser.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Stand-in browser
Exec=$HOME/browser/e2e-browser %u
MimeType=text/html;x-scheme-handler/http;x-scheme-handler/https;
DESKTOP
xdg-settings set default-web-browser e2e-browser.desktop || fail "xdg-settings could not set the browser"
[[ $(xdg-mime query default x-scheme-handler/http) == e2e-browser.desktop ]] || fail "the stand-in is not the browser"

# ---- Free ports for the stack, as the kernel hands them out: a real user's
# stack on the default ports is left alone.
read -r api identity page < <(python3 -c '
import socket
sockets = [socket.socket() for _ in range(3)]
for s in sockets: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in sockets])')
export NIMBRA_LOCAL_API_PORT=$api NIMBRA_LOCAL_IDENTITY_PORT=$identity NIMBRA_LOCAL_PAGE_PORT=$page

# The console: the viewable top-level window titled "Nimbra" that is not the
# tray icon (which carries the same name).
console_window() {
  local window
  for window in $(xdotool search --onlyvisible --name '^Nimbra$' 2>/dev/null); do
    local width
    width=$(xdotool getwindowgeometry "$window" 2>/dev/null | sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p')
    if [[ -n $width ]] && ((width >= 200)); then
      echo "$window"
      return 0
    fi
  done
  return 1
}
console_appears() { console=$(console_window); }
press() {
  xdotool windowactivate --sync "$console" >/dev/null 2>&1 || true
  xdotool key --clearmodifiers "$1"
}

# What the workspace service's store holds, one line each (nothing while
# the store cannot be read yet):
# - "meetings": "<state>\t<id>\t<title>\t<the transcript's words, lower case>";
# - "requests": the meetings' assistant requests in the order of their ids
#   (not of their sending), "<state>\t<failure code or ->\t<the reply's text>";
# - "answers": as "requests", for every answer the store holds, whoever owns
#   it (meeting or chat).
read_store() {
  python3 - "$store" "$1" <<'PY'
import json, sqlite3, sys
kind = sys.argv[2]
collection = {"meetings": "sessions", "requests": "requests", "answers": None}[kind]
try:
    db = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True, timeout=5)
    if collection:
        rows = db.execute("SELECT id, data FROM documents WHERE collection = ? ORDER BY id", (collection,)).fetchall()
    else:
        rows = db.execute("SELECT id, data FROM documents").fetchall()
except sqlite3.Error:
    sys.exit(0)
def records(value):
    if isinstance(value, dict):
        if "outputText" in value and "state" in value:
            yield value
        for member in value.values():
            yield from records(member)
    elif isinstance(value, list):
        for member in value:
            yield from records(member)
for id, data in rows:
    document = json.loads(data)
    if kind == "meetings":
        meeting = document.get("meeting", {})
        session = meeting.get("session", {})
        words = " ".join(segment.get("recognizedText", "") for segment in meeting.get("segments", []))
        print(session.get("state") or "-", id, " ".join(session.get("title", "").split()),
              " ".join(words.lower().split()), sep="\t")
    else:
        for record in records(document):
            print(record["state"], record.get("failureCode") or "-", " ".join(record["outputText"].split()), sep="\t")
PY
}
meetings() { read_store meetings; }
assistant_requests() { read_store requests; }
meeting_count() { meetings | wc -l; }
is_recording() { meetings | grep -q $'^recording\t'; }
is_completed() { [[ $(meetings | cut -f1) == completed ]]; }
# The app's record streams: source outputs its processes opened. The sound
# server's own, such as the one feeding the remapped microphone from its
# master, are not the app recording.
recording_streams() {
  local pids
  pids=$(app_processes | tr '\n' ' ')
  pactl list source-outputs 2>/dev/null |
    sed -n 's/^[[:space:]]*application\.process\.id = "\([0-9]*\)"$/\1/p' |
    while read -r pid; do [[ " $pids" == *" $pid "* ]] && echo "$pid"; done | wc -l
}
# Of the clip's words, the ones the saved transcript holds.
spoken="hello world this test meeting recorder please send quarterly report team budget review starts nine tomorrow"
heard_words() {
  local transcript=" $(meetings | head -n 1 | cut -f4) "
  local word
  for word in $spoken; do [[ $transcript == *" $word "* ]] && echo "$word"; done
  return 0
}

# ---- 1. scripts/run: the stack answers, the app starts, its console appears.
start=$SECONDS
first=$(bash "$source_dir/scripts/run" 2>&1) || fail "scripts/run failed: $first"
say "scripts/run: $(tr '\n' ' ' <<<"$first")"
grep -q "started the local services" <<<"$first" || fail "no stack started: $first"
grep -q "Nimbra started" <<<"$first" || fail "no app started: $first"
grep -q "has no upstream. Write $HOME/.config/nimbra/local-services.json" <<<"$first" ||
  fail "scripts/run did not say how to configure the assistant's upstream: $first"
stack_pid=$(<"$XDG_RUNTIME_DIR/nimbra-local-services.pid")
status=$(curl --silent --max-time 10 --cacert "$data/ca.pem" --output /dev/null --write-out '%{http_code}' \
  "https://localhost:$api/v1/connection-keepalive") || true
[[ $status == 401 ]] || fail "the stack's API does not answer under its authority (status $status)"
[[ $(xdg-mime query default x-scheme-handler/nimbra) == com.tolvane.Nimbra.desktop ]] ||
  fail "nimbra:// is not handled by the installed desktop entry"
eventually 120 console_appears || fail "no console window within 120 s"
app_pid=$(xdotool getwindowpid "$console")
[[ $(readlink "/proc/$app_pid/exe") == "$install_root"/* ]] || fail "the console ($app_pid) is not the installed app"
say "the console appeared after $((SECONDS - start)) s (pid $app_pid)"

# ---- 2. Sign in from the console: its "Continue with …" button, found on
# the screen, or the landing's "Sign in". The button may still be disabled while start-up work runs:
# it is clicked again only when the browser was not opened.
signed_in() { secret-tool lookup service com.nimbra.account.session account cognito 2>/dev/null | grep -q .; }
! signed_in || fail "a session was in the keyring before the sign-in"
browser_opened() { grep -q '^opened ' "$logs/browser.log" 2>/dev/null; }
# Clicks the centre of the word `$1` on the console, when it shows.
click_word() { click_word_on "$console" "$1"; }
# Clicks the centre of the word `$2` on the window `$1`, when it shows.
click_word_on() {
  grab "$1" "$logs/words.png" || return 1
  python3 "$source_dir/tests/program/screen-text.py" "$logs/words.png" words >"$logs/words.txt" 2>>"$logs/ocr.log" || return 1
  local at
  at=$(grep -m1 -iP "\t$2\$" "$logs/words.txt" | cut -f1)
  [[ -n $at ]] || return 1
  xdotool mousemove --window "$1" ${at% *} ${at#* } click 1
}
# On the stack's default profile the console opens on the sign-in landing,
# whose focused "Sign in" button takes Return.
for attempt in 1 2 3 4 5 6 7 8 9; do
  { click_word Continue || click_word Sign || press Return; } && eventually 10 browser_opened && break
  sleep 1
done
browser_opened || fail "the console's sign-in never opened the browser: $(cut -f2 "$logs/words.txt" 2>/dev/null | tr '\n' ' ')"
authorize=$(sed -n 's/^opened //p' "$logs/browser.log" | head -n 1)
[[ $authorize == "http://127.0.0.1:$page/oauth2/authorize?"* ]] ||
  fail "the browser was not sent to the stack's loopback sign-in page: $authorize"
eventually 30 grep -q '^answered nimbra://' "$logs/browser.log" || fail "the sign-in page did not hand back to Nimbra"
eventually 60 signed_in || fail "the sign-in did not complete (no session in the keyring)"
say "signed in after $((SECONDS - start)) s"

# ---- 3. Record 20 seconds of speech and save it. The start key is pressed
# again only while no meeting started: a second press after a start stops it.
started() { (($(meeting_count) > 0)) || (($(recording_streams) > 0)); }
for attempt in 1 2 3 4 5 6; do
  press ctrl+shift+backslash
  eventually 15 started && break
done
started || fail "the start key never started a meeting"
say "the start key started a meeting on press $attempt"
eventually 60 is_recording || fail "no meeting is stored as recording: $(meetings)"
app_records() { (($(recording_streams) > 0)); }
eventually 60 app_records || fail "the app does not record: $(pactl list short source-outputs)"
say "recording after $((SECONDS - start)) s"
recorded=$SECONDS
paplay --device=speakers --latency-msec=10000 "$clip" || fail "paplay failed"
paplay --device=speakers --latency-msec=10000 "$clip" || fail "paplay failed"
while ((SECONDS - recorded < 21)); do sleep 0.5; done
press ctrl+shift+backslash
eventually 120 is_completed || fail "the meeting was not saved as completed: $(meetings)"
heard=$(heard_words | wc -l)
say "saved after $((SECONDS - start)) s; heard $heard of the clip's words: $(heard_words | tr '\n' ' ')"
say "the saved transcript: $(meetings | cut -f4)"
((heard >= 3)) || fail "the saved transcript holds too few of the spoken words: $(meetings)"
saved=$(meetings)

# ---- 4. Quit through the app's own quit (Ctrl+Q on the console), start again.
press ctrl+q
quit() { ! kill -0 "$app_pid" 2>/dev/null; }
eventually 60 quit || fail "Ctrl+Q did not end the app ($app_pid)"
! grep -q "Sanitizer" "$app_log" || fail "the app's sanitizers reported a fault"
browser_opens=$(grep -c '^opened ' "$logs/browser.log")

second=$(bash "$source_dir/scripts/run" 2>&1) || fail "the second scripts/run failed: $second"
say "scripts/run again: $(tr '\n' ' ' <<<"$second")"
grep -q "using the running local services ($stack_pid)" <<<"$second" || fail "the running stack was not reused: $second"
console=""
eventually 120 console_appears || fail "no console window after the restart"
app_pid=$(xdotool getwindowpid "$console")
say "the console appeared again (pid $app_pid)"
[[ $(meetings) == "$saved" ]] || fail "the stored meeting changed: $(meetings)"

# The console's home lists the meeting, read off the screen: its row under
# "Recent meetings", completed. The session was restored from the keyring,
# so no browser was needed.
read_console() {
  grab "$console" "$logs/$1.png" &&
    python3 "$source_dir/tests/program/screen-text.py" "$logs/$1.png" >"$logs/$1.txt" 2>>"$logs/ocr.log"
}
home_lists_meeting() {
  read_console home || return 1
  grep -q "Recent meetings" "$logs/home.txt" && grep -q "Completed" "$logs/home.txt"
}
eventually 60 home_lists_meeting || fail "the console's home does not list the meeting: $(cut -f2 "$logs/home.txt" 2>/dev/null)"
(($(grep -c '^opened ' "$logs/browser.log") == browser_opens)) || fail "the restarted app asked for a sign-in"

# A click on the row opens the meeting's page, under its saved title.
row=$(grep -m1 "Completed" "$logs/home.txt" | cut -f1)
xdotool mousemove --window "$console" ${row% *} ${row#* } click 1
title=$(cut -f3 <<<"$saved")
# Compared without spaces: the time in the title ("12:50 AM") is set with a
# narrow space, which the text reader may or may not see.
page_shows_meeting() {
  read_console meeting || return 1
  local shown
  shown=$(cut -f2 "$logs/meeting.txt" | tr -d ' \n')
  [[ $shown == *"${title// /}"* ]]
}
eventually 60 page_shows_meeting ||
  fail "the meeting's page does not show \"$title\": $(cut -f2 "$logs/meeting.txt" 2>/dev/null | tr '\n' '|')"
say "the console lists the meeting and opens it"
if [[ -n ${NIMBRA_SCREENSHOT_DIR:-} ]]; then
  cp "$logs/home.png" "$NIMBRA_SCREENSHOT_DIR/run-script-home.png"
  cp "$logs/meeting.png" "$NIMBRA_SCREENSHOT_DIR/run-script-meeting.png"
fi

# ---- 5. Ask in the meeting's chat with no upstream configured. The field
# is found by its placeholder; the question goes with Return.
ask() {
  local attempt
  for attempt in 1 2 3 4 5 6; do
    click_word question && break
    sleep 1
  done
  grep -qiP "\tquestion\$" "$logs/words.txt" || fail "no question field on the meeting's page"
  sleep 0.5
  xdotool type --delay 30 "$1"
  xdotool key --clearmodifiers Return
}
request_count() { assistant_requests | wc -l; }
page_text() { cut -f2 "$logs/$1.txt" 2>/dev/null | tr '\n' ' '; }
ask "Who reviews the quarterly budget"
failed_request() { (($(request_count) == 1)) && [[ $(assistant_requests | cut -f1) == failed ]]; }
eventually 60 failed_request || fail "the question was not stored as a failed request: $(assistant_requests)"
[[ $(assistant_requests | cut -f2) == accessDenied ]] || fail "the request failed for another reason: $(assistant_requests)"
# The card's text is small and wraps: the text reader may miss its first
# line, "The local AI service has no upstream yet. Put …". Its last line, the
# settings file and the restart, is said by no other failure's card; the
# stored failure above is what tells the cause.
card_says_unavailable() {
  read_console chat || return 1
  local shown
  shown=$(page_text chat)
  [[ $shown == *"local-services"* && $shown == *"restart the local services"* ]]
}
eventually 30 card_says_unavailable || fail "the card does not say the local AI service has no upstream: $(page_text chat)"
say "without an upstream the question is refused; the card reads: $(grep -e "upstream" -e "local-services" "$logs/chat.txt" | cut -f2 | tr "\n" " ")"

press ctrl+q
eventually 60 quit || fail "Ctrl+Q did not end the restarted app ($app_pid)"
! grep -q "Sanitizer" "$app_log" || fail "the app's sanitizers reported a fault"

# ---- 6. A scripted upstream, configured as the README says, and the
# services restarted to read it; the app starts signed in again.
answer="The budget review starts at nine tomorrow morning, says the scripted upstream."
key="sk-e2e-$RANDOM$RANDOM"
python3 "$source_dir/tests/program/scripted-upstream.py" "$logs/upstream.port" "$logs/upstream.log" "$answer" \
  2>"$logs/upstream.err" &
upstream_pid=$!
eventually 10 test -s "$logs/upstream.port" || fail "the scripted upstream did not start"
mkdir -p "$HOME/.config/nimbra"
cat >"$HOME/.config/nimbra/local-services.json" <<JSON
{"upstreamResponsesURL": "http://127.0.0.1:$(<"$logs/upstream.port")/v1/responses",
 "upstreamAPIKey": "$key", "upstreamModel": "e2e-model"}
JSON
bash "$source_dir/scripts/run" --stop | grep -q "stopped the local services ($stack_pid)" || fail "--stop"
third=$(bash "$source_dir/scripts/run" 2>&1) || fail "scripts/run with an upstream failed: $third"
say "scripts/run with an upstream: $(tr '\n' ' ' <<<"$third")"
grep -q "started the local services" <<<"$third" || fail "no new stack started: $third"
! grep -q "has no upstream" <<<"$third" || fail "the upstream was not read: $third"
stack_pid=$(<"$XDG_RUNTIME_DIR/nimbra-local-services.pid")
console=""
eventually 120 console_appears || fail "no console window after the services' restart"
app_pid=$(xdotool getwindowpid "$console")
eventually 60 home_lists_meeting || fail "the console's home does not list the meeting: $(page_text home)"
row=$(grep -m1 "Completed" "$logs/home.txt" | cut -f1)
xdotool mousemove --window "$console" ${row% *} ${row#* } click 1
eventually 60 page_shows_meeting || fail "the meeting's page does not show \"$title\" again: $(page_text meeting)"

question="When does the budget review start"
ask "$question"
answered() {
  local requests
  requests=$(assistant_requests)
  (($(wc -l <<<"$requests") == 2)) && [[ $'\n'$requests$'\n' == *$'\ncompleted\t-\t'"$answer"$'\n'* ]]
}
eventually 90 answered || fail "the streamed answer was not stored with the request: $(assistant_requests)"
card_shows_answer() { read_console answer && [[ $(page_text answer) == *"says the scripted upstream"* ]]; }
eventually 30 card_shows_answer || fail "the card does not show the answer: $(page_text answer)"
python3 - "$logs/upstream.log" "$key" "$question" <<'PY' || fail "the upstream did not receive the key, the model and the question"
import json, sys
log, key, question = sys.argv[1:4]
requests = [json.loads(line) for line in open(log)]
assert len(requests) == 1, requests
request = requests[0]
assert request["authorization"] == "Bearer " + key, request["authorization"]
body = json.loads(request["body"])
assert body["model"] == "e2e-model" and body["stream"] is True, body
def texts(value):
    if isinstance(value, str):
        yield value
    elif isinstance(value, dict):
        for member in value.values(): yield from texts(member)
    elif isinstance(value, list):
        for member in value: yield from texts(member)
assert any(question in text for text in texts(body["input"])), body["input"]
PY
say "the upstream's answer arrived: $(grep -i "upstream" "$logs/answer.txt" | cut -f2)"
if [[ -n ${NIMBRA_SCREENSHOT_DIR:-} ]]; then
  cp "$logs/answer.png" "$NIMBRA_SCREENSHOT_DIR/run-script-meeting-chat.png"
fi

press ctrl+q
eventually 60 quit || fail "Ctrl+Q did not end the app ($app_pid)"
! grep -q "Sanitizer" "$app_log" || fail "the app's sanitizers reported a fault"
bash "$source_dir/scripts/run" --stop | grep -q "stopped the local services ($stack_pid)" || fail "--stop"
kill "$upstream_pid" 2>/dev/null || true
wait "$upstream_pid" 2>/dev/null || true
upstream_pid=""

# ---- 7. The stack's default profile (the newest rollout) against a strict
# Responses endpoint: the relay's own upstream test server, which refuses
# unknown fields and unexpected roles and writes a click step on $click and
# a box drawing around $look only when the relay's instructions teach that
# markup. A second meeting is recorded meanwhile, so that the overlay talks
# to it (a chat's requests are kept in memory only, a meeting's are stored):
# Assist with the screen and a typed overlay question are answered; the
# guidance panel appears; the stored answers keep the marked words.
strict_server=$build_dir/src/services/nimbra-assistant-server
[[ -x $strict_server ]] || fail "no $strict_server"
# The app never reads its own windows (a display capture shows them black),
# so another program's window shows the words the guidance points at, beside
# the console: an image viewer with a figure of words.
click=Approve
look=Quarterly
convert -size 380x260 xc:white -font DejaVu-Sans -pointsize 34 -fill black -annotate +20+70 "$look" \
  -annotate +20+130 'budget review' -annotate +20+210 "$click" "$logs/figures.png" || fail "convert drew no figure"
strict_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
strict_key="sk-strict-$RANDOM$RANDOM"
echo "{\"$strict_key\": \"e2e-upstream\"}" >"$logs/strict-keys.json"
"$strict_server" --port "$strict_port" --keys "$logs/strict-keys.json" --ca-file "$logs/strict-ca.pem" \
  --relayed-upstream --guidance-click "$click" --guidance-look "$look" >"$logs/strict.log" 2>"$logs/upstream.err" &
upstream_pid=$!
eventually 20 test -s "$logs/strict-ca.pem" || fail "the strict upstream did not start"
cat >"$HOME/.config/nimbra/local-services.json" <<JSON
{"upstreamResponsesURL": "https://127.0.0.1:$strict_port/v1/responses",
 "upstreamAPIKey": "$strict_key", "upstreamModel": "gpt-6.1-sol",
 "upstreamCertificateAuthorityFile": "$logs/strict-ca.pem"}
JSON
fourth=$(bash "$source_dir/scripts/run" 2>&1) || fail "scripts/run with the strict upstream failed: $fourth"
stack_pid=$(<"$XDG_RUNTIME_DIR/nimbra-local-services.pid")
[[ $("$build_dir/tests/nimbra-test-read-bundle" "$install_root/current") == \
  "configured interactive=claude-sonnet-ocr-v2 native=latency-flow-v9" ]] || fail "the installed app has no profile"
console=""
eventually 120 console_appears || fail "no console window with the strict upstream"
app_pid=$(xdotool getwindowpid "$console")
display -title "Quarterly figures" -geometry +1530+400 "$logs/figures.png" 2>>"$logs/upstream.err" &
figures_pid=$!
figures_shown() { xdotool search --onlyvisible --name '^Quarterly figures$' >/dev/null 2>&1; }
eventually 30 figures_shown || fail "the image viewer did not show the figure"
# The start key is pressed again only while no second meeting started (a
# press after a start stops it): started is a second stored meeting or a
# record stream of the app, whichever shows first.
second_started() { (($(meeting_count) > 1)) || (($(recording_streams) > 0)); }
for attempt in 1 2 3 4 5 6; do
  press ctrl+shift+backslash
  eventually 15 second_started && break
done
second_started || fail "the start key never started the second meeting: $(meetings)"
eventually 60 is_recording || fail "the second meeting is not stored as recording: $(meetings)"
say "the second meeting records (start key pressed $attempt times)"

all_answers() { read_store answers; }
kept_answer="Look here: $look is what you asked about."
answers_with_look() { all_answers | grep -c "^completed"$'\t'"-"$'\t'".*$kept_answer" || true; }
pointer_panel() { xdotool search --onlyvisible --name '^Nimbra screen pointer$' >/dev/null 2>&1; }

overlay_window() { xdotool search --onlyvisible --name '^Nimbra assistance overlay$' 2>/dev/null | head -n 1; }
overlay_shown() { [[ -n $(overlay_window) ]]; }
# The overlay sees the screen only once its screen switch (the first of the
# icons on the right of its bar, 224 px left of the window's right edge and
# 82 px down at the test server's resolution) is on; it starts off.
overlay_shown || press ctrl+backslash
eventually 30 overlay_shown || fail "the overlay key did not show the overlay"
overlay=$(overlay_window)
overlay_width=$(xdotool getwindowgeometry "$overlay" | sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p')
xdotool mousemove --window "$overlay" $((overlay_width - 224)) 82 click 1

before=$(answers_with_look)
press ctrl+alt+Return
assisted() { (($(answers_with_look) > before)); }
eventually 120 assisted ||
  fail "Assist with the screen was not answered with the markup (was the overlay's screen switch on?): $(all_answers | tail -n 3)"
say "Assist was answered: $(all_answers | grep -m1 "$kept_answer" | cut -f3)"
eventually 30 pointer_panel || fail "no guidance panel for the answer's click step"
say "the guidance panel shows the answer's step"
! all_answers | grep -q '\[\[' || fail "markup was stored: $(all_answers | grep '\[\[')"

before=$(answers_with_look)
# The overlay stays up after Assist (the overlay key would hide it); its
# question field is found by its placeholder.
overlay_shown || press ctrl+backslash
eventually 30 overlay_shown || fail "the overlay key did not show the overlay"
composer_focused() { click_word_on "$(overlay_window)" anything; }
eventually 30 composer_focused || fail "no question field on the overlay: $(cut -f2 "$logs/words.txt" | tr '\n' ' ')"
xdotool type --delay 30 "What does this screen show"
xdotool key --clearmodifiers Return
typed() { (($(answers_with_look) > before)); }
eventually 120 typed || fail "the typed screen question was not answered: $(all_answers | tail -n 3)"
say "the typed screen question was answered"
# The strict upstream refused nothing: it lists its exchanges once stopped.
stop_upstream
answered_upstream=$(grep -c '^connection [0-9]* responses 200 ' "$logs/strict.log" || true)
((answered_upstream >= 2)) || fail "the strict upstream answered $answered_upstream requests: $(cat "$logs/strict.log")"
! grep '^connection ' "$logs/strict.log" | grep -qv ' 200 ' ||
  fail "the strict upstream refused a request: $(grep '^connection ' "$logs/strict.log" | grep -v ' 200 ')"
# Both questions came with the screen's text, and the relay's instructions
# taught the pointer and drawing markup ("v3").
taught=$(grep -c ' 200 (.*screen-text=yes pointer=v3)$' "$logs/strict.log" || true)
((taught >= 2)) || fail "the relay taught the markup in $taught requests: $(cat "$logs/strict.log")"
say "the strict upstream answered $answered_upstream requests, $taught with the screen and the drawing markup"

press ctrl+shift+backslash
both_completed() { (($(meetings | grep -c $'^completed\t') == 2)); }
eventually 120 both_completed || fail "the second meeting was not saved as completed: $(meetings)"

kill "$figures_pid" 2>/dev/null || true
wait "$figures_pid" 2>/dev/null || true
figures_pid=""

press ctrl+q
eventually 60 quit || fail "Ctrl+Q did not end the app ($app_pid)"
! grep -q "Sanitizer" "$app_log" || fail "the app's sanitizers reported a fault"
bash "$source_dir/scripts/run" --stop | grep -q "stopped the local services ($stack_pid)" || fail "--stop"
say "ok in $((SECONDS - start)) s"
