// The text of a frame event, written straight out (pure).
#include "ws/DmxUniverseMonitorInternal.h"

#include "ws/WsHelpers.h"

#include <nlohmann/json.hpp>

#include <cmath>

using dmx_monitor::kSlots;

namespace {

// Each slot value as the envelope writes it, with its comma ("7,", "42,", "255,"), padded to four bytes.
struct SlotText {
    char chars[4];
    uint8_t length;
};
constexpr std::array<SlotText, 256> kSlotTexts = [] {
    std::array<SlotText, 256> texts{};
    for (unsigned value = 0; value < 256; ++value) {
        SlotText& text = texts[value];
        uint8_t n = 0;
        if (value >= 100) text.chars[n++] = char('0' + value / 100);
        if (value >= 10) text.chars[n++] = char('0' + value / 10 % 10);
        text.chars[n++] = char('0' + value % 10);
        text.chars[n++] = ',';
        text.length = n;
    }
    return texts;
}();

void appendUnsigned(std::string& out, uint64_t value) {
    char digits[20];
    size_t count = 0;
    do {
        digits[count++] = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count) out += digits[--count];
}

// A number as the JSON library writes it (shortest round-trip form, ".0" on whole numbers, null for what
// JSON cannot hold), through the library's own conversion but without a JSON value and its dump.
void appendDouble(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char digits[64];
    const char* end = nlohmann::detail::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, size_t(end - digits));
}

} // namespace

std::string DmxUniverseMonitor::buildEnvelope(const EntrySnapshot& s) {
    // Written straight out, members in name order as the JSON library's compact dump has them: ten frames a
    // second per universe would otherwise build and free a JSON value per slot.
    std::string out;
    out.reserve(s.topic.size() + s.protocol.size() + kSlots * 4 + 320);
    out += "{\"id\":\"\",\"op\":";
    ws_helpers::appendJsonString(out, s.topic);
    out += ",\"payload\":{\"length\":";
    appendUnsigned(out, s.length);
    out += ",\"protocol\":";
    ws_helpers::appendJsonString(out, s.protocol);
    out += ",\"slots\":[";
    // At most four characters a slot ("255,"): written through a pointer, the string cut to length after.
    const size_t slotsAt = out.size();
    out.resize(slotsAt + kSlots * 4);
    char* cursor = out.data() + slotsAt;
    for (size_t i = 0; i < kSlots; ++i) {
        const SlotText& text = kSlotTexts[s.slots[i]];
        std::memcpy(cursor, text.chars, 4); // what follows the comma is overwritten by the next slot
        cursor += text.length;
    }
    out.resize(size_t(cursor - out.data()) - 1); // without the last comma
    out += "],\"stale\":";
    out += s.stale ? "true" : "false";
    out += ",\"stats\":";
    if (s.packetCount > 0) {
        const auto number = [&out](bool present, double value) {
            if (present)
                appendDouble(out, value);
            else
                out += "null";
        };
        const bool intervals = s.intervalCount > 0;
        out += "{\"framerate\":";
        number(s.recentIntervalCount > 0 && s.framerate > 0, s.framerate);
        out += ",\"maxIntervalMs\":";
        number(intervals, s.maxIntervalMs);
        out += ",\"meanIntervalMs\":";
        number(intervals, s.meanIntervalMs);
        out += ",\"minIntervalMs\":";
        number(intervals, s.minIntervalMs);
        out += ",\"packetCount\":";
        appendUnsigned(out, s.packetCount);
        out += ",\"receivedAtMs\":";
        appendUnsigned(out, s.receivedAtMs);
        out += '}';
    } else {
        out += "null";
    }
    out += ",\"universeId\":";
    appendUnsigned(out, s.universeId);
    out += "},\"type\":\"event\"}";
    return out;
}
