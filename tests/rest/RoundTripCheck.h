#pragma once

// Checks shared by the generated round-trip test of every record and enumeration.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace korv::resttest {

// Non-template checks, compiled once (RoundTripCheck.cpp): the templates below only call them, so
// that the round trip of some sixty record types stays cheap to compile.
void expectThat(bool condition, const char* what, const char* key = "");
void expectKeyCount(const nlohmann::json& written, std::size_t keyCount);
void expectSameJson(const nlohmann::json& actual, const nlohmann::json& expected, const char* what);
void expectValid(bool valid, const std::stringstream& messages);
void expectSameText(const std::string& direct, const std::string& dumped);

// to_json -> from_json -> == for a record, directly and through the JSON text, plus copies and
// validation (the samples keep every rule).
template <class Record>
void expectRoundTrip(const Record& record, std::size_t keyCount)
{
    const nlohmann::json written = record;
    expectKeyCount(written, keyCount);

    const Record back = written.template get<Record>();
    expectThat(back == record, "from_json(to_json(r)) == r");
    expectThat(!(back != record), "!= is the negation of ==");
    expectSameJson(nlohmann::json(back), written, "written again");

    const Record fromText = nlohmann::json::parse(written.dump()).template get<Record>();
    expectThat(fromText == record, "read back through the JSON text");
    expectSameJson(nlohmann::json(fromText), written, "written again after the text");

    const Record copy(record);
    expectThat(copy == record, "copy construction");
    Record assigned;
    assigned = record;
    expectThat(assigned == record, "copy assignment");

    std::stringstream msg;
    expectValid(record.validate(msg), msg);

    std::string text;
    writeJsonText(text, record);
    expectSameText(text, written.dump());
}

// What the generated test knows of one key of a record R. Captureless lambdas, so that the table of
// a record costs one small function per entry rather than a copy of every check.
template <class R>
struct FieldCheck {
    const char* key;
    void (*change)(R&);                     // gives the key another value; nullptr when none is at hand
    void (*unset)(R&);                      // nullptr for a required key
    bool (*isSet)(const R&);
    bool (*sameValue)(const R&, const R&);  // compares the stored values, flags aside
    bool (*nonEmpty)(const R&);             // containers only: still written after the unset call
};

// == sees a change of every key and the flag of every optional one; an unset call lowers only the
// flag, keeps the value and drops the key from the JSON unless it is a non-empty container.
template <class R, std::size_t N>
void expectFieldChecks(const R& sample, const R& requiredOnly, const FieldCheck<R> (&fields)[N])
{
    for (const auto& field : fields) {
        if (field.change != nullptr) {
            R other = sample;
            field.change(other);
            expectThat(!(other == sample), "== sees a change of", field.key);
            expectThat(other != sample, "!= sees a change of", field.key);
        }
        if (field.unset == nullptr) {
            continue;
        }
        expectThat(field.isSet(sample), "the full sample sets", field.key);
        expectThat(!field.isSet(requiredOnly), "an optional key starts unset:", field.key);
        R other = sample;
        field.unset(other);
        expectThat(!field.isSet(other), "unset lowers the flag of", field.key);
        expectThat(!(other == sample), "== sees the flag of", field.key);
        expectThat(field.sameValue(other, sample), "unset keeps the stored value of", field.key);
        const nlohmann::json tree = other;
        expectThat(tree.contains(field.key) == (field.nonEmpty != nullptr && field.nonEmpty(other)),
                   "after unset the key is written only as a non-empty container:", field.key);
        std::string text;
        writeJsonText(text, other);
        expectSameText(text, tree.dump());
    }
}

// Every JSON text of an enumeration, in document order from 1; exact comparison of texts; the
// "no value" marker is written but never read.
template <class Enum>
void expectEnumTexts(const std::string& className, const std::string& innerName,
                     const std::vector<std::pair<decltype(Enum{}.getValue()), std::string>>& values)
{
    using Value = decltype(Enum{}.getValue());
    const std::string marker = "INVALID_VALUE_OPENAPI_GENERATED";
    const std::string refusal = " in json cannot be converted to enum of type " + className + "::" + innerName;

    const Enum none;
    EXPECT_EQ(nlohmann::json(none), marker);
    std::stringstream msg;
    EXPECT_FALSE(none.validate(msg));
    EXPECT_EQ(msg.str(), className + ": has no value;");
    std::stringstream prefixed;
    EXPECT_FALSE(none.validate(prefixed, "Body.kind"));
    EXPECT_EQ(prefixed.str(), "Body.kind: has no value;");

    std::vector<std::string> texts;
    for (const auto& entry : values) {
        texts.push_back(entry.second);
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto& [value, text] = values[i];
        EXPECT_EQ(static_cast<int>(value), static_cast<int>(i + 1)) << text;
        Enum e;
        e.setValue(value);
        const nlohmann::json written = e;
        EXPECT_EQ(written, text);
        EXPECT_TRUE(written.get<Enum>() == e) << text;
        std::string direct;
        writeJsonText(direct, e);
        EXPECT_EQ(direct, written.dump());
        EXPECT_NO_THROW(e.validate());

        std::string flipped = text;
        for (auto& c : flipped) {
            const auto u = static_cast<unsigned char>(c);
            c = static_cast<char>(std::isupper(u) ? std::tolower(u) : std::toupper(u));
        }
        if (flipped != text && std::find(texts.begin(), texts.end(), flipped) == texts.end()) {
            try {
                (void)nlohmann::json(flipped).get<Enum>();
                ADD_FAILURE() << flipped << " was accepted";
            } catch (const std::invalid_argument& error) {
                EXPECT_EQ(std::string(error.what()), "Unexpected value " + flipped + refusal);
            }
        }
    }

    Enum outside;
    outside.setValue(static_cast<Value>(values.size() + 1));
    EXPECT_EQ(nlohmann::json(outside), marker);
    std::string direct;
    writeJsonText(direct, outside);
    EXPECT_EQ(direct, "\"" + marker + "\"");
    EXPECT_TRUE(outside.validate(msg));

    try {
        (void)nlohmann::json(marker).get<Enum>();
        ADD_FAILURE() << "the marker was accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(std::string(error.what()), "Unexpected value " + marker + refusal);
    }
    EXPECT_THROW((void)nlohmann::json(1).get<Enum>(), nlohmann::json::type_error);
    EXPECT_THROW((void)nlohmann::json(nullptr).get<Enum>(), nlohmann::json::type_error);
}

}  // namespace korv::resttest
