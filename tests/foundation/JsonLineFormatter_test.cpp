#include "foundation/JsonLineFormatter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using NXLogging::JsonLineFormatter;
using NXLogging::LogLevel;
using NXLogging::LogRecord;

namespace {

TEST(JsonLineFormatter, QualifiedFunctionNameFromCompilerSignatures) {
    const std::pair<const char*, const char*> cases[] = {
        {"void net::BoostUdpSocket::sendPacket(const std::vector<unsigned char>&)", "net::BoostUdpSocket::sendPacket"},
        {"virtual void {anonymous}::Foo_Test::TestBody()", "{anonymous}::Foo_Test::TestBody"},
        {"int main()", "main"},
        {"main()::<lambda()>", "main"},
        {"std::vector<int> ns::make(int) const", "ns::make"},
        {"void ns::Box<T>::put(T) [with T = std::pair<int, int>]", "ns::Box<T>::put"},
        {"bool ns::operator<(const A&, const A&)", "ns::operator<"},
        {"std::ostream& operator<<(std::ostream&, const IPv4&)", "operator<<"},
        {"void Functor::operator()(int)", "Functor::operator()"},
        {"T* Ptr::operator->() const", "Ptr::operator->"},
        {"void (anonymous namespace)::helper(int)", "(anonymous namespace)::helper"},
        {"plain", "plain"},
        {"", ""},
    };
    for (const auto& [signature, expected] : cases)
        EXPECT_EQ(NXLogging::detail::qualifiedFunctionName(signature), expected) << signature;
    EXPECT_EQ(NXLogging::detail::qualifiedFunctionName(nullptr), "");
}

TEST(JsonLineFormatter, StructuredTextUnchangedOtherTextWrapped) {
    LogRecord record;
    record.level = LogLevel::error;
    record.text = R"({"ts":"x","pid":1})";
    record.structured = true;
    EXPECT_EQ(JsonLineFormatter::format(record), std::string(record.text) + "\n");

    record.structured = false;
    record.function = nullptr;
    record.line = 9;
    const std::string line = JsonLineFormatter::format(record);
    ASSERT_EQ(line.back(), '\n');
    const auto parsed = nlohmann::json::parse(line);
    EXPECT_EQ(parsed["level"], "ERROR");
    EXPECT_EQ(parsed["fn"], "@9");
    EXPECT_EQ(parsed["message"], record.text);
}

} // namespace
