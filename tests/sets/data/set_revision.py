# The revision of a stored Set recomputed from its row: sha256 of the snapshot's canonical text and the name.
#   set_revision.py DATABASE SET_ID
import hashlib, json, sqlite3, sys
row = sqlite3.connect(sys.argv[1]).execute('SELECT snapshot_json, name FROM network_sets WHERE id=?',
                                           (sys.argv[2],)).fetchone()
text = json.dumps(json.loads(row[0]), sort_keys=True, separators=(',', ':'), ensure_ascii=False) + row[1]
print(hashlib.sha256(text.encode('utf-8')).hexdigest())
