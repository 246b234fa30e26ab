// Envelopes read without a JSON value must equal what the JSON library reads: the same members, the
// payload in the library's compact dump, and the same refusals.
#include "foundation/BoundedJson.h"
#include "ws/WsEnvelope.h"
#include "ws/WsHelpers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace {

using json = nlohmann::json;
using ks::ws::WsEnvelope;

// The envelope as a plain library parse gives it.
std::optional<WsEnvelope> libraryEnvelope(const std::string& text)
{
    json value;
    // An array or a plain value is refused here, so the lookups below work on an object.
    if (!ks::json::parseBounded(text, value) || !value.is_object())
        return std::nullopt;
    // contains() has to come before each operator[], which on a non-const value would insert a
    // null member for a missing key.
    if (!value.contains("op") || !value["op"].is_string() || !value.contains("type") || !value["type"].is_string())
        return std::nullopt;
    WsEnvelope envelope;
    if (value.contains("id") && !value["id"].is_null() && !value["id"].is_string())
        return std::nullopt; // an id the reply could not carry back
    // A missing id and a null id both leave envelope.id as it was constructed.
    if (value.contains("id") && value["id"].is_string())
        envelope.id = value["id"];
    envelope.type = value["type"];
    envelope.op = value["op"];
    // The dump is compact and sorted by key, so {"b":1,"a":2} becomes {"a":1,"b":2}. Without a
    // payload the member keeps its initial value.
    if (value.contains("payload"))
        envelope.payload = value["payload"].dump();
    return envelope;
}

TEST(WsEnvelopeRead, SameAsTheJsonLibrary)
{
    // Left without its closing brace, which the loop adds after the payload.
    const std::string head = R"({"id":"r-1","op":"device/identify","type":"request")";
    // The first group is already in the form the library dumps, apart from spaces between tokens.
    // In the second the dump differs from the text or may do so: 1e3 is dumped as 1000.0, and
    // members out of order are sorted. Copying such a payload as it stands would give a wrong
    // result.
    const char* payloads[] = {
        // Read directly.
        R"({"deviceId":"3f0c","identify":true,"timeoutMs":30000})",
        R"({"a":[],"b":{},"c":[1,[2,[3]],{"d":null}],"e":false})",
        R"( { "a" : 1 , "b" : [ 1 , 2 ] } )",
        "\t\r\n[ ]\n",
        "0", "-12", "123456789012345678", "-123456789012345678", "\"text with / and spaces\"", "null", "true",
        // Left to the library.
        R"({"b":1,"a":2})", R"({"a":1,"a":2})", R"({"a":1,"b":2,"a":3})",
        "-0", "1.5", "1e3", "1E3", "-2.50", "1234567890123456789", "12345678901234567890123", "-9223372036854775808",
        R"("\u0041\/\n")", R"("caf\u00e9")", "\"caf\xC3\xA9\"", R"({"\u0062":1,"a":2})", "\"\x7f\"",
        // Not JSON at all.
        "01", "-", "+1", ".5", "1.", "tru", "nul", "[1,]", "{\"a\":1,}", "{\"a\"}", "{\"a\" 1}", "[1 2]", "\"open",
        "\"tab\there\"", "\"bad\xC3\"", "{'a':1}", "[1]]", "{}}", "",
    };
    for (const char* payload : payloads) {
        const std::string text = head + ",\"payload\":" + payload + "}";
        SCOPED_TRACE(text);
        const auto expected = libraryEnvelope(text);
        const auto actual = ks::ws::detail::parseEnvelope(text);
        // Both must accept or both refuse. This has to be fatal, because the comparisons below
        // dereference both values once the expected one exists.
        ASSERT_EQ(actual.has_value(), expected.has_value());
        if (expected) {
            EXPECT_EQ(actual->id, expected->id);
            EXPECT_EQ(actual->type, expected->type);
            EXPECT_EQ(actual->op, expected->op);
            // Compared as text, so spaces, member order and the form of numbers count: { "a" : 1 ,
            // "b" : [ 1 , 2 ] } has to come out as {"a":1,"b":[1,2]}.
            EXPECT_EQ(actual->payload, expected->payload);
        }
    }
}

TEST(WsEnvelopeRead, EnvelopeMembersAsTheLibraryReadsThem)
{
    const char* texts[] = {
        R"({"op":"a","type":"request"})",
        R"(  {"type":"request","op":"a","id":"x"}  )",
        R"({"id":7,"op":"a","type":"request"})",
        R"({"id":{"k":[1]},"op":"a","type":"request"})",
        R"({"id":null,"op":"a","type":"request","payload":{}})",
        R"({"op":"a","type":"request","extra":{"b":1,"a":[true,false]},"more":"x"})",
        R"({"op":"a","op":"b","type":"request"})",
        R"({"id":"1","id":"2","op":"a","type":"request"})",
        R"({"op":"a","type":"request","payload":1,"payload":2})",
        R"({"op":"\u0061","type":"request"})",
        "{\"op\":\"caf\xC3\xA9\",\"type\":\"request\"}",
        "\xEF\xBB\xBF{\"op\":\"a\",\"type\":\"request\"}",
        R"({"op":"a","type":2})",
        R"({"op":"a"})",
        R"({"op":"a","type":"request"} x)",
        R"({"op":"a","type":"request","extra":[1,}]})",
        R"([{"op":"a","type":"request"}])",
    };
    for (const std::string text : texts) {
        SCOPED_TRACE(text);
        const auto expected = libraryEnvelope(text);
        const auto actual = ks::ws::detail::parseEnvelope(text);
        ASSERT_EQ(actual.has_value(), expected.has_value());
        if (expected) {
            EXPECT_EQ(actual->id, expected->id);
            EXPECT_EQ(actual->type, expected->type);
            EXPECT_EQ(actual->op, expected->op);
            EXPECT_EQ(actual->payload, expected->payload);
        }
    }
}

TEST(WsEnvelopeRead, NestingCapHoldsForObjectsAndOtherMembers)
{
    // 64 levels in all (the envelope is the first) is an envelope, 65 is not, wherever the nesting is.
    auto nested = [](int levels) {
        // nested(2) gives {"a":{"a":1}}. The number in the middle is not a level.
        std::string text;
        for (int i = 0; i < levels; ++i)
            text += "{\"a\":";
        text += "1";
        text += std::string(static_cast<std::size_t>(levels), '}');
        return text;
    };
    // "extra" is not part of the resulting envelope, yet its depth has to be counted too, or deep
    // nesting could pass under a name nobody reads.
    for (const char* member : {"payload", "extra"}) {
        SCOPED_TRACE(member);
        const std::string within = std::string(R"({"op":"a","type":"request",")") + member + "\":" + nested(63) + "}";
        const std::string beyond = std::string(R"({"op":"a","type":"request",")") + member + "\":" + nested(64) + "}";
        EXPECT_TRUE(ks::ws::detail::parseEnvelope(within));
        EXPECT_FALSE(ks::ws::detail::parseEnvelope(beyond));
    }
}

TEST(WsEnvelopeRead, AckEqualsTheLibrarysDump)
{
    for (const char* text : {"request", "", "with \"quotes\" and \\", "caf\xC3\xA9", "line\nbreak"}) {
        // The library sorts the keys, so buildAck has to write id, op, payload, type in that order
        // to give the same text. The same string serves as id and as ack, which tests the escaping
        // in both places.
        const json expected = {{"id", text}, {"op", "x/y"}, {"payload", {{"ack", text}}}, {"type", "response"}};
        EXPECT_EQ(ws_helpers::buildAck(text, "x/y", text), expected.dump()) << text;
    }
    // The string ends in the middle of a UTF-8 character. The library's dump throws on that by
    // default, and buildAck has to refuse it the same way instead of writing broken text.
    EXPECT_THROW(ws_helpers::buildAck("r", "x", "bad\xC3"), json::type_error);
}

} // namespace
