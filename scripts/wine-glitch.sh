# Sourced by the scripts that start Windows programs under Wine (scripts/wine-run.sh,
# tests/e2e_wine/run.sh); never run.
#
# Wine fails to start a program about once in a few thousand launches (here: once in
# 3,000 launches of a program that prints one line, with a server kept up as the tests
# keep it). The program never runs: wine64 exits with status 1 and not one byte on
# standard output or standard error. Every program the
# tests start prints something before it can fail (GoogleTest its banner, the bridge its
# log), so that pair names the glitch and nothing else.
wine_glitch_status=1

# wine_never_started STATUS FILE...: true when STATUS is the glitch's and every FILE (the
# program's captured output) is empty.
wine_never_started() {
  local status=$1 file
  shift
  [[ $status == "$wine_glitch_status" ]] || return 1
  for file in "$@"; do
    [[ -s $file ]] && return 1
  done
  return 0
}
