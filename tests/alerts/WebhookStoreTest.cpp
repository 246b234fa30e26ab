/*
 * Exercises WebhookStore through its public calls and also looks at what it leaves on disk: file
 * modes, raw database bytes and the key file. The fixture opens one store over the shared test
 * repository, private folder and key folder, and a test that needs another setup builds a second
 * store over the same parts. Most tests save a JSON body, read it back through get, list or brief,
 * and pass the revision they expect to replace. Some change the database, the settings or the key
 * behind the store's back, so the order of steps within a test matters.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "DeliveryTestSupport.h"
#include "alerts/WebhookStore.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ks::alerts::WebhookStore;
using alerttest::webhookBody;

// A distinctive text, so that finding it in the raw database bytes can only mean the token was
// written there unsealed.
constexpr const char* kBearerToken = "tok-SECRET-bearer-7f3a";
// The store accepts this token together with kPushUser. The refusal case that adds bearer auth
// uses the same pair, so the auth setting is the one thing wrong there.
constexpr const char* kPushToken = "azGDORePK8gMaC0QOYAMyEEuzJnyUi";
constexpr const char* kPushUser = "uQiRzpo4DXghDmr9QzzfQu27cmVRsG";

// Returns the permission bits together with setuid, setgid and sticky; the mask drops the file
// type. lstat does not follow a link, so a link put in place of the file would report its own
// mode. If lstat fails, the expectation is recorded and the zeroed struct gives 0, which matches
// none of the modes compared.
int modeOf(const fs::path& path) {
    struct stat info{};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return static_cast<int>(info.st_mode & 07777);
}

// Every byte of the files whose names start with `prefix` in `folder` (the database and its journals).
std::string filesBytes(const fs::path& folder, const std::string& prefix) {
    // Files are appended in directory order, which is unspecified. A search is therefore
    // meaningful for text that lies within one file, not for text split across two.
    std::string all;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(prefix)) {
            // Binary mode keeps the bytes as stored, so a search sees the same content as the
            // database engine.
            std::ifstream in(entry.path(), std::ios::binary);
            all.append(std::istreambuf_iterator<char>(in), {});
        }
    return all;
}

// Holds the store behind a pointer and adds two helpers that turn its answers into plain values:
// refusal gives the text of an exception, listed gives one entry of a rig's list.
class WebhookStoreTest : public alerttest::DeliveryStoreFixture {
protected:
    WebhookStoreTest() : webhooks_(std::make_unique<WebhookStore>(repository_, privateFolder(), keyFolder())) {}

    // Returns the message of the std::invalid_argument that save throws. Other exceptions pass
    // through, among them the JSON library's own type_error and out_of_range, so tests for those
    // call save directly.
    std::string refusal(const std::string& id, const json& body, const std::string& rig = "rig-1") {
        try {
            webhooks_->save(rig, id, body);
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        // Reached whenever save does not throw, so a save turned down with false for its revision
        // also gives this text.
        return "saved";
    }

    // Gives a null JSON value when the id is not in the list, which is how a test sees that a
    // removed destination has gone from it.
    json listed(const std::string& rig, const std::string& id) {
        for (const json& entry : webhooks_->list(rig))
            if (entry["id"] == id)
                return entry;
        return nullptr;
    }

    std::unique_ptr<WebhookStore> webhooks_;
};

// A save must name the revision it replaces: 0 creates the destination as revision 1, and 1 then
// turns it into revision 2. Any mismatch returns false and changes nothing, so two editors cannot
// silently overwrite each other.
TEST_F(WebhookStoreTest, RevisionsDecideEverySave) {
    EXPECT_TRUE(webhooks_->save("rig-1", "ops", webhookBody(0)));
    EXPECT_EQ(webhooks_->get("rig-1", "ops")->revision, 1);
    EXPECT_FALSE(webhooks_->save("rig-1", "ops", webhookBody(0)));
    // The stored revision is 1 here. A loose comparison would take 1.0 or "1" for it, and
    // 18446744073709551615 would turn into -1 if it were forced into a signed 64-bit number. Each
    // has to count as stale instead.
    for (const json& stale : {json(1.0), json("1"), json(-1), json(18446744073709551615ull)}) {
        json body = webhookBody();
        body["revision"] = stale;
        EXPECT_FALSE(webhooks_->save("rig-1", "ops", body)) << stale;
    }
    EXPECT_TRUE(webhooks_->save("rig-1", "ops", webhookBody(1)));
    EXPECT_EQ(webhooks_->get("rig-1", "ops")->revision, 2);
    // A body without a revision is malformed, not stale: the JSON library's missing-key exception
    // comes out of save instead of false.
    json noRevision = webhookBody();
    noRevision.erase("revision");
    EXPECT_THROW(webhooks_->save("rig-1", "ops", noRevision), json::out_of_range);
    EXPECT_FALSE(webhooks_->get("rig-2", "ops"));  // per rig
}

// Pins the message for each kind of bad input and, where a body has more than one fault, which
// check speaks first. Reordering the checks in save can therefore fail this test even if the same
// bodies are still refused.
TEST_F(WebhookStoreTest, RefusalsInTheirOrder) {
    // Starts from a fresh valid body each time, so a case differs from an accepted one by just the
    // members its change sets.
    auto with = [](std::function<void(json&)> change) {
        json body = webhookBody();
        change(body);
        return body;
    };
    struct Case {
        std::string id;
        json body;
        std::string message;
    };
    // Lengths are tested at their edge: an id of 101 characters is refused here and one of 100 is
    // accepted below. The two ntfy cases with hmac show the order: without a secret the general
    // field check answers, and once the secret is there the ntfy check refuses hmac although the
    // topic is fine. For zabbix, a bearer secret does not help an item ID with a leading zero,
    // "012".
    const std::vector<Case> cases{
        {"a.b", webhookBody(), "Invalid webhook settings"},
        {"", webhookBody(), "Invalid webhook settings"},
        {std::string(101, 'x'), webhookBody(), "Invalid webhook settings"},
        {"ok", json::array(), "Invalid webhook settings"},
        {"ok", with([](json& b) { b["format"] = "Slack"; }), "Invalid webhook format"},
        {"ok", with([](json& b) { b["name"] = ""; }), "Invalid webhook fields"},
        {"ok", with([](json& b) { b["name"] = std::string(201, 'n'); }), "Invalid webhook fields"},
        {"ok", with([](json& b) { b["auth"] = "basic"; }), "Invalid webhook fields"},
        {"ok", with([](json& b) { b["auth"] = "hmac"; }), "Invalid webhook fields"},
        {"ok", with([](json& b) { b["auth"] = "bearer"; b["secret"] = std::string(4097, 's'); }), "Invalid webhook fields"},
        {"ok", with([](json& b) { b["auth"] = "bearer"; b["secret"] = "has space"; }), "Invalid webhook secret"},
        {"ok", with([](json& b) { b["auth"] = "bearer"; b["secret"] = "caf\xc3\xa9"; }), "Invalid webhook secret"},
        {"ok", with([](json& b) { b["format"] = "ntfy"; b["auth"] = "hmac"; }), "Invalid webhook fields"},
        {"ok", with([](json& b) { b["format"] = "ntfy"; b["auth"] = "hmac"; b["secret"] = "s"; b["topic"] = "t"; }), "Invalid ntfy settings"},
        {"ok", with([](json& b) { b["format"] = "ntfy"; b["topic"] = "a b"; }), "Invalid ntfy settings"},
        {"ok", with([](json& b) { b["format"] = "zabbix"; b["zabbixItemId"] = "1"; }), "Zabbix requires an item ID and API token"},
        {"ok", with([](json& b) { b["format"] = "zabbix"; b["auth"] = "bearer"; b["secret"] = "t"; b["zabbixItemId"] = "012"; }), "Zabbix requires an item ID and API token"},
        {"ok", with([](json& b) { b["format"] = "pushover"; b["auth"] = "bearer"; b["secret"] = kPushToken; b["recipient"] = kPushUser; }), "Invalid Pushover credentials"},
        {"ok", with([](json& b) { b["format"] = "pushover"; b["secret"] = kPushToken; b["recipient"] = "short"; }), "Invalid Pushover credentials"},
        {"ok", with([](json& b) { b["url"] = "ftp://hooks.example.net/"; }), "Invalid webhook address"},
        {"ok", with([](json& b) { b["url"] = "https://hooks.example.net:0/"; }), "Invalid webhook port"},
        {"ok", with([](json& b) { b["url"] = "http://10.1.2.3/in"; }), "Plain HTTP requires explicit consent"},
    };
    // Refused bodies store nothing, so the cases can share the id "ok" and the revision of a new
    // destination.
    for (const Case& c : cases)
        EXPECT_EQ(refusal(c.id, c.body), c.message) << c.body;
    EXPECT_EQ(refusal(std::string(100, 'x'), webhookBody()), "saved");
    // The same plain HTTP address that was refused in the last case passes once the body carries
    // the consent flag.
    EXPECT_EQ(refusal("ok", with([](json& b) { b["url"] = "http://10.1.2.3/in"; b["allowInsecure"] = true; })), "saved");
    EXPECT_EQ(refusal("ok", webhookBody(), "gone"), "Unknown alert Rig");
    // A wrong JSON type is not turned into one of the store's own messages; the library's
    // type_error comes through, and the next line checks that no half-made destination was left
    // behind.
    EXPECT_THROW(webhooks_->save("rig-1", "typed", with([](json& b) { b["name"] = 5; })), json::type_error);
    EXPECT_FALSE(webhooks_->get("rig-1", "typed"));

    // The push endpoint is an https webhook address like any other.
    for (const char* endpoint : {"http://push.example.net/1/messages.json", "https://push example/"})
        EXPECT_THROW(WebhookStore(repository_, privateFolder(), keyFolder(), endpoint), std::invalid_argument);
    // The body built below keeps its ordinary webhook url. What get returns shows that for
    // pushover the store's endpoint replaces it.
    WebhookStore custom(repository_, privateFolder(), keyFolder(), "https://push.example.net/1/messages.json");
    json push = webhookBody();
    push["format"] = "pushover";
    push["secret"] = kPushToken;
    push["recipient"] = kPushUser;
    ASSERT_TRUE(custom.save("rig-1", "phone", push));
    EXPECT_EQ(custom.get("rig-1", "phone")->url, "https://push.example.net/1/messages.json");
}

// Follows a secret through edits: kept while the auth stays the same, not carried over to another
// auth, dropped when auth is switched off. The last part reads the raw files to check that none of
// it was written in plain form.
TEST_F(WebhookStoreTest, SecretsKeptDroppedAndNeverListed) {
    json bearer = webhookBody();
    bearer["auth"] = "bearer";
    bearer["secret"] = kBearerToken;
    ASSERT_TRUE(webhooks_->save("rig-1", "ops", bearer));

    json edit = webhookBody(1);
    edit["auth"] = "bearer";
    edit["name"] = "Renamed";
    ASSERT_TRUE(webhooks_->save("rig-1", "ops", edit));  // no secret sent: the stored one stays
    EXPECT_EQ(webhooks_->get("rig-1", "ops")->secret, kBearerToken);
    // Comparing the whole object also proves what is absent: there is no secret member, only
    // hasSecret, and the address stops after the host, leaving out the path.
    EXPECT_EQ(listed("rig-1", "ops"), (json{{"id", "ops"}, {"revision", 2}, {"name", "Renamed"},
                                            {"address", "https://hooks.example.net"}, {"format", "generic"},
                                            {"auth", "bearer"}, {"hasSecret", true}, {"enabled", true},
                                            {"allowInsecure", false}}));
    // The stored secret was given for bearer, so a switch to hmac without a new one is refused
    // instead of reusing it. The refusal leaves the revision at 2, which is why the next save
    // names 2 again.
    json toHmac = webhookBody(2);
    toHmac["auth"] = "hmac";
    EXPECT_EQ(refusal("ops", toHmac), "Invalid webhook fields");
    ASSERT_TRUE(webhooks_->save("rig-1", "ops", webhookBody(2)));  // bearer → none
    EXPECT_EQ(webhooks_->get("rig-1", "ops")->secret, "");
    EXPECT_EQ(listed("rig-1", "ops")["hasSecret"], false);

    json push = webhookBody();
    push["format"] = "pushover";
    push["url"] = "https://elsewhere.example.net/x";
    push["secret"] = kPushToken;
    push["recipient"] = kPushUser;
    ASSERT_TRUE(webhooks_->save("rig-1", "push", push));
    // Only the revision and the name are sent. The format, token and recipient have to come from
    // the stored record, and the address is still the push endpoint, not the one sent with the
    // first save.
    json pushEdit = {{"revision", 1}, {"name", "Phone"}};
    ASSERT_TRUE(webhooks_->save("rig-1", "push", pushEdit));
    const auto stored = webhooks_->get("rig-1", "push");
    EXPECT_EQ(stored->url, ks::alerts::kDefaultPushEndpoint);
    EXPECT_EQ(stored->secret, kPushToken);
    EXPECT_EQ(stored->recipient, kPushUser);

    json ntfy = webhookBody();
    ntfy["format"] = "ntfy";
    ntfy["topic"] = "alerts-1";
    ASSERT_TRUE(webhooks_->save("rig-1", "ntfy", ntfy));
    EXPECT_EQ(webhooks_->get("rig-1", "ntfy")->topic, "alerts-1");
    // Leaving ntfy must clear the topic as well; otherwise a setting of the old format would
    // linger in a record that no longer uses it.
    json generic = webhookBody(1);
    ASSERT_TRUE(webhooks_->save("rig-1", "ntfy", generic));
    EXPECT_EQ(webhooks_->get("rig-1", "ntfy")->topic, "");

    EXPECT_EQ(webhooks_->list("rig-2"), json::array());
    EXPECT_EQ(repository_.webhookNamespace("rig-2", false), "");  // listing creates no namespace
    // The store is still open, so journal files beside the database are read too. The bearer token
    // was dropped several saves ago, but old row contents can survive in free pages or a journal,
    // and the search covers those as well.
    const std::string files = filesBytes(privateFolder(), "webhooks.db");
    EXPECT_EQ(files.find(kBearerToken), std::string::npos);
    EXPECT_EQ(files.find(kPushToken), std::string::npos);
    // A URL path can be a credential: the whole URL is looked for, as three bytes turn up in sealed data by chance.
    EXPECT_EQ(files.find("hooks.example.net/in"), std::string::npos);
}

// The limit counts live destinations of one rig and applies to new ids.
TEST_F(WebhookStoreTest, AtMostThirtyTwoPerRig) {
    // Fills rig-1 with d0 to d31, exactly the limit. The next new id is turned down with an
    // exception, unlike a stale revision, which gives false.
    for (int i = 0; i < 32; ++i)
        ASSERT_TRUE(webhooks_->save("rig-1", "d" + std::to_string(i), webhookBody()));
    EXPECT_EQ(refusal("d32", webhookBody()), "Too many webhook destinations");
    EXPECT_TRUE(webhooks_->save("rig-1", "d0", webhookBody(1)));  // an update still works
    EXPECT_TRUE(webhooks_->save("rig-2", "d32", webhookBody()));  // another rig has its own
    // Leaves 31 live destinations and the marker of d1. If the marker counted, the save of d32
    // would be the 33rd instead of the 32nd and would be refused.
    ASSERT_TRUE(webhooks_->remove("rig-1", "d1", 1));
    EXPECT_TRUE(webhooks_->save("rig-1", "d32", webhookBody()));  // a removed one does not count
}

// Removing takes the matching rig, id and revision, and it leaves a row that keeps the id taken.
// prune then deletes rows whose namespace is no longer the current one of an existing rig.
TEST_F(WebhookStoreTest, RemoveLeavesAMarkerAndPruneDropsForeignNamespaces) {
    ASSERT_TRUE(webhooks_->save("rig-1", "a", webhookBody()));
    ASSERT_TRUE(webhooks_->save("rig-1", "b", webhookBody()));
    ASSERT_TRUE(webhooks_->save("rig-2", "c", webhookBody()));
    EXPECT_FALSE(webhooks_->remove("rig-2", "a", 1));  // another rig's id
    EXPECT_FALSE(webhooks_->remove("rig-1", "a", 2));  // stale
    EXPECT_FALSE(webhooks_->remove("rig-1", "zz", 1));
    EXPECT_TRUE(webhooks_->remove("rig-1", "a", 1));
    // The row is still there as a marker but no longer counts as a destination, so a second
    // removal with the same revision finds nothing to remove.
    EXPECT_FALSE(webhooks_->remove("rig-1", "a", 1));
    EXPECT_FALSE(webhooks_->get("rig-1", "a"));
    EXPECT_TRUE(listed("rig-1", "a").is_null());
    EXPECT_FALSE(webhooks_->save("rig-1", "a", webhookBody(2)));  // the marker blocks the id
    EXPECT_FALSE(webhooks_->save("rig-1", "a", webhookBody(0)));

    webhooks_->prune();  // every namespace is current: nothing goes
    EXPECT_TRUE(webhooks_->get("rig-1", "b"));
    EXPECT_TRUE(webhooks_->get("rig-2", "c"));

    // rig-1 gets a new namespace: its old rows, removed or not, go; rows saved under the new one stay.
    sql("DELETE FROM settings WHERE key='rig:rig-1:webhookNamespace'");
    // With the setting deleted, this save has to give rig-1 a new namespace. It must come before
    // prune, so that the test can tell new rows, which stay, from old ones, which go.
    ASSERT_TRUE(webhooks_->save("rig-1", "fresh", webhookBody()));
    webhooks_->prune();
    EXPECT_TRUE(webhooks_->get("rig-1", "fresh"));
    EXPECT_TRUE(webhooks_->save("rig-1", "a", webhookBody()));  // the old marker is gone with its namespace
    EXPECT_TRUE(webhooks_->get("rig-2", "c"));

    sql("DELETE FROM rigs WHERE id='rig-2'");  // a deleted rig: all of its rows go
    webhooks_->prune();
    // The rig returns under the same id so that there is something to list. The empty array shows
    // that a new rig does not inherit destinations from a deleted one with its id.
    sql("INSERT INTO rigs (id, name) VALUES ('rig-2', 'Side')");
    EXPECT_EQ(webhooks_->list("rig-2"), json::array());
}

// Covers the owner-only modes and three kinds of link: a linked store folder, a linked key folder
// and a linked database file. The folder links make the store unavailable, while the file link
// makes the constructor throw.
TEST_F(WebhookStoreTest, FilesAreOwnerOnlyAndNeverThroughLinks) {
    // The folder and the database have to be private straight after construction, before anything
    // is saved. The key is looked at after a first save.
    EXPECT_EQ(modeOf(privateFolder()), 0700);
    EXPECT_EQ(modeOf(privateFolder() / "webhooks.db"), 0600);
    ASSERT_TRUE(webhooks_->save("rig-1", "a", webhookBody()));
    EXPECT_EQ(modeOf(keyFolder()), 0700);
    EXPECT_EQ(modeOf(keyFolder() / "secret.key"), 0600);
    EXPECT_EQ(fs::file_size(keyFolder() / "secret.key"), 32u);

    // The place that the links point to. It starts empty and must still be empty at the end, which
    // shows that nothing was written through a link.
    const fs::path elsewhere = root_.root() / "elsewhere";
    fs::create_directories(elsewhere);
    // A linked folder, of the store or of its key: the store is unavailable, says which folder and opens,
    // makes or reads nothing through it.
    const fs::path linkedFolder = root_.root() / "linked-private";
    fs::create_directory_symlink(elsewhere, linkedFolder);
    for (const auto& [folder, keys] : {std::pair{linkedFolder, keyFolder()}, std::pair{privateFolder(), linkedFolder}}) {
        SCOPED_TRACE(folder.string() + " " + keys.string());
        // Construction succeeds and the reason is kept in unavailable(). Reads for display, list
        // and brief, then answer as if there were nothing, while get, save and remove throw. In
        // the second round the real database does hold "a", and the list is still empty.
        WebhookStore linked(repository_, folder, keys);
        ASSERT_TRUE(linked.unavailable());
        EXPECT_EQ(linked.unavailable()->folder(), linkedFolder);
        EXPECT_NE(std::string(linked.unavailable()->what()).find("\"linked-private\""), std::string::npos);
        EXPECT_EQ(linked.list("rig-1"), json::array());
        EXPECT_FALSE(linked.brief("rig-1", "a"));
        EXPECT_THROW(linked.get("rig-1", "a"), ks::alerts::AlertFolderUnavailable);
        EXPECT_THROW(linked.save("rig-1", "b", webhookBody()), ks::alerts::AlertFolderUnavailable);
        EXPECT_THROW(linked.remove("rig-1", "a", 1), ks::alerts::AlertFolderUnavailable);
        // Must return without throwing, so that routine cleanup can run against an unavailable
        // store.
        linked.prune();
    }
    EXPECT_TRUE(fs::is_empty(elsewhere));
    const fs::path folderWithLink = root_.root() / "private-2";
    fs::create_directories(folderWithLink);
    // The link dangles: its target does not exist. Opening the path in the usual way would create
    // the database at the target, so its absence afterwards proves that the open did not follow
    // the link.
    fs::create_symlink(elsewhere / "target.db", folderWithLink / "webhooks.db");
    EXPECT_THROW(WebhookStore(repository_, folderWithLink, keyFolder()), std::runtime_error);
    EXPECT_FALSE(fs::exists(elsewhere / "target.db"));  // nothing was created through the link
}

// Losing the key file costs the sealed settings but not the row: its revision and list entry stay
// readable, and saving it again with a secret repairs it.
TEST_F(WebhookStoreTest, LostKeyFailsOnlyWhatItSealedUntilSavedAgain) {
    json bearer = webhookBody();
    bearer["auth"] = "bearer";
    bearer["secret"] = kBearerToken;
    ASSERT_TRUE(webhooks_->save("rig-1", "a", bearer));
    // The key goes while the store is open, so a key remembered from the save above would let the
    // get below succeed.
    ASSERT_TRUE(fs::remove(keyFolder() / "secret.key"));

    EXPECT_EQ(webhooks_->list("rig-1").size(), 1u);  // listing needs no key
    EXPECT_EQ(webhooks_->brief("rig-1", "a")->revision, 1);
    EXPECT_THROW(webhooks_->get("rig-1", "a"), ks::alerts::StoredWebhookUnreadable);

    json resave = webhookBody(1);
    resave["auth"] = "bearer";
    EXPECT_EQ(refusal("a", resave), "Invalid webhook fields");  // the lost secret cannot be kept
    resave["secret"] = kBearerToken;
    // Revision 1 still fits, as the refused attempt changed nothing. The following get shows that
    // the new record can be opened although the old key is gone.
    ASSERT_TRUE(webhooks_->save("rig-1", "a", resave));
    EXPECT_EQ(webhooks_->get("rig-1", "a")->secret, kBearerToken);
}

// A sealed value opens only in the record it was made for, and a row holding plain values is still
// readable.
TEST_F(WebhookStoreTest, SealedValuesBelongToTheirRecordAndPlainOnesStillRead) {
    json bearer = webhookBody();
    bearer["auth"] = "bearer";
    bearer["secret"] = kBearerToken;
    ASSERT_TRUE(webhooks_->save("rig-1", "a", bearer));
    // The two records have the same contents and the same key, so the failure of the copied
    // document can only come from its being tied to b.
    ASSERT_TRUE(webhooks_->save("rig-1", "b", bearer));
    // The hand-made row must carry the current namespace of rig-1, or the store would not find it.
    const std::string ns = repository_.webhookNamespace("rig-1", false);
    {
        // A second connection to the same database, closed at the end of the block before the
        // store reads the changed rows.
        SQLite::Database db((privateFolder() / "webhooks.db").string(), SQLite::OPEN_READWRITE);
        // b's sealed secret copied into a: it does not open there.
        db.exec("UPDATE destinations SET document=(SELECT document FROM destinations WHERE id='b') WHERE id='a'");
        // Has no format member, so the "generic" read back below is the default for such a row.
        const json plain = {{"name", "Old"}, {"url", "https://old.example.net/p"}, {"auth", "bearer"},
                            {"secret", "plain-token"}, {"enabled", true}, {"allowInsecure", false}};
        SQLite::Statement insert(db, "INSERT INTO destinations VALUES('rig-1', ?, 'old', 1, ?)");
        insert.bind(1, ns);
        insert.bind(2, plain.dump());
        insert.exec();
    }
    EXPECT_THROW(webhooks_->get("rig-1", "a"), ks::alerts::StoredWebhookUnreadable);
    EXPECT_EQ(webhooks_->get("rig-1", "b")->secret, kBearerToken);
    const auto old = webhooks_->get("rig-1", "old");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->secret, "plain-token");
    EXPECT_EQ(old->format, "generic");
    EXPECT_EQ(listed("rig-1", "old")["address"], "https://old.example.net");
}

} // namespace
