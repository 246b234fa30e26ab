# Helpers of the curl check scripts (sourced): BASE must be set. Each request sets STATUS, BODY and
# HEADERS; failed checks are counted in `failures`.
failures=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# req METHOD PATH [curl args...]: sets STATUS, BODY and HEADERS (lower-cased names).
req() {
  local method=$1 path=$2
  shift 2
  STATUS=$(curl -s -o "$tmp/body" -D "$tmp/headers" -X "$method" -w '%{http_code}' "$@" "$BASE$path")
  BODY=$(tr -d '\000' < "$tmp/body")
  HEADERS=$(tr -d '\r' < "$tmp/headers" | tr 'A-Z' 'a-z')
}
post() { req "$1" "$2" -H 'Content-Type: application/json' --data-binary "$3" "${@:4}"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect() { # STATUS BODY what
  [ "$STATUS" = "$1" ] || fail "$3: status $STATUS, expected $1 ($BODY)"
  [ -z "$2" ] || [ "$BODY" = "$2" ] || fail "$3: body '$BODY', expected '$2'"
}
expect_code() { # STATUS CODE what
  [ "$STATUS" = "$1" ] || fail "$3: status $STATUS, expected $1 ($BODY)"
  [ "$(/usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["code"])' <<< "$BODY" 2>/dev/null)" = "$2" ] ||
    fail "$3: body '$BODY', expected code $2"
}
field() { /usr/bin/python3 -c "import json,sys; print(json.load(sys.stdin)$1)" <<< "$BODY"; }
