#!/usr/bin/env bash
# The rig routes checked from outside with curl, sqlite3, gzip, sha256sum and python3:
#   rig_curl_checks.sh BASE_URL DATABASE SESSION_FILE ACTIVE_FILE
# against http-harness --rig-root (real rig routes; the session is SESSION_FILE, the runtime runs while
# ACTIVE_FILE exists), or
#   rig_curl_checks.sh BASE_URL DATABASE server
# against korvset-server: the session is set through POST /api/server/session/user, and no runtime is
# opened (that starts discovery), or
#   rig_curl_checks.sh BASE_URL DATABASE runtime NODE_MODULES
# against korvset-server inside a test-bed namespace: rig A is opened in active mode through
# POST /api/rig/runtime, and the rig reset goes over the WebSocket ("network/reset", npm ws in NODE_MODULES).
# Prints one line per failed check and exits 1 when any failed.
set -u
BASE=${1:?base URL}
DB=${2:?database file}
SESSION=${3:?session file or "server"}
ACTIVE=${4:-}
RUNTIME=0
case "$SESSION" in
  server) HARNESS=0 ;;
  runtime) HARNESS=0; RUNTIME=1; NODE_MODULES=${4:?node_modules with ws}; ACTIVE= ;;
  *) HARNESS=1 ;;
esac
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/curl_helpers.sh"
# session JSON: {"guest":…} or {"userId":…, "userEmail":…, "rigId":…} (rigId only with the harness).
session() {
  if [ "$HARNESS" = 1 ]; then echo "$1" > "$SESSION"; return; fi
  local body
  body=$(/usr/bin/python3 -c 'import json,sys; d=json.loads(sys.argv[1]); print(json.dumps({"guest": True} if d.get("guest") else {"id": d.get("userId", ""), "email": d.get("userEmail", "")}))' "$1")
  curl -s -o /dev/null -H 'Content-Type: application/json' --data-binary "$body" "$BASE/api/server/session/user"
}
signout() {
  if [ "$HARNESS" = 1 ]; then rm -f "$SESSION"; return; fi
  curl -s -o /dev/null -H 'Content-Type: application/json' --data-binary '{}' "$BASE/api/server/session/user"
}
rows() { sqlite3 "$DB" "SELECT * FROM rigs ORDER BY id"; }

FORBIDDEN='{"code":"forbidden","message":"A session user is required"}'
signout
[ "$HARNESS" = 0 ] || rm -f "$ACTIVE"

# No session user: refused, even a body that is not JSON.
req GET /api/rigs; expect 403 "$FORBIDDEN" "GET /api/rigs without a session user"
post POST /api/rigs 'not json'; expect 403 "$FORBIDDEN" "POST /api/rigs (not JSON) without a session user"

# A guest: create, read, change, delete.
session '{"guest":true}'
req GET /api/rigs; expect 200 "[]" "GET /api/rigs, empty"
grep -qx 'content-type: application/json; charset=utf-8' <<< "$HEADERS" || fail "GET /api/rigs: content type"
post POST /api/rigs '{"name":" Stage ","scopeMode":"selected","selectedUniverses":[5,3,5]}'
expect 201 "" "POST /api/rigs"
[ "$(field '["name"]')" = "Stage" ] || fail "POST /api/rigs: name in $BODY"
[ "$(field '["selectedUniverses"]')" = "[3, 5]" ] || fail "POST /api/rigs: universes in $BODY"
STAGE=$(field '["id"]')
[ "$(sqlite3 "$DB" "SELECT name, scope_mode, selected_universes_json FROM rigs WHERE id = '$STAGE'")" = "Stage|selected|[3,5]" ] ||
  fail "sqlite3: the rig row"
[ "$(sqlite3 "$DB" "SELECT count(*) FROM settings WHERE key LIKE 'rig:$STAGE:%'")" -ge 1 ] || fail "sqlite3: the date-time row"
req GET /api/rigs; expect 200 "" "GET /api/rigs"
[ "$(field '[0]["id"]')" = "$STAGE" ] || fail "GET /api/rigs lists the rig"
req GET "/api/rigs/$STAGE"; expect 200 "" "GET /api/rigs/{id}"
post PUT "/api/rigs/$STAGE" '{"name":"Arena","scopeMode":"all","selectedUniverses":[]}'
expect 200 "" "PUT /api/rigs/{id}"
[ "$(field '["name"]')|$(field '["scopeMode"]')" = "Arena|all" ] || fail "PUT: $BODY"
req DELETE "/api/rigs/$STAGE"; expect 200 '{"status":"ok"}' "DELETE /api/rigs/{id}"
req GET "/api/rigs/$STAGE"; expect 404 '{"code":"rig_not_found","message":"Rig not found"}' "GET after DELETE"

# Bad input: each refused, the rigs rows byte-equal before and after.
session '{"userId":"u1"}'
post POST /api/rigs '{"name":"Main","scopeMode":"all","selectedUniverses":[]}'; MAIN=$(field '["id"]')
post POST /api/rigs '{"name":"Other","scopeMode":"all","selectedUniverses":[]}'
before=$(rows)
deep=$(printf '%.0s[' $(seq 65))$(printf '%.0s]' $(seq 65))
sel() { echo "{\"name\":\"New\",\"scopeMode\":\"selected\",\"selectedUniverses\":$1}"; }
while IFS='|' read -r method path body status code; do
  post "$method" "$path" "$body"
  expect_code "$status" "$code" "$method $path $body"
done <<EOT
POST|/api/rigs||400|invalid_request
POST|/api/rigs|$deep|400|invalid_request
POST|/api/rigs|{"name":"New","scopeMode":"all"}|400|invalid_rig
POST|/api/rigs|$(sel '[64000]')|400|invalid_universe
POST|/api/rigs|$(sel '[-1]')|400|invalid_universe
POST|/api/rigs|$(sel '[4294967297]')|400|invalid_universe
POST|/api/rigs|$(sel '[1.5]')|400|invalid_universe
POST|/api/rigs|$(sel '["7"]')|400|invalid_universe
POST|/api/rigs|{"name":"New","scopeMode":"All","selectedUniverses":[]}|400|invalid_rig
POST|/api/rigs|{"name":"New","scopeMode":"all","selectedUniverses":[1]}|400|invalid_rig
POST|/api/rigs|$(sel '[]')|400|invalid_rig
POST|/api/rigs|{"name":"  ","scopeMode":"all","selectedUniverses":[]}|400|invalid_rig
POST|/api/rigs|{"name":"Main","scopeMode":"all","selectedUniverses":[]}|409|rig_name_conflict
PUT|/api/rigs/$MAIN|{"name":"Other","scopeMode":"all","selectedUniverses":[]}|409|rig_name_conflict
PUT|/api/rigs/unknown|{"name":"X","scopeMode":"all","selectedUniverses":[]}|404|rig_not_found
PUT|/api/rigs/unknown|$(sel '[64000]')|404|rig_not_found
DELETE|/api/rigs/unknown||404|rig_not_found
EOT
req PATCH "/api/rigs/$MAIN"; [ "$STATUS" = 405 ] || fail "PATCH: $STATUS"
req GET /api/rigs/a/b; [ "$STATUS" = 404 ] || fail "GET /api/rigs/a/b: $STATUS"
req DELETE "/api/rigs/$MAIN" -H 'Origin: http://attacker.example'; [ "$STATUS" = 403 ] || fail "DELETE from another origin: $STATUS"
post POST /api/rigs '{"name":"Evil","scopeMode":"all","selectedUniverses":[]}' -H 'Origin: http://attacker.example'
[ "$STATUS" = 403 ] || fail "POST from another origin: $STATUS"
[ "$(rows)" = "$before" ] || fail "the rigs rows changed after refused requests"

A=$MAIN
# open_rig / close_rig: the runtime with rig A, as the harness fakes it or as the server runs it.
open_rig() {
  if [ "$HARNESS" = 1 ]; then touch "$ACTIVE"; return; fi
  post POST /api/rig/runtime "{\"mode\":\"active\",\"rigId\":\"$A\"}"
  [ "$STATUS" = 200 ] && [ "$(field '["activeRigId"]')" = "$A" ] || fail "open rig A: $STATUS $BODY"
}
close_rig() {
  if [ "$HARNESS" = 1 ]; then rm -f "$ACTIVE"; return; fi
  req DELETE /api/rig/runtime
  [ "$STATUS" = 200 ] && [ "$(field '["runtimeState"]')" = idle ] || fail "close the runtime: $STATUS $BODY"
}
if [ "$HARNESS" = 1 ] || [ "$RUNTIME" = 1 ]; then
# A runtime with rig A open.
post POST /api/rigs '{"name":"B","scopeMode":"all","selectedUniverses":[]}'; B=$(field '["id"]')
post POST /api/rigs '{"name":"Spare","scopeMode":"all","selectedUniverses":[]}'; SPARE=$(field '["id"]')
session "{\"userId\":\"u1\",\"rigId\":\"$A\"}"
open_rig
post POST /api/rigs '{"name":"C","scopeMode":"all","selectedUniverses":[]}'
expect 409 '{"code":"runtime_busy","message":"Stop the runtime before creating a Rig"}' "POST while a runtime runs"
post PUT "/api/rigs/$B" '{"name":"B2","scopeMode":"all","selectedUniverses":[]}'
expect 409 '{"code":"runtime_busy","message":"Stop the runtime before editing a Rig"}' "PUT while a runtime runs"
req DELETE "/api/rigs/$A"; expect 409 '{"code":"runtime_busy","message":"The active Rig cannot be deleted"}' "DELETE the open rig"
[ "$(sqlite3 "$DB" "SELECT count(*) FROM rigs WHERE id = '$A'")" = 1 ] || fail "the open rig was deleted"
req GET /api/rigs
grep -q "\"id\":\"$A\"" <<< "$BODY" || fail "the open rig is no longer listed: $BODY"
req DELETE "/api/rigs/$B"; expect 200 '{"status":"ok"}' "DELETE another rig while one is open"

# The archive of the open rig.
sqlite3 "$DB" "INSERT INTO devices (id, rigId, deviceName, deleted) VALUES ('d1', '$A', 'Spot', 0);
  INSERT INTO sensor_history (rigId, deviceId, sensorId, ts, value, rawValue) VALUES ('$A', 'd1', 1, 1000, 21.5, 215);
  INSERT INTO universe_history (rigId, protocol, universeId, channel, ts, value) VALUES ('$A', 'artnet', 1, 1, 1000, 255);"
curl -s -D "$tmp/headers" -o "$tmp/archive.gz" "$BASE/api/rigs/$A/archive"
HEADERS=$(tr -d '\r' < "$tmp/headers" | tr 'A-Z' 'a-z')
head -1 <<< "$HEADERS" | grep -q ' 200' || fail "archive: $(head -1 <<< "$HEADERS")"
grep -qx 'content-type: application/vnd.nolvar.rig+gzip' <<< "$HEADERS" || fail "archive: media type"
digest=$(sed -n 's/^x-korv-archive-sha256: //p' <<< "$HEADERS")
[ "$digest" = "$(sha256sum "$tmp/archive.gz" | cut -d' ' -f1)" ] || fail "archive: digest header '$digest'"
gzip -t "$tmp/archive.gz" || fail "archive: gzip -t"
check=$(zcat "$tmp/archive.gz" | /usr/bin/python3 -c '
import hashlib, json, sys
d = json.load(sys.stdin)
s = d.pop("contentSha256")
t = json.dumps(d, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
print(d["rig"]["id"], len(d["tables"]), s == hashlib.sha256(t).hexdigest())')
[ "$check" = "$A 11 True" ] || fail "archive content: $check"
ARCHIVE403='{"code":"forbidden","message":"Sign in and open this Rig to back it up."}'
req GET "/api/rigs/$SPARE/archive"; expect 403 "$ARCHIVE403" "archive of a rig that is not open"
if [ "$HARNESS" = 1 ]; then
session "{\"guest\":true,\"rigId\":\"$A\"}"
req GET "/api/rigs/$A/archive"; expect 403 "$ARCHIVE403" "archive for a guest"
session "{\"userEmail\":\"u1@example.com\",\"rigId\":\"$A\"}"
req GET "/api/rigs/$A/archive"; expect 403 "$ARCHIVE403" "archive for a user without an id"
session "{\"userId\":\"u1\",\"rigId\":\"$A\"}"
fi

else
  # No rig open: the archive is refused whoever asks.
  ARCHIVE403='{"code":"forbidden","message":"Sign in and open this Rig to back it up."}'
  req GET "/api/rigs/$A/archive"; expect 403 "$ARCHIVE403" "archive of a rig that is not open"
  session '{"guest":true}'
  req GET "/api/rigs/$A/archive"; expect 403 "$ARCHIVE403" "archive for a guest"
  session '{"userId":"u1"}'
fi

# The cloud reset notice (as a rig reset leaves it) and its acknowledgement.
SYNC403='{"code":"forbidden","message":"Sign in to sync this Rig."}'
ACK400='{"code":"invalid_request","message":"The cloud reset acknowledgement was invalid."}'
req GET "/api/rigs/$A/cloud-sync"; expect 200 '{"pendingReset":null}' "cloud-sync without a reset"
if [ "$RUNTIME" = 1 ]; then
  # The rig reset itself, over the WebSocket, with u1 signed in and rig A open.
  reset=$(NODE_PATH="$NODE_MODULES" node "$HERE/../../server/node/ws_request.js" "${BASE/http:/ws:}/ws" 30000 network/reset) ||
    fail "network/reset over the WebSocket: $reset"
else
  sqlite3 "$DB" "INSERT INTO rig_cloud_sync (rig_id, user_id, pending_reset_event_id, pending_reset_rig_name, pending_reset_at)
    VALUES ('$A', 'u1', 'ev-1', 'Main', datetime('now'))"
fi
req GET "/api/rigs/$A/cloud-sync"; expect 200 "" "cloud-sync with a reset"
EVENT=$(field '["pendingReset"]["eventId"]' 2>/dev/null)
[ -n "$EVENT" ] && [ "$EVENT" != other ] && [ "$(field '["pendingReset"]["rigName"]')" = "Main" ] || fail "cloud-sync: $BODY"
[ "$RUNTIME" = 1 ] || [ "$EVENT" = ev-1 ] || fail "cloud-sync: event id $EVENT"
post POST "/api/rigs/$A/cloud-reset-ack" '{"eventId":"other"}'; expect 404 '{"acknowledged":false}' "ack, another id"
post POST "/api/rigs/$A/cloud-reset-ack" "{\"eventId\":\"$EVENT\"}"; expect 200 '{"acknowledged":true}' "ack"
post POST "/api/rigs/$A/cloud-reset-ack" "{\"eventId\":\"$EVENT\"}"; expect 404 '{"acknowledged":false}' "ack again"
req GET "/api/rigs/$A/cloud-sync"; expect 200 '{"pendingReset":null}' "cloud-sync after the ack"
post POST "/api/rigs/$A/cloud-reset-ack" '{}'; expect 403 "$SYNC403" "ack {}"
post POST "/api/rigs/$A/cloud-reset-ack" '{"eventId":42}'; expect 400 "$ACK400" "ack with a number"
signout
post POST "/api/rigs/$A/cloud-reset-ack" '{"eventId":'; expect 400 "$ACK400" "malformed ack with nobody signed in"
req GET "/api/rigs/$A/cloud-sync"; expect 403 "$SYNC403" "cloud-sync with nobody signed in"

# Runtime stopped: the rig that was open goes.
session '{"userId":"u1"}'
if [ "$RUNTIME" = 1 ]; then
  STATUS=$(curl -s -o /dev/null -w '%{http_code}' "$BASE/api/rigs/$A/archive")
  [ "$STATUS" = 200 ] || fail "archive of the open rig after the reset: $STATUS"
  close_rig
  # A guest with rig A open.
  session '{"guest":true}'
  open_rig
  req GET "/api/rigs/$A/archive"; expect 403 "$ARCHIVE403" "archive for a guest"
  close_rig
  session '{"userId":"u1"}'
elif [ "$HARNESS" = 1 ]; then close_rig; fi
req DELETE "/api/rigs/$A"; expect 200 '{"status":"ok"}' "DELETE after the runtime stopped"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "rig curl checks passed"
