#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Run-time fault rules of one simulated device: a rule names the request it applies to (its target,
// "rdm:0x0082" for an RDM PID, "kaldor:Status.json" for a gateway page), what goes wrong and how many
// requests it still applies to. The request paths peek at and consume rules; the web API adds them.
//
// Threads: every operation takes the injector's mutex; peek followed by checkAndConsume is two steps.
class ResponderFailureInjector {
public:
    enum class Mode : uint8_t {
        no_response = 0,
        no_response_after_state = 1,
        nack = 2,
        http_error = 3,
        http_timeout = 4,
        ack_no_change = 5,
        delayed_change = 6,
    };

    struct Rule {
        std::string target;
        Mode mode = Mode::no_response;
        uint8_t nack_reason = 0;
        uint32_t count = 1;  // at least 1
        uint32_t delay_ms = 0;
    };

    // Replaces the rule of the same target (in its place) or appends.
    void inject(Rule rule);
    std::optional<Mode> peek(std::string_view target) const;
    // A copy of the rule with its count before this use; the stored count drops by one and the rule goes
    // when it reaches zero.
    std::optional<Rule> checkAndConsume(std::string_view target);
    void clearAll();
    size_t size() const;

    static std::optional<Mode> parseMode(std::string_view text);
    static const char* modeName(Mode mode);
    // A rule, or the error text for the API's 400 answer.
    static std::variant<Rule, std::string> parseFromJson(std::string_view body);
    // "rdm:DEVICE_LABEL" → "rdm:0x0082" for the PID names of the table; everything else unchanged.
    static std::string normalizeRdmTarget(std::string_view target);
    // "rdm:0x%04X".
    static std::string rdmTarget(uint16_t pid);

private:
    // Guards `rules_`; a leaf lock.
    mutable std::mutex mutex_;
    std::vector<Rule> rules_;
};
