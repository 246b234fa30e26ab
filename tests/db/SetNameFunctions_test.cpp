/*
 * Checks how set names are trimmed and turned into comparison keys, first through the C++
 * functions and then through the SQL functions registered on a connection. A key is the trimmed
 * name, case folded and composed, so two spellings of one name get equal keys. Both ways must
 * agree, also in the message they give for text that is not valid.
 */
#include "db/SetNameFunctions.h"

#include <stdexcept>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

using ks::sets::nameKey;
using ks::sets::trimName;

namespace {

struct TrimCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and
    // must not repeat.
    const char* label;
    std::string input;
    std::string expected;
};

class TrimNameTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimNameTest, TrimsOnlyTheListedWhiteSpace) {
    EXPECT_EQ(trimName(GetParam().input), GetParam().expected);
}

// Some literals are split in two because a hex escape takes in every hex digit that follows:
// "\xAF" "A B" written as one would read the A as part of the escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrimNameTest,
    ::testing::Values(
        TrimCase{"ascii", "  \t Stage left \r\n", "Stage left"},
        TrimCase{"ideographic_and_bom", "\xE3\x80\x80Set\xEF\xBB\xBF", "Set"},                   // U+3000, U+FEFF
        TrimCase{"nbsp_and_narrow", "\xC2\xA0\xE2\x80\xAF" "A B\xE2\x81\x9F", "A B"},              // U+00A0 U+202F U+205F
        TrimCase{"en_quad_to_hair", "\xE2\x80\x80x\xE2\x80\x8A", "x"},                             // U+2000 U+200A
        TrimCase{"line_separators", "\xE2\x80\xA8x\xE2\x80\xA9", "x"},                             // U+2028 U+2029
        TrimCase{"ogham", "\xE1\x9A\x80x", "x"},                                                   // U+1680
        TrimCase{"next_line_is_content", "\xC2\x85x\xC2\x85", "\xC2\x85x\xC2\x85"},                // U+0085
        TrimCase{"zero_width_space_is_content", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                 // U+200B
        TrimCase{"controls_are_content", "\x01x", "\x01x"},
        TrimCase{"all_space", " \xE3\x80\x80 ", ""},
        TrimCase{"empty", "", ""},
        TrimCase{"inner_space_kept", " a\xE3\x80\x80" "b ", "a\xE3\x80\x80" "b"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SetNameFunctions, InvalidTextIsRefused) {
    // The length is passed for the first entry because a string built from a plain literal would
    // end at the NUL.
    const std::string invalid[] = {
        std::string("a\0b", 3),  // NUL
        "\xFF",                  // never valid
        "\xC0\x80",              // overlong NUL
        "\xE0\x80\xAF",          // overlong '/'
        "\xED\xA0\x80",          // surrogate U+D800
        "\xF4\x90\x80\x80",      // above U+10FFFF
        "abc\xE2\x82",           // truncated sequence
    };
    for (const std::string& text : invalid) {
        SCOPED_TRACE(testing::PrintToString(text));
        try {
            trimName(text);
            FAIL() << "trimName accepted it";
        } catch (const std::invalid_argument& e) {
            // The text is compared whole, since the SQL functions pass the same message on to
            // their caller.
            EXPECT_STREQ(e.what(), "Enter a valid set name.");
        }
        EXPECT_THROW(nameKey(text), std::invalid_argument);
    }
}

TEST(SetNameFunctions, KeysFoldCaseAndCompose) {
    // The key is made from the trimmed name, so the spaces around the second spelling, the
    // ideographic one included, make no difference.
    EXPECT_EQ(nameKey("Front Truss"), nameKey("  front truss\xE3\x80\x80"));
    EXPECT_EQ(nameKey("Caf\xC3\xA9"), nameKey("cafe\xCC\x81"));  // precomposed U+00E9 vs e + U+0301
    // Full case folding can lengthen a name: one sharp s becomes two letters, so a key may be
    // longer than the name it came from.
    EXPECT_EQ(nameKey("Stra\xC3\x9F" "e"), nameKey("STRASSE"));   // sharp s folds to ss
    // A name of nothing but white space gives an empty key and no exception, so refusing an empty
    // name is up to the caller.
    EXPECT_EQ(nameKey("\xE2\x80\x80 \t"), "");
    // No compatibility mapping: fullwidth letters and circled digits stay apart from their plain forms.
    EXPECT_EQ(nameKey("\xEF\xBC\xA1"), "\xEF\xBD\x81");  // U+FF21 folds to U+FF41, not to "a"
    EXPECT_NE(nameKey("\xE2\x91\xA0"), nameKey("1"));      // U+2460
    EXPECT_NE(nameKey("Truss A"), nameKey("Truss B"));
}

TEST(SetNameFunctions, SqlFunctionsMatchTheCppOnesAndFailOnBadText) {
    SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    ks::sets::registerNameFunctions(db);
    ks::sets::registerNameFunctions(db);  // a second call is harmless

    // A NULL argument does not fail the statement; it reads back as empty text.
    SQLite::Statement query(db, "SELECT korv_set_name_key(?), korv_set_name_trim(?), korv_set_name_key(NULL), "
                                "korv_set_name_trim(NULL)");
    query.bind(1, " Caf\xC3\xA9 ");
    query.bind(2, "\xE3\x80\x80" "Set 1 ");
    ASSERT_TRUE(query.executeStep());
    // The bound name has the precomposed letter and spaces around it, the expected key comes from
    // the decomposed spelling.
    EXPECT_EQ(query.getColumn(0).getString(), nameKey("cafe\xCC\x81"));
    EXPECT_EQ(query.getColumn(1).getString(), "Set 1");
    EXPECT_EQ(query.getColumn(2).getString(), "");
    EXPECT_EQ(query.getColumn(3).getString(), "");

    db.exec("CREATE TABLE sets (name TEXT)");
    // The cast puts a byte that is never valid UTF-8 into a text column. The valid row comes
    // first, so the scan has already begun when the second row makes it fail.
    db.exec("INSERT INTO sets VALUES ('ok'), (CAST(x'FF' AS TEXT))");
    try {
        SQLite::Statement scan(db, "SELECT korv_set_name_key(name) FROM sets");
        while (scan.executeStep()) {
        }
        FAIL() << "the statement did not fail";
    } catch (const SQLite::Exception& e) {
        // The C++ exception cannot travel through SQLite's C code. It has to become an SQLite
        // error that carries the message, which the statement then throws again.
        EXPECT_STREQ(e.what(), "Enter a valid set name.");
    }
}

TEST(SetNameFunctions, FunctionsAreUsableWhereSqliteDemandsDeterministicOnes) {
    // The flags matter to other users of the connection (expressions in partial statements, generated
    // values); the schema itself never uses them.
    SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    ks::sets::registerNameFunctions(db);
    // SQLite refuses a function in a generated column unless it is registered as deterministic, so
    // a lost flag already fails this CREATE. The column is virtual by default, so the key is
    // worked out when it is read.
    db.exec("CREATE TABLE t (name TEXT, k TEXT GENERATED ALWAYS AS (korv_set_name_key(name)))");
    db.exec("INSERT INTO t (name) VALUES ('  ABC ')");
    EXPECT_EQ(db.execAndGet("SELECT k FROM t").getString(), "abc");
}

} // namespace
