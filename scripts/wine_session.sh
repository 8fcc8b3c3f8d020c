# Sourced by scripts that run Windows programs under Wine: one wineserver, and Wine's
# own services (services.exe, winedevice.exe, rpcss.exe …), for the whole run.
#
# Left alone, the first Wine process of a run starts those services and they inherit its
# standard output and error; a test runner reading those pipes (CTest) then waits for
# them, which is the 3 s Wine's services linger after the last program, for every
# program run. Started here with /dev/null as their streams, they are already running
# when the tests' programs come, which then start in a fraction of a second.

# wine_session_start PREFIX: a wineserver that stays until wine_session_stop, with the
# prefix's services running, all detached from this script's streams. A server of the
# prefix left by an earlier run (killed before it could stop its session, or a program
# run by hand) is replaced, with every Wine process in it: `wineserver -p` refuses to
# start beside it, and whether it would stay for the whole run is not known.
wine_session_start() {
  wine_session_prefix=$1
  WINEPREFIX=$wine_session_prefix /usr/lib/wine/wineserver -k </dev/null >/dev/null 2>&1 || true
  WINEPREFIX=$wine_session_prefix /usr/lib/wine/wineserver -w </dev/null >/dev/null 2>&1 || true
  WINEPREFIX=$wine_session_prefix /usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1
  WINEPREFIX=$wine_session_prefix WINEDEBUG=-all /usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1
}

# wine_session_stop: ends the wineserver of the session's prefix and every Wine process
# in it, and no other.
wine_session_stop() {
  WINEPREFIX=$wine_session_prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
}
