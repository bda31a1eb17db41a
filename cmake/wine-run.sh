#!/usr/bin/env bash
# Runs a Windows program under Wine in a prefix private to a build folder:
#   wine-run.sh PROGRAM.exe [ARGUMENTS...]
#   wine-run.sh --check      (only whether Wine is installed, with what to install if not)
# The build folder is PNM_WINE_BUILD_DIR, or else the one the current folder
# lies in (found by its CMakeCache.txt), as when ctest runs the tests. The
# prefix (some 700 MB) is made there once (wineboot -i), under a lock, so
# that parallel tests and test discovery share it; it is never made
# anywhere else.
set -eEuo pipefail
# A set-up step that fails ends the script; it says which, so that a test
# that fails here does not fail without a word.
trap 'echo "wine-run.sh: \"$BASH_COMMAND\" failed with status $?" >&2' ERR
usage="usage: wine-run.sh PROGRAM.exe [ARGUMENTS...]
       wine-run.sh --check   (exits 0 when Wine is installed, else says what to install)
  from inside a build folder, or with PNM_WINE_BUILD_DIR set to one, e.g.
  PNM_WINE_BUILD_DIR=\$PWD/build/windows cmake/wine-run.sh build/windows/bin/PlugInHost.exe build/windows/bin/QEL_PNM.dll info"
case ${1:-} in
  -h | --help) echo "$usage"; exit 0 ;;
  "") echo "$usage" >&2; exit 2 ;;
  --check) ;;
  -*) echo "wine-run.sh: unknown option: $1" >&2; echo "$usage" >&2; exit 2 ;;
esac
# Without this, a missing Wine ends every Windows test with status 127 and
# no word of why.
for tool in wine wineboot wineserver; do
  if ! command -v "$tool" >/dev/null; then
    echo "wine-run.sh: Wine is not installed ($tool is not on the PATH): install the Debian packages wine and wine64 (scripts/install-deps.sh does)" >&2
    exit 127
  fi
done
[ "$1" = --check ] && exit 0
build=${PNM_WINE_BUILD_DIR:-}
if [ -z "$build" ]; then
  # Walk up to the build folder's root, recognised by its CMakeCache.txt.
  dir=$(pwd)
  while [ "$dir" != / ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    echo "wine-run.sh: $(pwd) is not inside a build folder, so there is no place for the Wine prefix." >&2
    echo "Set PNM_WINE_BUILD_DIR to the build folder, e.g. PNM_WINE_BUILD_DIR=\$PWD/build/windows" >&2
    exit 2
  fi
  build=$dir
elif [ ! -d "$build" ]; then
  echo "wine-run.sh: PNM_WINE_BUILD_DIR=$build is not a folder; build the windows preset first" >&2
  exit 2
fi
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
# Debian's wineserver wrapper starts every server with -p0: it shuts down as
# soon as its last client leaves and takes about 2 s to go, so back-to-back
# calls each start a new server, a call that comes while one goes waits for
# it, and a client that connects in its last moment is reset during its
# first handshake ("wine client error:0: recvmsg: Connection reset by peer")
# and fails. So a server that stays while calls keep coming is started
# before Wine would start its own: one server for the whole main job or
# test run, gone a minute after the last call.
server_linger=60
# That server too ends its linger in the same way, and a call that comes in
# its last moment is cut: the program ends within some 10 ms, with status 1
# or 0 and not a word, as the server shuts down under it. That moment is
# kept from every call: each call holds a shared lock on calls_lock while
# its program runs and stamps last_call when it ends, so that a call, under
# the prefix's lock, knows when no call runs and the last one ended nearly
# a linger ago; it then waits for that server to go and starts a new one.
calls_lock=$build/.wine-calls.lock
last_call=$build/.wine-last-call
linger_margin=10
start_server() {
  local status=0
  # Exit status 2: a server runs already for this prefix and serves this call.
  wineserver -p"$server_linger" </dev/null >/dev/null 2>"$build/wineserver.log" 8>&- 9>&- || status=$?
  case $status in
    0)
      # The first program of a server starts Wine's own background
      # processes, which live as long as the server and keep the streams
      # they were given: a reader of the caller's output (ctest, a pipe,
      # CI) would wait for the server's end. So they are started here,
      # given none of them.
      wine cmd /c exit 0 </dev/null >/dev/null 2>&1 8>&- 9>&-
      touch "$last_call"
      ;;
    2) ;;
    *)
      echo "wine-run.sh: wineserver -p$server_linger failed with status $status: $(cat "$build/wineserver.log")" >&2
      exit "$status"
      ;;
  esac
}
# Whether the server may be at its linger's end: no other call runs (this
# call gets the calls' lock alone) and the last one ended so long ago that
# the server may shut down before this call's program has connected.
server_may_be_ending() {
  flock -n -x 8 || return 1
  [ -f "$last_call" ] || return 0
  [ $((EPOCHSECONDS - $(stat -c %Y "$last_call"))) -ge $((server_linger - linger_margin)) ]
}
# Under the lock, so that parallel calls share one prefix and one server,
# and none runs its program before the server's background processes are up.
# What outlives the call is started without the locks' descriptors (8>&-,
# 9>&-): holding the prefix's lock, the server would keep every later call
# waiting for its end; holding the calls' lock, it would count as a call
# for good.
exec 8>"$calls_lock"
(
  flock 9
  if [ ! -f "$WINEPREFIX/.initialised" ]; then
    wineboot -i >/dev/null 2>&1
    wineserver -w
    touch "$WINEPREFIX/.initialised"
  fi
  if server_may_be_ending; then
    # No call can start meanwhile, so the server goes within its margin;
    # one that stays longer is kept by a program of its own and is not
    # ending.
    timeout $((linger_margin + 20)) wineserver -w || true
  fi
  start_server
  flock -s 8
) 9>"$build/.wineprefix.lock"
# Waited for, not exec'd: the shell holds the calls' lock while the program
# runs, and stamps its end.
status=0
wine "$@" 8>&- || status=$?
touch "$last_call"
exit "$status"
