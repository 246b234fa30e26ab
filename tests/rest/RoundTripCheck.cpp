/*
 * Reports round-trip failures through GoogleTest. JSON values are compared by their dumped text,
 * so 2 and 2.0 count as different here.
 */
#include "rest/RoundTripCheck.h"

namespace korv::resttest {

void expectThat(bool condition, const char* what, const char* key)
{
    EXPECT_TRUE(condition) << what << " " << key;
}

void expectKeyCount(const nlohmann::json& written, std::size_t keyCount)
{
    // ASSERT leaves only this function, so the caller carries on; it skips a size that would mean
    // little for a non-object.
    ASSERT_TRUE(written.is_object()) << written.dump();
    EXPECT_EQ(written.size(), keyCount) << written.dump();
}

void expectSameJson(const nlohmann::json& actual, const nlohmann::json& expected, const char* what)
{
    EXPECT_EQ(actual.dump(), expected.dump()) << what;
}

void expectValid(bool valid, const std::stringstream& messages)
{
    EXPECT_TRUE(valid) << messages.str();
    EXPECT_TRUE(messages.str().empty()) << messages.str();
}

void expectSameText(const std::string& direct, const std::string& dumped)
{
    EXPECT_EQ(direct, dumped) << "writeJsonText must write the text of to_json(r).dump()";
}

}  // namespace korv::resttest
