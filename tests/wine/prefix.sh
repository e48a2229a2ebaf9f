#!/bin/sh
# Makes (once) and starts a Wine prefix for the tests, of the given architecture (win32 or
# win64), with the null graphics driver (a message box is then a modal window the launcher
# can answer, with no wait for a display) and relay logging, when asked for, limited to
# MessageBoxA. With a user id, the prefix is that user's own (Wine runs only in a prefix of
# its user).
#   prefix.sh <prefix> <win32|win64> <wine loader> <wineserver> [uid]
set -eu
prefix=$1
arch=$2
loader=$3
server=$4
uid=${5:-}
[ "$(id -u)" = 0 ] || uid=
home=$(dirname "$prefix")
mkdir -p "$prefix"
if [ -n "$uid" ]; then
    chmod 0755 "$home"
    chown "$uid:$uid" "$home" "$prefix"
    as_user="setpriv --reuid=$uid --regid=$uid --clear-groups"
else
    as_user=
fi
run() {
    $as_user env HOME="$home" WINEPREFIX="$prefix" WINEARCH="$arch" WINELOADER="$loader" WINESERVER="$server" \
        WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" "$@"
}
log=$home/prefix.log
if ! run "$loader" wineboot -i >"$log" 2>&1 </dev/null; then
    echo "wine prefix: '$loader wineboot -i' failed for $arch in $prefix:"
    tail -n 20 "$log"
    exit 1
fi
run "$loader" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 </dev/null
run "$loader" reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /d 'user32.MessageBoxA;kernel32.SetErrorMode;kernel32.CreateFileA;kernel32.WriteFile;kernel32.FlushFileBuffers;kernel32.ReplaceFileA;kernel32.ExitProcess' /f >/dev/null 2>&1 </dev/null
# Restart the server so that the desktop comes up again with the null driver; a server that
# stays up makes each run take a tenth of a second.
# Nothing it starts may hold the test runner's output open.
run "$server" -k >/dev/null 2>&1 || true
run "$server" -w >/dev/null 2>&1 || true
run "$server" -p >/dev/null 2>&1 </dev/null
run "$loader" cmd /c exit >/dev/null 2>&1 </dev/null
echo "wine prefix ready: $prefix ($arch, $loader)"
