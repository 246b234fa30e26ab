/*
 * Pins down how form fields become a URL-encoded body and how secret values are masked in text
 * meant for a log. The plain and the logging encoder take the same ordered pairs of name and
 * value. A name counts as secret by whole words, and the redactor for free text is held to the
 * same rule in JSON, URLs and form bodies.
 */
#include <gtest/gtest.h>

#include "kaldor/FormEncoding.h"

using namespace kaldor_http;

TEST(FormEncoding, EncodesQueryComponents) {
    // A space becomes a plus, so a real plus must travel as %2B or it would be read back as a
    // space. The explicit length of 5 keeps the string from ending at its leading NUL byte.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abcXYZ019", "abcXYZ019"},
        {"@!$'()*,-./:;?_~", "@!$'()*,-./:;?_~"},
        {"a b", "a+b"},
        {"a+b", "a%2Bb"},
        {"&=%#\"<>", "%26%3D%25%23%22%3C%3E"},
        {std::string("\x00\x1f\x7f\xc3\xa9", 5), "%00%1F%7F%C3%A9"},
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(encodeQueryComponent(in), out) << in;
}

TEST(FormEncoding, JoinsFieldsInOrder) {
    EXPECT_EQ(encodeFormBody({}), "");
    EXPECT_EQ(encodeFormBody({{"DeviceName", "Stage left"}, {"EndFlag", "1"}}), "DeviceName=Stage+left&EndFlag=1");
    // The order given is kept, not sorted, and an empty value still leaves its name and equals
    // sign.
    EXPECT_EQ(encodeFormBody({{"z", "1"}, {"a", ""}}), "z=1&a=");
}

TEST(FormEncoding, RedactsSecretsInLoggedBodies) {
    const FormFields fields = {{"DeviceName", "Booth"}, {"PinNum", "4711"}, {"AdminPassword", "s3cret"}, {"EndFlag", "1"}};
    const std::string logged = encodeFormBodyForLog(fields);
    EXPECT_EQ(logged, "DeviceName=Booth&PinNum=***&AdminPassword=***&EndFlag=1");
    EXPECT_EQ(logged.find("4711"), std::string::npos);
}

TEST(FormEncoding, SecretNamesMatchWholeNotAsPartOfAnotherWord) {
    for (const char* secret : {"pin", "PIN", "PinNum", "pinNumber", "PIN_CODE", "pass", "Passwd", "PWD", "Passphrase",
                               "password", "AdminPassword", "user-password", "secret", "ClientSecret", "token",
                               "access_token", "ApiKey"})
        EXPECT_TRUE(isSecretFieldName(secret)) << secret;
    for (const char* plain : {"PINMode", "Mapping", "Spin", "Pinned", "Passive", "Bypass", "Compass", "TokenCount",
                              "SecretLevel", "", "DeviceName"})
        EXPECT_FALSE(isSecretFieldName(plain)) << plain;
}

TEST(FormEncoding, RedactsSecretsInPreviewsAndUrls) {
    // A masked string keeps its quotes while a masked number becomes bare asterisks, so the result
    // need not be valid JSON. The escaped quote in x\"y must not end the value early, or the rest
    // of the secret would show.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"DeviceName":"A","PinNum":4711,"PINMode":1})", R"({"DeviceName":"A","PinNum":***,"PINMode":1})"},
        {R"({"Mapping":"a","Spin":2,"Passive":true,"Pinned":3})", R"({"Mapping":"a","Spin":2,"Passive":true,"Pinned":3})"},
        {R"({"PIN":"0815","pin_number":7,"Pass":"x","client_secret":"s","Access-Token":"t","pwd":"p"})",
         R"({"PIN":"***","pin_number":***,"Pass":"***","client_secret":"***","Access-Token":"***","pwd":"***"})"},
        {R"({"data": {"password" : "x\"y", "n": 2}})", R"({"data": {"password" : "***", "n": 2}})"},
        {R"({"PinNum": 12)", R"({"PinNum": ***)"}, // cut off by the preview window
        {"http://10.0.0.5/Identify.json?pin=1234&x=2", "http://10.0.0.5/Identify.json?pin=***&x=2"},
        {"PinNum=99&EndFlag=1", "PinNum=***&EndFlag=1"},
        {R"({"ptLabel":"Spin"})", R"({"ptLabel":"Spin"})"}, // values are not keys
        {"no secrets here", "no secrets here"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(redactSecrets(in), out) << in;
}
