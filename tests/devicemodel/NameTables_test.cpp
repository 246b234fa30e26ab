#include "devicemodel/NameTables.h"

#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

namespace {

TEST(NameTables, EstaManufacturers) {
    const std::pair<uint16_t, const char*> cases[] = {
        {0x0000, "PLASA"},
        {0x1234, "ESTA"},
        {0x7FF7, "Unknown (0x7ff7)"},  // prototype range: our own id has no registered name
        {0x7FF0, "Unknown (0x7ff0)"},
        {0x8000, "Unknown (0x8000)"},
        {0xFFFF, "Unknown (0xffff)"},
        {0x0004, "Unknown (0x4)"},
    };
    for (const auto& [id, name] : cases)
        EXPECT_EQ(EstaManId::to_string(id), name) << id;
    EXPECT_GT(EstaManId::tableSize(), 1000u);
}

TEST(NameTables, ArtNetOemProducts) {
    EXPECT_EQ(ArtNetOemCode::to_product_name(0xFFFF), "OemGlobal");
    EXPECT_EQ(ArtNetOemCode::to_product_name(0x0000), "Dmx-Hub");  // "Maker: Product" keeps the product
    for (uint16_t missing : {0x2EDE, 0x7FFF, 0x8004})
        EXPECT_FALSE(ArtNetOemCode::to_product_name(missing).has_value()) << missing;
    EXPECT_GT(ArtNetOemCode::tableSize(), 1000u);
}

TEST(NameTables, RdmProductCategoriesAndDetails) {
    const std::pair<uint16_t, const char*> categories[] = {
        {0x0000, "Not Declared"},     {0x0101, "Fixed Fixture"},   {0x0506, "Other AC Dimmer"},
        {0x05FF, "Other Dimmer"},     {0x0509, "LED Dimmer"},      {0x71FF, "Other Test Equipment"},
        {0x7FFF, "Other"},            {0x0104, "Other"},           {0xFFFF, "Other"},
    };
    for (const auto& [value, name] : categories)
        EXPECT_EQ(rdm::getRdmProductCategoryName(value), name) << value;

    const std::pair<uint16_t, const char*> details[] = {
        {0x0000, "Not Declared"},
        {0x0303, "CO\xE2\x82\x82 Effect"},  // subscript two, U+2082
        {0x0304, "LN\xE2\x82\x82 (Liquid Nitrogen)"},
        {0x040F, "Contactor"},
        {0x0701, "Protocol Converter"},
        {0x0A02, "Controllable Breaker"},
        {0x7FFF, "Other"},
        {0x0700, "Unknown Product Detail"},
        {0x0B00, "Unknown Product Detail"},
    };
    for (const auto& [value, name] : details)
        EXPECT_EQ(rdm::getRdmProductDetailName(value), name) << value;

    int categoryCount = 0, detailCount = 0;
    for (uint32_t value = 0; value <= 0xFFFF; ++value) {
        if (rdm::getRdmProductCategoryName(uint16_t(value)) != "Other")
            ++categoryCount;
        if (rdm::getRdmProductDetailName(uint16_t(value)) != "Unknown Product Detail")
            ++detailCount;
    }
    EXPECT_EQ(categoryCount, 60);
    EXPECT_EQ(detailCount, 80);
}

// The compiled-in tables are the committed files: every data row of each CSV is found by its lookup.
TEST(NameTables, MatchTheCommittedFiles) {
    auto rows = [](const std::string& file) {
        std::ifstream in(std::string(KORV_SOURCE_DIR) + "/data/names/" + file);
        std::vector<std::pair<uint16_t, std::string>> out;
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#' || line == "id,name")
                continue;
            const auto comma = line.find(',');
            std::string name = line.substr(comma + 1);
            if (name.size() >= 2 && name.front() == '"') {  // CSV quoting
                std::string unquoted;
                for (size_t i = 1; i + 1 < name.size(); ++i) {
                    unquoted += name[i];
                    if (name[i] == '"')
                        ++i;
                }
                name = unquoted;
            }
            out.emplace_back(uint16_t(std::stoul(line.substr(0, comma), nullptr, 16)), name);
        }
        return out;
    };
    const auto esta = rows("esta_manufacturers.csv");
    ASSERT_EQ(esta.size(), EstaManId::tableSize());
    std::set<std::string> names;
    for (const auto& [id, name] : esta) {
        EXPECT_EQ(EstaManId::to_string(id), name);
        EXPECT_LT(id, 0x7FF0);
        names.insert(name);
    }
    EXPECT_EQ(names.size(), esta.size());  // no two ids share a name

    const auto oem = rows("artnet_oem_codes.csv");
    ASSERT_EQ(oem.size(), ArtNetOemCode::tableSize());
    for (const auto& [code, name] : oem)
        EXPECT_EQ(ArtNetOemCode::to_product_name(code), name);
}

}  // namespace
