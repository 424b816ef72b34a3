#!/usr/bin/env bash
# "korvel.exe --serve" under wine64, as a user of the page reaches it: the
# printed one-time address signs in (cookie and call token), bound calls
# answer, a call without the token is refused, the page's runtime has no
# window buttons, and the page's quit ends the program cleanly. The program
# lies in a folder with Cyrillic letters and a space and runs portable (data
# beside it), and the download folder set through the page has Cyrillic
# letters too: paths are UTF-8 inside and wide only at the system's border.
# Then plain "korvel.exe" opens its app window through a stand-in for Edge
# (registered where Edge's installer registers it), and that window's page
# signs in the same way.
#   scripts/windows/test-serve.sh [KORVEL_EXE] [FAKE_EDGE_EXE]
set -euo pipefail
cd "$(dirname "$0")/../.."
exe=$(readlink -f "${1:-build-windows/src/main/korvel.exe}")
fake_edge=$(readlink -f "${2:-build-windows/tests/shell/korvel_fake_edge.exe}")
for f in "$exe" "$fake_edge"; do [ -f "$f" ] || { echo "build $f first (scripts/windows/build.sh)" >&2; exit 2; }; done
wine_run=$PWD/scripts/windows/wine-run.sh

work=$(mktemp -d)
pid=
app_paths='HKCU\Software\Microsoft\Windows\CurrentVersion\App Paths\msedge.exe'
registered=
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  if [ -n "$registered" ]; then "$wine_run" reg delete "$app_paths" /f >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
program_dir="$work/Программа Korvel"
downloads="$work/Загрузки «Корвел»"
mkdir -p "$program_dir" "$downloads"
cp "$exe" "$program_dir/korvel.exe"
: >"$program_dir/portable.txt"
printf 'not really audio' >"$downloads/песня № 1.mp3"
# Wine shows the Unix root as drive Z:.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

status=0
fail() { echo "FAIL $*" >&2; status=1; }

("$wine_run" "$program_dir/korvel.exe" --serve >"$work/out" 2>"$work/err") &
pid=$!
for _ in $(seq 1 600); do grep -q 'http://' "$work/out" 2>/dev/null && break; sleep 0.1; done
address=$(grep -o 'http://[^[:space:]]*' "$work/out" | head -1 | tr -d '\r')
if [ -z "$address" ]; then
  echo "FAIL korvel.exe --serve printed no address: $(cat "$work/out" "$work/err")" >&2
  exit 1
fi
base=${address%%/auth*}
echo "ok   korvel.exe --serve prints its sign-in address"

cookie='' token=''
sign_in() {  # one-time address -> cookie and token
  curl -sS -D "$work/signin.head" -o "$work/signin.body" "$1"
  cookie=$(tr -d '\r' <"$work/signin.head" | sed -n 's/^[Ss]et-[Cc]ookie: \([^;]*\).*/\1/p' | head -1)
  token=$(sed -n 's/.*setItem("korvel_session", "\([0-9a-f]*\)").*/\1/p' "$work/signin.body")
  [ -n "$cookie" ] && [ -n "$token" ]
}
sign_in "$address" || { echo "FAIL the sign-in gave no session: $(cat "$work/signin.head")" >&2; exit 1; }
# A second use of the one-time address is refused.
again=$(curl -s -o /dev/null -w '%{http_code}' "$address")
[ "$again" = 403 ] || fail "the sign-in address worked twice (status $again)"

call() {  # method json-args -> body on stdout; fails on any status but 200
  curl -sS -f -X POST -H "Cookie: $cookie" -H "X-Korvel-Token: $token" -H 'Content-Type: application/json' \
    --data-binary "$2" "$base/api/call/$1"
}
json() { python3 -c "import json,sys; d=json.load(sys.stdin); print($1)"; }

if profiles=$(call ListProfiles '[]') && [ "$(printf %s "$profiles" | json 'len(d)')" = 1 ]; then
  echo "ok   bound call ListProfiles (the default profile)"
else
  fail "ListProfiles: ${profiles:-no answer}"
fi
without=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H "Cookie: $cookie" --data '[]' "$base/api/call/ListProfiles")
[ "$without" = 403 ] || fail "a call without the token answered $without"

folder=$(windows_path "$downloads")
arg=$(python3 -c 'import json,sys; print(json.dumps([sys.argv[1]]))' "$folder")
if set_dir=$(call SetDownloadDir "$arg") && [ "$(printf %s "$set_dir" | json d)" = "$folder" ] &&
  got=$(call GetDownloadDir '[]') && [ "$(printf %s "$got" | json d)" = "$folder" ]; then
  echo "ok   a Cyrillic download folder is set and read back"
else
  fail "download folder: ${set_dir:-} / ${got:-}"
fi
if library=$(call ListLibrary '[]') && [ "$(printf %s "$library" | json '[i["name"] for i in d]')" = "['песня № 1.mp3']" ]; then
  echo "ok   the library lists a Cyrillic file name"
else
  fail "ListLibrary: ${library:-no answer}"
fi

# The page and its runtime: no window buttons outside a native window.
page=$(curl -sS -H "Cookie: $cookie" "$base/")
runtime=$(curl -sS -H "Cookie: $cookie" "$base/korvel-runtime.js")
if printf %s "$page" | grep -qi '<html' && printf %s "$runtime" | grep -q 'const IN_WINDOW = false'; then
  echo "ok   the page is served, marked as outside a window"
else
  fail "the page or its runtime"
fi

# The page's quit ends the program cleanly, its data beside it.
quit_and_wait() {  # what -> status 0 and no process left, else a failure
  curl -sS -o /dev/null -X POST -H "Cookie: $cookie" -H "X-Korvel-Token: $token" --data '[]' "$base/api/window/quit" ||
    true
  local exit_status=0
  for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    fail "$1: korvel.exe still runs after the page's quit"
    return
  fi
  wait "$pid" || exit_status=$?
  pid=
  [ "$exit_status" = 0 ] || fail "$1: korvel.exe ended with status $exit_status after the page's quit"
}
quit_and_wait "--serve"
if [ -z "$pid" ] && [ -s "$program_dir/data/korvel.db" ]; then
  echo "ok   quit from the page ends korvel.exe --serve (data beside the program)"
else
  fail "after quit: $(find "$program_dir" | tr '\n' ' ')"
fi

# The window: Edge's app window at 1180x820 on a local hand-over page, so the
# one-time address never shows on a command line, with Korvel's own profile
# folder in the data folder. The stand-in runs while stay.txt is there.
edge_dir="$work/Edge Приложение"
mkdir -p "$edge_dir"
cp "$fake_edge" "$edge_dir/msedge.exe"
: >"$edge_dir/stay.txt"
"$wine_run" reg add "$app_paths" /ve /d "$(windows_path "$edge_dir")\\msedge.exe" /f >/dev/null 2>&1
registered=1
("$wine_run" "$program_dir/korvel.exe" >"$work/out" 2>"$work/err") &
pid=$!
edge_window() {  # -> edge_args, hand_over (a local path) of the newest start of the stand-in
  for _ in $(seq 1 600); do [ -f "$edge_dir/args.txt" ] && break; sleep 0.1; done
  edge_args=$(tr -d '\r' <"$edge_dir/args.txt" 2>/dev/null || true)
  local app_arg
  app_arg=$(printf '%s\n' "$edge_args" | sed -n 's/^--app=//p')
  hand_over=
  if [ -n "$app_arg" ]; then
    hand_over=$(python3 -c 'import sys, urllib.parse as u; print(u.unquote(sys.argv[1].removeprefix("file:///")))' \
      "$app_arg")
    hand_over=$("$wine_run" winepath -u "${hand_over//\//\\}" 2>/dev/null | tr -d '\r')
  fi
}
edge_window
profile="$(windows_path "$program_dir")\\data\\edge-profile"
if [ -n "$hand_over" ] && [ -f "$hand_over" ] && printf '%s\n' "$edge_args" | grep -qx -- '--window-size=1180,820' &&
  printf '%s\n' "$edge_args" | grep -qxF -- "--user-data-dir=$profile"; then
  echo "ok   korvel.exe starts Edge's app window (1180x820, its own profile) on a local hand-over page"
  address=$(sed -n 's/.*content="0;url=\([^"]*\)".*/\1/p' "$hand_over")
  base=${address%%/auth*}
  if sign_in "$address" && call ListProfiles '[]' >/dev/null && [ ! -e "$hand_over" ]; then
    echo "ok   the window's page signs in and calls; the hand-over page is gone"
  else
    fail "the window's sign-in (hand-over left: $([ -e "$hand_over" ] && echo yes || echo no))"
  fi

  # A second start hands over to the running one (a new window on the same
  # server, the stand-in having no window to bring forward); a second
  # server is refused.
  rm -f "$edge_dir/args.txt"
  second=0
  "$wine_run" "$program_dir/korvel.exe" >"$work/out2" 2>"$work/err2" || second=$?
  edge_window
  again=$(sed -n 's/.*content="0;url=\([^"]*\)".*/\1/p' "$hand_over" 2>/dev/null || true)
  if [ "$second" = 0 ] && [ "${again%%/auth*}" = "$base" ]; then
    echo "ok   a second korvel.exe opens a window on the running one's server and ends"
  else
    fail "second start: status $second, window on ${again:-nothing} (running: $base) $(cat "$work/err2")"
  fi
  second=0
  "$wine_run" "$program_dir/korvel.exe" --serve >"$work/out2" 2>"$work/err2" || second=$?
  if [ "$second" = 1 ] && grep -q 'already running' "$work/err2" && ! grep -q http "$work/out2"; then
    echo "ok   a second korvel.exe --serve says a Korvel is already running"
  else
    fail "second --serve: status $second, $(cat "$work/out2" "$work/err2")"
  fi

  # The user closes the window: Korvel ends after it, cleanly, leaving nothing running.
  rm -f "$edge_dir/stay.txt"
  exit_status=0
  for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    fail "korvel.exe still runs after its window closed"
  else
    wait "$pid" || exit_status=$?
    pid=
    left=$(pgrep -f "${work##*/}" || true)
    if [ "$exit_status" = 0 ] && [ -z "$left" ]; then
      echo "ok   closing the window ends korvel.exe (status 0, nothing left running)"
    else
      fail "after the window closed: status $exit_status, still running: ${left:-nothing}"
    fi
  fi
else
  fail "Edge was not started as an app window: ${edge_args:-no arguments} $(cat "$work/err")"
fi
exit $status
