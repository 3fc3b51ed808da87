# Sourced by the shell checks: one PASS or FAIL line per check, and a last summary line.
#   checks_name=NAME; source tests/checks.sh     then pass/fail as checks go, finish at the end
failures=0
pass() { echo "PASS: $*"; }
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
# Ends the script: status 0 when every check passed.
finish() {
    if [ $failures -eq 0 ]; then
        echo "$checks_name: PASS"
        exit 0
    fi
    echo "$checks_name: FAIL ($failures failed)"
    exit 1
}
