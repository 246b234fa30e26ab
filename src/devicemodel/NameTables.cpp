/*
 * Translates numeric manufacturer, product and RDM category or detail codes into display names.
 * Every translation goes through one binary search that yields null for an id without a row, and
 * each public function decides what that null becomes: a fallback text or an empty optional. The
 * manufacturer and OEM tables are linked in from generated data, while the two RDM tables are
 * constants here. Nothing is modified at run time, so the functions need no lock.
 */
#include "devicemodel/NameTables.h"

#include <algorithm>

#include <fmt/format.h>

#include "devicemodel/NameTableData.h"

namespace {

using devicemodel::names::NameEntry;

// Returns the name for exactly this id, or null. The binary search relies on ascending ids; a row
// out of order could make existing ids impossible to find.
const char* lookup(const NameEntry* table, size_t count, uint16_t id) {
    const NameEntry* end = table + count;
    const NameEntry* it =
        std::lower_bound(table, end, id, [](const NameEntry& entry, uint16_t key) { return entry.id < key; });
    // lower_bound gives the first row whose id is not below the key, which may be a different id:
    // category 0x0104 lands on 0x01FF and must yield null. For a key above the last row it gives
    // `end`, which must be ruled out before the id is read.
    return (it != end && it->id == id) ? it->name : nullptr;
}

// ANSI E1.20 product categories (table A-5), ascending. PRODUCT_CATEGORY_OTHER (0x7FFF) has no row: it
// takes the default.
constexpr NameEntry kProductCategories[] = {
    {0x0000, "Not Declared"},
    {0x0100, "Fixture"},
    {0x0101, "Fixed Fixture"},
    {0x0102, "Moving Yoke Fixture"},
    {0x0103, "Moving Mirror Fixture"},
    {0x01FF, "Other Fixture"},
    {0x0200, "Fixture Accessory"},
    {0x0201, "Color Accessory"},
    {0x0202, "Yoke Accessory"},
    {0x0203, "Mirror Accessory"},
    {0x0204, "Effect Accessory"},
    {0x0205, "Beam Accessory"},
    {0x02FF, "Other Fixture Accessory"},
    {0x0300, "Projector"},
    {0x0301, "Fixed Projector"},
    {0x0302, "Moving Yoke Projector"},
    {0x0303, "Moving Mirror Projector"},
    {0x03FF, "Other Projector"},
    {0x0400, "Atmospheric"},
    {0x0401, "Atmospheric Effect"},
    {0x0402, "Pyrotechnic"},
    {0x04FF, "Other Atmospheric"},
    {0x0500, "Dimmer"},
    {0x0501, "AC Incandescent Dimmer"},
    {0x0502, "AC Fluorescent Dimmer"},
    {0x0503, "AC Cold Cathode Dimmer"},
    {0x0504, "AC Non-Dim Module"},
    {0x0505, "AC ELV Dimmer"},
    {0x0506, "Other AC Dimmer"},
    {0x0507, "DC Level Dimmer"},
    {0x0508, "DC PWM Dimmer"},
    {0x0509, "LED Dimmer"},
    {0x05FF, "Other Dimmer"},
    {0x0600, "Power"},
    {0x0601, "Power Controller"},
    {0x0602, "Power Source"},
    {0x06FF, "Other Power"},
    {0x0700, "Scenic"},
    {0x0701, "Scenic Drive"},
    {0x07FF, "Other Scenic"},
    {0x0800, "Data"},
    {0x0801, "Data Distribution"},
    {0x0802, "Data Conversion"},
    {0x08FF, "Other Data"},
    {0x0900, "AV"},
    {0x0901, "Audio"},
    {0x0902, "Video"},
    {0x09FF, "Other AV"},
    {0x0A00, "Monitor"},
    {0x0A01, "AC Line Power Monitor"},
    {0x0A02, "DC Power Monitor"},
    {0x0A03, "Environmental Monitor"},
    {0x0AFF, "Other Monitor"},
    {0x7000, "Control"},
    {0x7001, "Controller"},
    {0x7002, "Backup Device"},
    {0x70FF, "Other Control"},
    {0x7100, "Test"},
    {0x7101, "Test Equipment"},
    {0x71FF, "Other Test Equipment"},
};

// ANSI E1.20 product details (table A-6), ascending.
constexpr NameEntry kProductDetails[] = {
    {0x0000, "Not Declared"},
    {0x0001, "Arc Lamp"},
    {0x0002, "Metal Halide"},
    {0x0003, "Incandescent"},
    {0x0004, "LED"},
    {0x0005, "Fluorescent"},
    {0x0006, "Cold Cathode"},
    {0x0007, "Electroluminescent"},
    {0x0008, "Laser"},
    {0x0009, "Flash Tube"},
    {0x0100, "Color Scroller"},
    {0x0101, "Color Wheel"},
    {0x0102, "Color Changer"},
    {0x0103, "Iris/Douser"},
    {0x0104, "Dimming Shutter"},
    {0x0105, "Profile Shutter"},
    {0x0106, "Barn Door Shutter"},
    {0x0107, "Effects Disc"},
    {0x0108, "Gobo Rotator"},
    {0x0200, "Video Projector"},
    {0x0201, "Slide Projector"},
    {0x0202, "Film Projector"},
    {0x0203, "Oil Wheel Projector"},
    {0x0204, "LCD Gate"},
    {0x0300, "Glycol Fogger"},
    {0x0301, "Mineral Oil Fogger"},
    {0x0302, "Water Fogger"},
    {0x0303, "CO\u2082 Effect"},
    {0x0304, "LN\u2082 (Liquid Nitrogen)"},
    {0x0305, "Bubble Machine"},
    {0x0306, "Propane Flame"},
    {0x0307, "Other Flame"},
    {0x0308, "Olfactory Stimulator"},
    {0x0309, "Snow Machine"},
    {0x030A, "Water Jet"},
    {0x030B, "Wind Machine"},
    {0x030C, "Confetti Cannon"},
    {0x030D, "Hazard Effect"},
    {0x0400, "Phase Control"},
    {0x0401, "Reverse Phase Control"},
    {0x0402, "Sine Wave"},
    {0x0403, "PWM"},
    {0x0404, "DC Control"},
    {0x0405, "HF Ballast"},
    {0x0406, "HFHV Neon Ballast"},
    {0x0407, "HFHV Electroluminescent"},
    {0x0408, "MHR Ballast"},
    {0x0409, "Bit Angle Modulation"},
    {0x040A, "Frequency Modulation"},
    {0x040B, "12V High Frequency"},
    {0x040C, "Mechanical Relay"},
    {0x040D, "Electronic Relay"},
    {0x040E, "Electronic Switch"},
    {0x040F, "Contactor"},
    {0x0500, "Mirror Ball Rotator"},
    {0x0501, "Other Rotator"},
    {0x0502, "Kabuki Drop"},
    {0x0503, "Curtain Controller"},
    {0x0504, "Line Set"},
    {0x0505, "Motor Controller"},
    {0x0506, "Damper Controller"},
    {0x0600, "Splitter"},
    {0x0601, "Ethernet Node"},
    {0x0602, "Merge"},
    {0x0603, "Data Patch"},
    {0x0604, "Wireless Link"},
    {0x0701, "Protocol Converter"},
    {0x0702, "Analog Demultiplexer"},
    {0x0703, "Analog Multiplexer"},
    {0x0704, "Switch Panel"},
    {0x0800, "Router"},
    {0x0801, "Fader"},
    {0x0802, "Mixer"},
    {0x0900, "Manual Changeover"},
    {0x0901, "Auto Changeover"},
    {0x0902, "Test Equipment"},
    {0x0A00, "GFI/RCD"},
    {0x0A01, "Battery Backup"},
    {0x0A02, "Controllable Breaker"},
    {0x7FFF, "Other"},
};

// Takes the row count from the array type, so rows can be added to the tables above without
// maintaining a number. The generated tables are declared without a size, so their callers pass
// the count themselves.
template <size_t N>
const char* lookup(const NameEntry (&table)[N], uint16_t id) {
    return lookup(table, N, id);
}

}  // namespace

namespace EstaManId {

// Always gives a text that can be shown. The fallback keeps the number in lower-case hex without
// padding, so an id of 0x001A without a row reads "Unknown (0x1a)". isUnknownText recognises this
// form, so the two must change together.
std::string to_string(uint16_t id) {
    using namespace devicemodel::names;
    if (const char* name = lookup(kEstaManufacturers, kEstaManufacturersCount, id))
        return name;
    return fmt::format("Unknown (0x{:x})", id);
}

// For callers that must tell a registered manufacturer from an unregistered one, which the
// fallback text of to_string would blur.
std::optional<std::string> registeredName(uint16_t id) {
    using namespace devicemodel::names;
    if (const char* name = lookup(kEstaManufacturers, kEstaManufacturersCount, id))
        return std::string(name);
    return std::nullopt;
}

// Judges only the form of the text and does not consult the table. Upper-case digits are accepted
// too, and the number of digits is not limited.
bool isUnknownText(std::string_view text) {
    constexpr std::string_view prefix = "Unknown (0x";
    // The prefix has 11 characters, so a text needs at least 13 to hold one digit and the closing
    // parenthesis; "Unknown (0x)" has 12 and is rejected. This check also keeps the length
    // computed below from being zero.
    if (!text.starts_with(prefix) || !text.ends_with(')') || text.size() <= prefix.size() + 1)
        return false;
    // What lies between prefix and parenthesis: "Unknown (0x1a)" has 14 characters, so 2 are taken
    // from position 11, giving "1a".
    for (char c : text.substr(prefix.size(), text.size() - prefix.size() - 1)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

size_t tableSize() { return devicemodel::names::kEstaManufacturersCount; }

}  // namespace EstaManId

namespace ArtNetOemCode {

// An unlisted code gives an empty optional rather than a placeholder, which leaves the wording to
// the caller.
std::optional<std::string> to_product_name(uint16_t code) {
    using namespace devicemodel::names;
    if (const char* name = lookup(kArtNetOemProducts, kArtNetOemProductsCount, code))
        return std::string(name);
    return std::nullopt;
}

size_t tableSize() { return devicemodel::names::kArtNetOemProductsCount; }

}  // namespace ArtNetOemCode

namespace rdm {

std::string getRdmProductCategoryName(uint16_t category) {
    const char* name = lookup(kProductCategories, category);
    // Any category without a row ends here, not only 0x7FFF: 0x0104 also gives "Other", whereas
    // 0x01FF has its own row, "Other Fixture".
    return name ? name : "Other";
}

std::string getRdmProductDetailName(uint16_t detail) {
    const char* name = lookup(kProductDetails, detail);
    // Here 0x7FFF does have a row and gives "Other", so the fallback marks codes that are absent
    // from the table, such as 0x0700.
    return name ? name : "Unknown Product Detail";
}

}  // namespace rdm
