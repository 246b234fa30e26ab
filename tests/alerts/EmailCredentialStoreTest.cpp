/*
 * Exercises a store that keeps a single email authorization, its token sealed with a key from a
 * second folder. The tests save, read, disable and clear through the store, then look behind it at
 * file modes, raw bytes, symbolic links and a lost key. A save replaces whatever was there, while
 * disabling goes by subject and clearing by token, so a late request for an older authorization
 * cannot touch a newer one.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "alerts/EmailCredentialStore.h"
#include "db/StoreTestSupport.h"

namespace {

namespace fs = std::filesystem;
using ks::alerts::EmailCredential;
using ks::alerts::EmailCredentialStore;

// The prefix of 8 characters up to the dot and 43 more from letters, digits, minus and underscore,
// 51 in all.
const std::string kTokenA = "ksalert.AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE";
const std::string kTokenB = "ksalert.ZyXwVuTsRqPoNmLkJiHgFeDcBa9876543210-_ZyXwV";

class EmailCredentialStoreTest : public ::testing::Test {
protected:
    fs::path folder() const { return root_.root() / "alert-private"; }
    fs::path keys() const { return root_.root() / "alert-keys"; }

    // Turns the outcome of a save into text for the table below. Only invalid_argument is caught,
    // so any other exception fails the test.
    std::string refusal(const EmailCredential& credential) {
        try {
            store_.save(credential);
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "saved";
    }

    dbtest::StoreRoot root_;
    // Must stay below root_: its initializer calls folder() and keys(), which read root_.
    EmailCredentialStore store_{folder(), keys()};
};

TEST_F(EmailCredentialStoreTest, TokenAndFieldForms) {
    ASSERT_EQ(kTokenA.size(), 51u);
    struct Case {
        std::string token;
        std::size_t subjectBytes;
        std::size_t emailBytes;
        std::string result;
    };
    // Covers both ends of each length: 1 to 128 bytes of subject and 1 to 320 of email. The tokens
    // with a changed prefix or last character still have 51 characters, so their length cannot be
    // what is refused.
    const Case cases[] = {
        {kTokenA, 1, 1, "saved"},
        {kTokenA, 128, 320, "saved"},
        {kTokenA.substr(0, 50), 1, 1, "Invalid email authorization"},
        {kTokenA + "x", 1, 1, "Invalid email authorization"},
        {"ksalerx" + kTokenA.substr(7), 1, 1, "Invalid email authorization"},
        {"ksalert:" + kTokenA.substr(8), 1, 1, "Invalid email authorization"},
        {kTokenA.substr(0, 50) + "+", 1, 1, "Invalid email authorization"},
        {kTokenA.substr(0, 50) + "/", 1, 1, "Invalid email authorization"},
        {kTokenA, 0, 1, "Invalid email authorization"},
        {kTokenA, 129, 1, "Invalid email authorization"},
        {kTokenA, 1, 0, "Invalid email authorization"},
        {kTokenA, 1, 321, "Invalid email authorization"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(refusal({c.token, std::string(c.subjectBytes, 's'), std::string(c.emailBytes, 'e'), true}), c.result)
            << c.token << " " << c.subjectBytes << " " << c.emailBytes;
    // A refused save leaves the last one.
    EXPECT_EQ(store_.current()->subject, std::string(128, 's'));
}

TEST_F(EmailCredentialStoreTest, OneRowDisabledAndClearedOnlyByItsToken) {
    // The brief is the current authorization without its token, after every write.
    const auto briefFollows = [&] {
        const std::optional<EmailCredential> brief = store_.brief();
        const std::optional<EmailCredential> full = store_.current();
        // Both missing counts as agreement, only one missing does not.
        if (!brief || !full)
            return brief.has_value() == full.has_value();
        return brief->token.empty() && brief->subject == full->subject && brief->email == full->email &&
               brief->enabled == full->enabled;
    };
    EXPECT_FALSE(store_.current());
    EXPECT_TRUE(briefFollows());
    store_.save({kTokenA, "user-1", "one@example.net", true});
    EXPECT_TRUE(briefFollows());
    store_.save({kTokenB, "user-2", "two@example.net", true});
    EXPECT_TRUE(briefFollows());
    auto current = store_.current();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->token, kTokenB);
    EXPECT_EQ(current->subject, "user-2");
    EXPECT_EQ(current->email, "two@example.net");
    EXPECT_TRUE(current->enabled);

    // This subject belongs to the replaced authorization, so the current one stays enabled.
    store_.disable("user-1");
    EXPECT_TRUE(store_.current()->enabled);
    store_.disable("user-2");
    EXPECT_FALSE(store_.current()->enabled);
    EXPECT_TRUE(briefFollows());

    store_.clearIfToken(kTokenA);  // an older token: the newer authorization stays
    EXPECT_TRUE(store_.current());
    store_.clearIfToken(kTokenB);
    EXPECT_FALSE(store_.current());
    EXPECT_TRUE(briefFollows());
    store_.clearIfToken(kTokenB);  // nothing left: no effect

    // An authorization can also be saved as disabled from the start.
    store_.save({kTokenA, "user-1", "one@example.net", false});
    EXPECT_FALSE(store_.current()->enabled);
    // Reads the table directly, since current() would look the same if older rows had been left
    // behind.
    SQLite::Database db((folder() / "email-authorization.db").string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM authorization").getInt(), 1);
}

TEST_F(EmailCredentialStoreTest, TokenSealedFilesPrivateLinksRefused) {
    store_.save({kTokenA, "user-1", "one@example.net", true});
    struct stat info{};
    // lstat does not follow links, so a link in place of the folder or file would show its own
    // mode.
    ASSERT_EQ(::lstat(folder().c_str(), &info), 0);
    // The mask also covers the set-id and sticky bits, so none of those may be set either.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat((folder() / "email-authorization.db").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    std::string bytes;
    // Goes through every file in the folder, so anything SQLite keeps beside the database is
    // searched too.
    for (const auto& entry : fs::directory_iterator(folder())) {
        std::ifstream in(entry.path(), std::ios::binary);
        bytes.append(std::istreambuf_iterator<char>(in), {});
    }
    // Looks for the part after the prefix, which would also find a token stored without it.
    EXPECT_EQ(bytes.find(kTokenA.substr(8)), std::string::npos);

    const fs::path other = root_.root() / "other";
    fs::create_directories(other);
    // The link points to a file that does not exist. Opening the database through it could create
    // that file, which the check after the catch would notice.
    fs::create_symlink(root_.root() / "nowhere.db", other / "email-authorization.db");
    try {
        EmailCredentialStore linked(other, keys());
        ADD_FAILURE() << "a linked file was opened";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unsafe alert credential file");
    }
    EXPECT_FALSE(fs::exists(root_.root() / "nowhere.db"));
    // A linked folder, of the store or of its key: the store is unavailable, says which folder and opens,
    // makes or reads nothing through it.
    const fs::path linkedFolder = root_.root() / "linked";
    fs::create_directory_symlink(other, linkedFolder);
    // Links one of the two folders at a time and leaves the other real.
    for (const auto& [privateFolder, keyFolder] : {std::pair{linkedFolder, keys()}, std::pair{folder(), linkedFolder}}) {
        SCOPED_TRACE(privateFolder.string() + " " + keyFolder.string());
        // Unlike the linked file, a linked folder does not make the constructor throw. The store
        // keeps the reason, reads return nothing, and each write throws.
        EmailCredentialStore linked(privateFolder, keyFolder);
        ASSERT_TRUE(linked.unavailable());
        EXPECT_EQ(linked.unavailable()->folder(), linkedFolder);
        EXPECT_NE(std::string(linked.unavailable()->what()).find("\"linked\""), std::string::npos);
        EXPECT_FALSE(linked.current());
        EXPECT_FALSE(linked.brief());
        EXPECT_THROW(linked.save({kTokenA, "user-1", "one@example.net", true}), ks::alerts::AlertFolderUnavailable);
        EXPECT_THROW(linked.disable("user-1"), ks::alerts::AlertFolderUnavailable);
        EXPECT_THROW(linked.clearIfToken(kTokenA), ks::alerts::AlertFolderUnavailable);
    }
    // A default-made iterator is the end, so the distance is the number of entries.
    EXPECT_EQ(std::distance(fs::directory_iterator(other), fs::directory_iterator()), 1);  // the file link only

    std::ofstream(root_.root() / "a-file") << "x";  // no folder at all: a filesystem error, not a link
    EXPECT_THROW(EmailCredentialStore(root_.root() / "a-file", keys()), std::system_error);

    // A lost key: the token no longer opens and reads as no authorization, until saved again.
    ASSERT_TRUE(fs::remove(keys() / "secret.key"));
    EXPECT_FALSE(store_.current());
    store_.clearIfToken(kTokenA);  // cannot be compared: nothing happens
    // Saving works although the old key is gone, and the new token can be read back.
    store_.save({kTokenB, "user-2", "two@example.net", true});
    EXPECT_EQ(store_.current()->token, kTokenB);
}

} // namespace
