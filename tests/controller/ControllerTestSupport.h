#pragma once
// Helpers shared by the controller-core tests: a private manual clock, configuration guards and
// readers of captured log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "controller/ControllerClock.h"
#include "foundation/NXConfig.h"
#include "foundation/NXSystemTimeInterface.h"
#include "rdm/RdmPacket.h"

namespace controllertest {

using namespace std::chrono_literals;

// A time source that is not registered as the process one: it moves only for the object under test.
struct TestClock : NXSystemTimeInterface {
    TestClock() : NXSystemTimeInterface(Unregistered{}) {}
    int64_t getCurrentTimeInMicroseconds() const override { return wall; }
    int64_t getMonotonicTimeInMicroseconds() const override { return monotonic; }
    void advance(std::chrono::microseconds step) {
        monotonic += step.count();
        wall += step.count();
    }
    ControllerClock::time_point now() const { return ControllerClock::now(*this); }
    int64_t wall = 1'700'000'000'000'000;
    int64_t monotonic = 5'000'000'000;
};

// Replaces the configuration for one test and empties it again afterwards.
struct ConfigGuard {
    explicit ConfigGuard(const std::string& json) {
        std::ostringstream report;
        EXPECT_TRUE(NXConfig::instance()->loadFromString(json, "test", report)) << report.str();
    }
    ~ConfigGuard() {
        std::ostringstream report;
        NXConfig::instance()->loadFromString("{}", "test", report);
    }
};

inline bool hasEvent(const std::string& line, const std::string& event) {
    return line.find("\"event\":\"" + event + "\"") != std::string::npos;
}

inline std::vector<std::string> withEvent(const std::vector<std::string>& lines, const std::string& event) {
    std::vector<std::string> result;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(result),
                 [&](const std::string& line) { return hasEvent(line, event); });
    return result;
}

inline size_t countEvent(const std::vector<std::string>& lines, const std::string& event) {
    return withEvent(lines, event).size();
}

// The text of a key/value field of a line, if present.
inline std::optional<std::string> field(const std::string& line, const std::string& key) {
    const std::string needle = "\"" + key + "\":\"";
    const size_t start = line.find(needle);
    if (start == std::string::npos) return std::nullopt;
    const size_t from = start + needle.size();
    const size_t end = line.find('"', from);
    return line.substr(from, end - from);
}

inline int64_t number(const std::string& line, const std::string& key) {
    const auto text = field(line, key);
    EXPECT_TRUE(text.has_value()) << key << " missing in " << line;
    return text ? std::stoll(*text) : -1;
}

// The RDM bytes (start code first) of `source`'s answer to `destination`'s GET `pid`: `type` is the
// response type byte (0 ACK, 1 ACK_TIMER, 2 NACK), `transaction` the GET's transaction number.
inline std::vector<uint8_t> rdmGetResponse(const RdmUid& destination, const RdmUid& source, rdm::RDMParameterID pid,
                                           uint8_t type, std::vector<uint8_t> data, uint8_t transaction = 0) {
    std::vector<uint8_t> buffer(257);
    rdm::RequestFields fields;
    fields.destination = destination;
    fields.source = source;
    fields.transactionNumber = transaction;
    fields.commandClass = rdm::RDMCommandClass::GET_COMMAND_RESPONSE;
    fields.pid = pid;
    fields.data = data;
    buffer.resize(rdm::writeRequest(buffer, fields).size());
    buffer[16] = type;
    const size_t length = buffer[2];
    uint16_t sum = 0;
    for (size_t i = 0; i < length; ++i) sum = uint16_t(sum + buffer[i]);
    buffer[length] = uint8_t(sum >> 8);
    buffer[length + 1] = uint8_t(sum);
    return buffer;
}

}  // namespace controllertest
