#!/usr/bin/env bash
# HTTP checks with curl against a running server: curl_checks.sh BASE_URL no-rig|rig
#   no-rig: no rig runtime is running (the gate is closed); runtime control may be unset.
#   rig:    a rig runtime runs; the rig, set and demo groups answer (http-harness fakes).
# Prints one line per failed check and exits 1 when any failed.
set -u
BASE=${1:?base URL}
MODE=${2:?no-rig or rig}
failures=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# req METHOD PATH [curl args...]: sets STATUS, BODY and HEADERS (lower-cased names).
req() {
  local method=$1 path=$2
  shift 2
  STATUS=$(curl -s -o "$tmp/body" -D "$tmp/headers" -X "$method" -w '%{http_code}' "$@" "$BASE$path")
  BODY=$(cat "$tmp/body")
  HEADERS=$(tr -d '\r' < "$tmp/headers" | tr 'A-Z' 'a-z')
}
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect_status() { [ "$STATUS" = "$1" ] || fail "$2: status $STATUS, expected $1"; }
expect_body() { [ "$BODY" = "$1" ] || fail "$2: body '$BODY', expected '$1'"; }
expect_header() { grep -qxF "$(echo "$1" | tr 'A-Z' 'a-z')" <<< "$HEADERS" || fail "$2: header '$1' missing"; }
expect_cors() {
  expect_header 'access-control-allow-origin: *' "$1"
  expect_header 'access-control-expose-headers: content-disposition, x-korv-archive-sha256' "$1"
}

GATE='{"code":"runtime_inactive","message":"Open a Rig before using this feature."}'

# Preflight on any path.
for path in /api/network/live /nothing /api/rigs; do
  req OPTIONS "$path"
  expect_status 200 "OPTIONS $path"
  expect_body "" "OPTIONS $path"
  expect_header 'access-control-allow-methods: GET, POST, PUT, DELETE, OPTIONS' "OPTIONS $path"
  expect_header 'access-control-allow-headers: Content-Type, Authorization, Content-Disposition, X-User-Id' "OPTIONS $path"
  expect_cors "OPTIONS $path"
done

# Static client and redirect, never gated.
req GET /
expect_status 302 "GET /"
expect_header 'location: /client' "GET /"
expect_cors "GET /"
req GET /client/devices/42
expect_status 200 "GET /client/devices/42"
expect_cors "GET /client/devices/42"
req POST /client/devices
expect_status 405 "POST /client/devices"
expect_body "" "POST /client/devices"
req GET /nothing
expect_status 404 "GET /nothing"
expect_body "" "GET /nothing"
expect_cors "GET /nothing"
req GET /api
expect_status 404 "GET /api"
expect_body "" "GET /api"

# Host and Origin.
req GET /api/server/config -H 'Host: attacker.example'
expect_status 403 "foreign Host"
req POST /api/server/pause -H 'Origin: http://attacker.example'
expect_status 403 "foreign Origin"
req OPTIONS /api/server/pause -H 'Origin: http://attacker.example'
expect_status 403 "foreign Origin preflight"
req GET /ws -H 'Host: attacker.example' -H 'Upgrade: websocket' -H 'Connection: Upgrade' \
  -H 'Sec-WebSocket-Version: 13' -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=='
expect_status 403 "foreign Host upgrade"

if [ "$MODE" = no-rig ]; then
  for path in /api/network/live /api/rig/runtime/ /api/rigsx /api/unknown; do
    req GET "$path"
    expect_status 503 "GET $path"
    expect_body "$GATE" "GET $path"
    expect_cors "GET $path"
  done
  for path in /api/rigs /api/rig/runtime /api/server/config /api/rigs/abc; do
    req GET "$path"
    [ "$STATUS" != 503 ] || fail "GET $path was gated"
  done
else
  req PATCH /api/rigs/abc
  expect_status 405 "PATCH /api/rigs/abc"
  expect_body '{"code":"method_not_allowed","message":"PATCH is not allowed on /api/rigs/abc; it accepts GET, PUT, DELETE."}' "PATCH /api/rigs/abc"
  expect_header 'allow: GET, PUT, DELETE' "PATCH /api/rigs/abc"
  req GET /api/rigs/abc/def
  expect_status 404 "GET /api/rigs/abc/def"
  expect_body '{"code":"not_found","message":"There is no API route for GET /api/rigs/abc/def."}' "GET /api/rigs/abc/def"
  req GET /api/sets/operations/op-1
  expect_status 200 "GET /api/sets/operations/op-1"
  grep -q '"params":"(op-1)","route":"sets#14"' <<< "$BODY" || fail "operations/op-1 reached $BODY"
  req GET /api/sets/op-1
  grep -q '"params":"(op-1)","route":"sets#3"' <<< "$BODY" || fail "sets/op-1 reached $BODY"
  req DELETE /api/rig/runtime
  grep -q '"route":"rig-runtime#2"' <<< "$BODY" || fail "DELETE /api/rig/runtime reached $BODY"
  req POST /api/rig/discovery/universes
  expect_status 405 "POST /api/rig/discovery/universes"
  req GET /api/network/live
  [ "$STATUS" != 503 ] || fail "gate closed while a rig runs"
fi

[ "$failures" = 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
