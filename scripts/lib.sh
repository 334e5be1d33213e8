# What the project's scripts share. Sourced, never run on its own:
#   . "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# Sets no shell option: each script keeps its own `set -euo pipefail`.

# ---- a tally of checks ------------------------------------------------------
# pass NAME; fail NAME WHY [FILE] (FILE's text shown indented below); finish
# LABEL writes the closing line, which counts as a test summary
# ("LABEL: N passed, N failed"), and fails when any check failed.
passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok   $1"; }
fail() {
  failed=$((failed + 1))
  echo "FAIL $1: $2"
  [ $# -lt 3 ] || sed 's/^/     /' "$3"
}
finish() {
  echo "$1: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

# ---- Debian's packages ------------------------------------------------------
# Whether dpkg has the package installed (not merely unpacked, nor removed
# with its configuration kept).
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
# The installed packages that these depend on, these included, one a line.
installed_closure() {
  apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts \
    --no-breaks --no-replaces --no-enhances "$@" | grep -v '^[ <]' | sed 's/:.*//' | sort -u
}
