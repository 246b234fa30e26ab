#!/usr/bin/env bash
# The Set and Set exchange routes of korvset-server checked from outside with curl, sqlite3 and python3:
#   set_curl_checks.sh BASE_URL DATABASE MVR_FILE [LOG_FILE]
# inside a test-bed namespace (opening a rig in active mode starts discovery): the session is set through
# POST /api/server/session/user, a rig is made and opened through the rig routes, then a Set is captured,
# read, renamed, re-captured and deleted, and MVR_FILE is imported, exported and downloaded.
# Prints one line per failed check and exits 1 when any failed.
set -u
BASE=${1:?base URL}
DB=${2:?database file}
MVR=${3:?MVR file}
LOG=${4:-}
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/curl_helpers.sh"
guest() { curl -s -o /dev/null -H 'Content-Type: application/json' --data-binary '{"guest":true}' "$BASE/api/server/session/user"; }
signout() { curl -s -o /dev/null -H 'Content-Type: application/json' --data-binary '{}' "$BASE/api/server/session/user"; }
SIGNIN='{"message":"Sign in before working with Sets.","status":401}'
NOTSAVED='{"message":"The Set could not be saved. Check its values and try again.","status":400}'

# No runtime: the gate answers first, whoever asks.
guest
req GET /api/sets; expect_code 503 runtime_inactive "GET /api/sets without a runtime"

post POST /api/rigs '{"name":"A","scopeMode":"all","selectedUniverses":[]}'; RIG=$(field '["id"]')
post POST /api/rig/runtime "{\"mode\":\"active\",\"rigId\":\"$RIG\"}"
[ "$STATUS" = 200 ] || fail "open the rig: $STATUS $BODY"

# Without a session user: 401 before the body or the id is looked at.
signout
post POST /api/sets/capture 'not json'; expect 401 "$SIGNIN" "capture without a session user"
req DELETE /api/sets/unknown; expect 401 "$SIGNIN" "delete without a session user"
req GET /api/sets/mvr/downloads/unknown; expect 401 "$SIGNIN" "download without a session user"
guest

# The rig becomes ready shortly after the start: until then a capture is 503.
for _ in $(seq 1 100); do
  post POST /api/sets/capture '{"name":"Show A","allowUnsettled":true}'
  [ "$STATUS" = 503 ] || break
  sleep 0.2
done
expect 200 "" "capture"
SET=$(field '["id"]')
REVISION=$(field '["revision"]')
STORED=$(sqlite3 "$DB" "SELECT snapshot_json FROM network_sets WHERE id = '$SET'")
[ -n "$STORED" ] || fail "the captured Set has no row"
[ -n "$REVISION" ] || fail "the captured Set has no revision"

req GET /api/sets/discovery
[ "$STATUS" = 200 ] && [ "$(field '["identifyingDevices"]')" -ge 0 ] || fail "discovery state: $STATUS $BODY"
req GET /api/sets; [ "$STATUS" = 200 ] && [ "$(field '[0]["id"]')" = "$SET" ] || fail "list: $STATUS $BODY"
post POST "/api/sets/$SET" '{"name":"Show B","abbreviation":"A1"}'
[ "$STATUS" = 200 ] && [ "$(field '["abbreviation"]')" = A1 ] || fail "rename: $STATUS $BODY"
post POST "/api/sets/$SET/snapshot" '{"allowUnsettled":true}'; expect 200 "" "re-capture"
post POST /api/sets/capture '[]'; expect 400 "$NOTSAVED" "capture with an array"
post POST /api/sets/capture "$(python3 -c 'print("["*65 + "]"*65)')"
expect 400 '{"detail":"The request body nests JSON deeper than 64 levels","message":"The Set could not be saved. Check its values and try again.","status":400}' "capture nested 65 deep"
req DELETE /api/sets/capture; [ "$STATUS" = 405 ] || fail "DELETE /api/sets/capture: $STATUS"
req POST /api/sets/discovery; [ "$STATUS" = 405 ] || fail "POST /api/sets/discovery: $STATUS"
req GET /api/sets/operations/none; expect 404 '{"message":"Set operation not found","status":404}' "unknown operation"
req DELETE /api/sets/none; expect 404 '{"message":"Set not found","status":404}' "delete an unknown Set"
req DELETE "/api/sets/$SET" -H 'Origin: http://attacker.example'; [ "$STATUS" = 403 ] || fail "foreign origin: $STATUS"
req DELETE "/api/sets/$SET"; expect 200 '{"message":"Set deleted","status":"ok"}' "delete"
[ "$(sqlite3 "$DB" "SELECT count(*) FROM network_sets WHERE id = '$SET'")" = 0 ] || fail "the deleted Set has a row"

# MVR: preview, commit, export, download once, cancel, acknowledge, delete.
req POST /api/sets/mvr/preview --data-binary "@$MVR"; expect 200 "" "preview"
TOKEN=$(field '["token"]')
post POST /api/sets/mvr/commit 'not json'
expect 400 '{"message":"Some fixture values are missing or invalid. Check them and try again.","status":400}' "commit, not JSON"
post POST /api/sets/mvr/commit "{\"token\":\"$TOKEN\",\"name\":\"Imported\"}"; expect 200 "" "commit"
IMPORTED=$(field '["id"]')
EXPORT=$(python3 -c '
import json,sys
s=json.load(sys.stdin)
ex=[k for k,m in s["snapshot"]["members"].items() if m.get("plan",{}).get("definitionKind")=="unresolved"]
print(json.dumps({"revision":s["revision"],"excluded":ex}))' <<< "$BODY")
post POST "/api/sets/$IMPORTED/mvr/export" "$EXPORT"; expect 200 "" "prepare the export"
DOWNLOAD=$(field '["token"]')
req GET "/api/sets/mvr/downloads/$DOWNLOAD"
[ "$STATUS" = 200 ] || fail "download: $STATUS $BODY"
grep -qx 'content-type: application/octet-stream' <<< "$HEADERS" || fail "download content type: $HEADERS"
tr -d '\r' < "$tmp/headers" | grep -qx 'Content-Disposition: attachment; filename=KorvSet.mvr' ||
  fail "download disposition: $HEADERS"
python3 -c 'import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); assert "GeneralSceneDescription.xml" in z.namelist()' "$tmp/body" ||
  fail "the download is no MVR file"
req GET "/api/sets/mvr/downloads/$DOWNLOAD"; [ "$STATUS" = 409 ] || fail "second download: $STATUS $BODY"
req POST /api/sets/mvr/preview --data-binary "@$MVR"; SECOND=$(field '["token"]')
req DELETE "/api/sets/mvr/reviews/$SECOND"; expect 200 '{"cancelled":true}' "cancel a review"
req POST /api/sets/name-adjustments/acknowledge; expect 200 '{"acknowledged":true}' "acknowledge"
req DELETE "/api/sets/$IMPORTED"; expect 200 '{"message":"Set deleted","status":"ok"}' "delete the imported Set"
[ "$(sqlite3 "$DB" "SELECT count(*) FROM network_sets WHERE id = '$IMPORTED'")" = 0 ] || fail "the imported Set has a row"
[ "$(sqlite3 "$DB" "SELECT count(*) FROM network_set_assets WHERE set_id = '$IMPORTED'")" = 0 ] ||
  fail "the imported Set left assets"

# No review or download token reaches the log.
if [ -n "$LOG" ]; then
  for secret in "$TOKEN" "$SECOND" "$DOWNLOAD"; do
    ! grep -qF "$secret" "$LOG" || fail "a token is in the log: $secret"
  done
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "set curl checks passed"
