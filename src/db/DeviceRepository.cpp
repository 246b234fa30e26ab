#include "db/DeviceRepository.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db/Rideduvez.h"
#include "db/StoreTransaction.h"
#include "db/TimeUtils.h"
#include "foundation/NXLogging.h"
#include "rest/UIDevice.h"

namespace model = org::openapitools::server::model;
using nlohmann::json;

namespace {

// Columns 4 to 56 of the table, in the order in which they are bound and read back.
constexpr std::array<std::string_view, 53> kDeviceColumns = {
    "stableId",          "rdmUid",              "deviceName",
    "rdmDeviceLabel",    "artnetLongName",      "ipConfig",
    "dhcpCapable",       "ipAddress",           "subnetMask",
    "defaultGateway",    "dmxUniverse",         "dmxAddress",
    "macAddress",        "identifying",         "readOnly",
    "position",          "modelDescription",    "modelId",
    "manufacturerLabel", "dmxFootprint",        "dmxPersonalityLabel",
    "dmxPersonalityIndex", "dmxPersonalityCount", "subDeviceCount",
    "sensorCount",       "softwareLabel",       "productCategory",
    "bootSoftwareVersion", "factoryDefaults",   "deviceHours",
    "lampHours",         "lampStrikes",         "lampState",
    "lampOnMode",        "devicePowerCycles",   "nodeType",
    "primaryInterfaceId", "connectionStatus",   "limitedRdm",
    "lastSeenMs",        "lastPolledMs",        "isKaldor",
    "wrongSubnet",       "portsJson",           "networkInterfacesJson",
    "dmxPersonalitiesJson", "slotsJson",        "sensorsJson",
    "rdmDeviceMapJson",  "kaldorInfoJson",      "protocolsJson",
    "productDetailsJson", "availableLanguagesJson",
};

// Up to this many device ids are named in a summary warning.
constexpr std::size_t kExampleDeviceIds = 5;

const std::string& upsertSql() {
    static const std::string sql = [] {
        std::string columns = "id, rigId, json";
        std::string values = ":id, :rigId, :json";
        std::string updates = "rigId = excluded.rigId, json = excluded.json";
        for (std::string_view column : kDeviceColumns) {
            columns.append(", ").append(column);
            values.append(", :").append(column);
            updates.append(", ").append(column).append(" = excluded.").append(column);
        }
        return "INSERT INTO devices (" + columns + ", deleted) VALUES (" + values +
               ", 0) ON CONFLICT(id) DO UPDATE SET " + updates + ", deleted = 0";
    }();
    return sql;
}

const std::string& selectSql() {
    static const std::string sql = [] {
        std::string columns = "id";
        for (std::string_view column : kDeviceColumns) {
            columns.append(", ").append(column);
        }
        return "SELECT " + columns + " FROM devices WHERE rigId = :rigId AND deleted = 0 ORDER BY rowid";
    }();
    return sql;
}

// A compact JSON array of the records, UTF-8 kept; throws type error 316 for text that is not UTF-8.
template <class Record>
std::string dumpRecords(const std::vector<Record>& records) {
    std::string out = "[";
    bool first = true;
    for (const Record& record : records) {
        if (!first) {
            out += ',';
        }
        first = false;
        writeJsonText(out, record);
    }
    out += ']';
    return out;
}

std::string dumpJson(const std::vector<std::string>& texts) {
    return json(texts).dump();
}

std::int64_t storedMs(const std::string& timeText) {
    if (timeText.empty()) {
        return 0;
    }
    try {
        return TimeUtils::timeStrToTimepoint(timeText).time_since_epoch().count() / 1000;
    } catch (const std::exception&) {
        return 0;
    }
}

// Everything a row holds that is derived from the device: computed first, so that a text that is not
// UTF-8 is found before anything is bound.
struct DeviceTexts {
    std::string deviceJson;
    std::string nodeType;
    std::string ports;
    std::string networkInterfaces;
    std::optional<std::string> dmxPersonalities;
    std::optional<std::string> slots;
    std::optional<std::string> sensors;
    std::optional<std::string> rdmDeviceMap;
    std::optional<std::string> kaldorInfo;
    std::string protocols;
    std::string productDetails;
    std::string availableLanguages;
};

DeviceTexts deviceTexts(const UIDevice& device) {
    DeviceTexts texts;
    json whole;
    to_json(whole, device);
    texts.deviceJson = whole.dump();
    texts.nodeType = json(device.getNodeType()).get<std::string>();
    texts.ports = dumpRecords(device.getPorts());
    texts.networkInterfaces = dumpRecords(device.getNetworkInterfaces());
    if (device.dmxPersonalitiesIsSet()) {
        texts.dmxPersonalities = dumpRecords(device.getDmxPersonalities());
    }
    if (device.slotsIsSet()) {
        texts.slots = dumpRecords(device.getSlots());
    }
    if (device.sensorsIsSet()) {
        texts.sensors = dumpRecords(device.getSensors());
    }
    if (device.rdmDeviceMapIsSet()) {
        texts.rdmDeviceMap = json(device.getRdmDeviceMap()).dump();
    }
    if (device.kaldorInfoIsSet()) {
        std::string text;
        writeJsonText(text, device.getKaldorInfo());
        texts.kaldorInfo = std::move(text);
    }
    texts.protocols = dumpRecords(device.getProtocols());
    texts.productDetails = dumpJson(device.getProductDetails());
    texts.availableLanguages = dumpJson(device.getAvailableLanguages());
    return texts;
}

bool isInvalidUtf8(const json::type_error& error) {
    return error.id == 316;
}

// The device with every text that is not valid UTF-8 repaired (U+FFFD for each bad sequence), read back
// from its JSON so that the flat columns and the JSON say the same.
UIDevice repairedDevice(const UIDevice& device) {
    json whole;
    to_json(whole, device);
    const std::string text = whole.dump(-1, ' ', false, json::error_handler_t::replace);
    UIDevice repaired(device.getId());
    from_json(json::parse(text), repaired);
    return repaired;
}

template <class T>
void bindOptional(SQLite::Statement& statement, int index, bool isSet, const T& value) {
    if (isSet) {
        statement.bind(index, value);
    } else {
        statement.bind(index);
    }
}

void bindOptionalText(SQLite::Statement& statement, int index, const std::optional<std::string>& text) {
    if (text) {
        statement.bindNoCopy(index, *text);
    } else {
        statement.bind(index);
    }
}

// Binds columns 4 to 56 (parameters 4 to 56: id, rigId and json are 1 to 3).
void bindDeviceColumns(SQLite::Statement& s, const UIDevice& d, const DeviceTexts& t) {
    int i = 4;
    s.bind(i++, d.stableId);
    s.bind(i++, d.getRdmUid());
    s.bind(i++, d.getDeviceName());
    s.bind(i++, d.getRdmDeviceLabel());
    s.bind(i++, d.getArtnetLongName());
    s.bind(i++, d.getIpConfig());
    s.bind(i++, d.isDhcpCapable() ? 1 : 0);
    s.bind(i++, d.getIpAddress());
    s.bind(i++, d.getSubnetMask());
    bindOptional(s, i++, d.defaultGatewayIsSet(), d.getDefaultGateway());
    s.bind(i++, d.getDmxUniverse());
    bindOptional(s, i++, d.dmxAddressIsSet(), d.getDmxAddress());
    s.bind(i++, d.getMacAddress());
    s.bind(i++, d.isIdentifying() ? 1 : 0);
    s.bind(i++, d.isReadOnly() ? 1 : 0);
    s.bind(i++, d.getPosition());
    s.bind(i++, d.getModelDescription());
    s.bind(i++, d.getModelId());
    s.bind(i++, d.getManufacturerLabel());
    bindOptional(s, i++, d.dmxFootprintIsSet(), d.getDmxFootprint());
    s.bind(i++, d.getDmxPersonalityLabel());
    s.bind(i++, d.getDmxPersonalityIndex());
    bindOptional(s, i++, d.dmxPersonalityCountIsSet(), d.getDmxPersonalityCount());
    bindOptional(s, i++, d.subDeviceCountIsSet(), d.getSubDeviceCount());
    bindOptional(s, i++, d.sensorCountIsSet(), d.getSensorCount());
    s.bind(i++, d.getSoftwareLabel());
    bindOptional(s, i++, d.productCategoryIsSet(), d.getProductCategory());
    bindOptional(s, i++, d.bootSoftwareVersionIsSet(), d.getBootSoftwareVersion());
    s.bind(i++, d.isFactoryDefaults() ? 1 : 0);
    bindOptional(s, i++, d.deviceHoursIsSet(), d.getDeviceHours());
    bindOptional(s, i++, d.lampHoursIsSet(), d.getLampHours());
    bindOptional(s, i++, d.lampStrikesIsSet(), d.getLampStrikes());
    bindOptional(s, i++, d.lampStateIsSet(), d.getLampState());
    bindOptional(s, i++, d.lampOnModeIsSet(), d.getLampOnMode());
    bindOptional(s, i++, d.devicePowerCyclesIsSet(), d.getDevicePowerCycles());
    s.bindNoCopy(i++, t.nodeType);
    bindOptional(s, i++, d.primaryInterfaceIdIsSet(), d.getPrimaryInterfaceId());
    s.bind(i++, d.getConnectionStatus());
    bindOptional(s, i++, d.limitedRdmIsSet(), d.isLimitedRdm() ? 1 : 0);
    s.bind(i++, storedMs(d.getLastSeen()));
    s.bind(i++, storedMs(d.getLastPolled()));
    s.bind(i++, d.isIsKaldor() ? 1 : 0);
    s.bind(i++, d.isWrongSubnet() ? 1 : 0);
    s.bindNoCopy(i++, t.ports);
    s.bindNoCopy(i++, t.networkInterfaces);
    bindOptionalText(s, i++, t.dmxPersonalities);
    bindOptionalText(s, i++, t.slots);
    bindOptionalText(s, i++, t.sensors);
    bindOptionalText(s, i++, t.rdmDeviceMap);
    bindOptionalText(s, i++, t.kaldorInfo);
    s.bindNoCopy(i++, t.protocols);
    s.bindNoCopy(i++, t.productDetails);
    s.bindNoCopy(i++, t.availableLanguages);
}

// ---- reading ---------------------------------------------------------------------------------------

class RowReader {
public:
    explicit RowReader(SQLite::Statement& statement) : s_(statement) {}

    bool isNull() const { return s_.isColumnNull(index_); }
    void skip() { ++index_; }

    std::string text() { return s_.getColumn(index_++).getString(); }
    std::optional<std::string> optionalText() {
        if (isNull()) {
            ++index_;
            return std::nullopt;
        }
        return text();
    }
    std::int64_t int64() { return s_.getColumn(index_++).getInt64(); }
    std::int32_t int32() {
        const std::string_view name = kDeviceColumns[static_cast<std::size_t>(index_ - 1)];
        const std::int64_t value = int64();
        if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
            throw std::out_of_range("column " + std::string(name) + " is out of the 32-bit range");
        }
        return static_cast<std::int32_t>(value);
    }
    std::optional<std::int32_t> optionalInt32() {
        if (isNull()) {
            ++index_;
            return std::nullopt;
        }
        return int32();
    }
    bool boolean() { return int64() != 0; }
    std::optional<bool> optionalBoolean() {
        if (isNull()) {
            ++index_;
            return std::nullopt;
        }
        return boolean();
    }
    double real() { return s_.getColumn(index_++).getDouble(); }
    // Strict JSON (no comments); NULL reads as empty text, which is not JSON.
    json parsed() { return json::parse(text(), nullptr, true, false); }
    std::optional<json> optionalParsed() {
        if (isNull()) {
            ++index_;
            return std::nullopt;
        }
        return parsed();
    }

private:
    SQLite::Statement& s_;
    int index_ = 1; // column 0 is the id, read by the caller
};

// A stored millisecond time; clamped so that a damaged value cannot overflow the microsecond time point.
UIDevice::WallTime wallTimeOfMs(std::int64_t ms) {
    constexpr std::int64_t kMaxMs = std::numeric_limits<std::int64_t>::max() / 1000;
    return UIDevice::WallTime(std::chrono::milliseconds(std::clamp(ms, -kMaxMs, kMaxMs)));
}

template <class T, class Setter>
void setIf(const std::optional<T>& value, Setter&& set) {
    if (value) {
        set(*value);
    }
}

// Fills `d`, a device constructed from the row's id, from the current row.
void deviceFromRow(SQLite::Statement& statement, UIDevice& d) {
    RowReader r(statement);
    d.stableId = r.text();
    d.setRdmUid(r.text());
    d.setDeviceName(r.text());
    d.setRdmDeviceLabel(r.text());
    d.setArtnetLongName(r.text());
    d.setIpConfig(r.text());
    d.setDhcpCapable(r.boolean());
    d.setIpAddress(r.text());
    d.setSubnetMask(r.text());
    setIf(r.optionalText(), [&](const std::string& v) { d.setDefaultGateway(v); });
    d.setDmxUniverse(r.int32());
    setIf(r.optionalInt32(), [&](std::int32_t v) { d.setDmxAddress(v); });
    d.setMacAddress(r.text());
    d.setIdentifying(r.boolean());
    d.setReadOnly(r.boolean());
    d.setPosition(r.int32());
    d.setModelDescription(r.text());
    d.setModelId(r.text());
    d.setManufacturerLabel(r.text());
    setIf(r.optionalInt32(), [&](std::int32_t v) { d.setDmxFootprint(v); });
    d.setDmxPersonalityLabel(r.text());
    d.setDmxPersonalityIndex(r.real());
    setIf(r.optionalInt32(), [&](std::int32_t v) { d.setDmxPersonalityCount(v); });
    setIf(r.optionalInt32(), [&](std::int32_t v) { d.setSubDeviceCount(v); });
    setIf(r.optionalInt32(), [&](std::int32_t v) { d.setSensorCount(v); });
    d.setSoftwareLabel(r.text());
    setIf(r.optionalText(), [&](const std::string& v) { d.setProductCategory(v); });
    setIf(r.optionalText(), [&](const std::string& v) { d.setBootSoftwareVersion(v); });
    d.setFactoryDefaults(r.boolean());
    setIf(r.optionalInt32(), [&](std::int32_t v) { d.setDeviceHours(v); });
    setIf(r.optionalInt32(), [&](std::int32_t v) { d.setLampHours(v); });
    setIf(r.optionalInt32(), [&](std::int32_t v) { d.setLampStrikes(v); });
    setIf(r.optionalInt32(), [&](std::int32_t v) { d.setLampState(v); });
    setIf(r.optionalInt32(), [&](std::int32_t v) { d.setLampOnMode(v); });
    setIf(r.optionalInt32(), [&](std::int32_t v) { d.setDevicePowerCycles(v); });
    d.setNodeType(json(r.text()).get<model::NodeType>());
    setIf(r.optionalInt32(), [&](std::int32_t v) { d.setPrimaryInterfaceId(v); });
    d.setConnectionStatus(r.text());
    setIf(r.optionalBoolean(), [&](bool v) { d.setLimitedRdm(v); });
    d.setLastSeen(wallTimeOfMs(r.int64()));
    d.setLastPolled(wallTimeOfMs(r.int64()));
    d.setIsKaldor(r.boolean());
    d.setWrongSubnet(r.boolean());
    d.setPorts(r.parsed().get<std::vector<model::Port>>());
    d.setNetworkInterfaces(r.parsed().get<std::vector<model::DeviceNetworkInterface>>());
    setIf(r.optionalParsed(), [&](const json& v) { d.setDmxPersonalities(v.get<std::vector<model::DmxPersonality>>()); });
    setIf(r.optionalParsed(), [&](const json& v) { d.setSlots(v.get<std::vector<model::SlotInfo>>()); });
    setIf(r.optionalParsed(), [&](const json& v) { d.setSensors(v.get<std::vector<model::Sensor>>()); });
    setIf(r.optionalParsed(), [&](const json& v) {
        d.setRdmDeviceMap(v.get<std::map<std::string, std::vector<std::string>>>());
    });
    setIf(r.optionalParsed(), [&](const json& v) { d.setKaldorInfo(v.get<model::KaldorInfo>()); });
    d.setProtocols(r.parsed().get<std::vector<model::ProtocolStatus>>());
    d.setProductDetails(r.parsed().get<std::vector<std::string>>());
    d.setAvailableLanguages(r.parsed().get<std::vector<std::string>>());
}

struct ParseFailureSummary {
    std::uint64_t count = 0;
    std::vector<std::string> exampleDeviceIds;
};

using ParseFailures = std::map<std::string, ParseFailureSummary>;

void recordParseFailure(ParseFailures& failures, const std::string& reason, const std::string& deviceId) {
    ParseFailureSummary& summary = failures[reason];
    ++summary.count;
    if (summary.exampleDeviceIds.size() < kExampleDeviceIds) {
        summary.exampleDeviceIds.push_back(deviceId);
    }
}

std::string joinIds(const std::vector<std::string>& ids) {
    std::string joined;
    for (const std::string& id : ids) {
        if (!joined.empty()) {
            joined += ',';
        }
        joined += id;
    }
    return joined;
}

} // namespace

bool DeviceRepository::upsertDevices(const std::string& rigId, const std::vector<UIDevice>& devices) {
    if (rigId.empty()) {
        NXLOG_WARNING().message("DeviceRepository::upsertDevices ignored without an active Rig");
        return false;
    }
    std::uint64_t moved = 0;
    std::vector<std::string> movedIds;
    std::vector<std::string> repairedIds;
    try {
        StoreTransaction transaction(store_);
        SQLite::Database& database = transaction.database();
        SQLite::Statement owner(database, "SELECT rigId FROM devices WHERE id = :id");
        SQLite::Statement upsert(database, upsertSql());
        for (const UIDevice& original : devices) {
            const UIDevice* device = &original;
            std::optional<UIDevice> repaired;
            DeviceTexts texts;
            try {
                texts = deviceTexts(original);
            } catch (const json::type_error& e) {
                if (!isInvalidUtf8(e)) {
                    throw;
                }
                repaired = repairedDevice(original);
                device = &*repaired;
                texts = deviceTexts(*device);
                repairedIds.push_back(original.getId());
            }

            owner.bind(1, device->getId());
            if (owner.executeStep() && owner.getColumn(0).getString() != rigId) {
                if (++moved <= kExampleDeviceIds) {
                    movedIds.push_back(device->getId());
                }
            }
            owner.reset();

            upsert.bind(1, device->getId());
            upsert.bind(2, rigId);
            upsert.bindNoCopy(3, texts.deviceJson);
            bindDeviceColumns(upsert, *device, texts);
            upsert.exec();
            upsert.reset();
            upsert.clearBindings();
        }
        transaction.commit();
    } catch (const std::exception& e) {
        NXLOG_ERROR().errorMessage(e.what()).message("DeviceRepository::upsertDevices failed");
        return false;
    }
    if (moved > 0) {
        NXLOG_WARNING()
            .kv("rigId", rigId)
            .kv("count", moved)
            .kv("exampleDeviceIds", joinIds(movedIds))
            .message("DeviceRepository::upsertDevices moved devices stored under another Rig");
    }
    if (!repairedIds.empty()) {
        const std::size_t count = repairedIds.size();
        repairedIds.resize(std::min(count, kExampleDeviceIds));
        NXLOG_WARNING()
            .kv("rigId", rigId)
            .kv("count", count)
            .kv("exampleDeviceIds", joinIds(repairedIds))
            .message("DeviceRepository::upsertDevices replaced text that is not valid UTF-8");
    }
    return true;
}

bool DeviceRepository::loadDevices(const std::string& rigId, std::vector<UIDevice>& out) const {
    out.clear();
    if (rigId.empty()) {
        return true;
    }
    ParseFailures failures;
    bool ok = true;
    try {
        StoreLock lock = store_.lock();
        // The generated record has no move constructor: the list is sized first and each device built in
        // place.
        SQLite::Statement count(store_.database(), "SELECT count(*) FROM devices WHERE rigId = :rigId AND deleted = 0");
        count.bind(1, rigId);
        if (count.executeStep()) {
            out.reserve(static_cast<std::size_t>(count.getColumn(0).getInt64()));
        }
        SQLite::Statement query(store_.database(), selectSql());
        query.bind(1, rigId);
        while (query.executeStep()) {
            std::string id = query.getColumn(0).getString();
            UIDevice& device = out.emplace_back(id);
            try {
                deviceFromRow(query, device);
            } catch (const SQLite::Exception&) {
                out.pop_back();
                throw;
            } catch (const std::exception& e) {
                out.pop_back();
                recordParseFailure(failures, e.what(), id.empty() ? "<missing>" : id);
            }
        }
    } catch (const std::exception& e) {
        NXLOG_ERROR().errorMessage(e.what()).message("DeviceRepository::loadDevices failed");
        ok = false;
    }
    for (const auto& [reason, summary] : failures) {
        NXLOG_WARNING()
            .kv("count", summary.count)
            .kv("exampleDeviceIds", joinIds(summary.exampleDeviceIds))
            .errorMessage(reason)
            .message("DeviceRepository::loadDevices skipped unparseable persisted device entries");
    }
    return ok;
}

bool DeviceRepository::markDevicesDeleted(const std::string& rigId) {
    if (rigId.empty()) {
        NXLOG_WARNING().message("DeviceRepository::markDevicesDeleted ignored without an active Rig");
        return false;
    }
    int marked = 0;
    try {
        StoreLock lock = store_.lock();
        SQLite::Statement update(store_.database(), "UPDATE devices SET deleted = 1 WHERE rigId = :rigId");
        update.bind(1, rigId);
        marked = update.exec();
    } catch (const std::exception& e) {
        NXLOG_ERROR().errorMessage(e.what()).message("DeviceRepository::markDevicesDeleted failed");
        return false;
    }
    NXLOG_INFO().kv("rigId", rigId).kv("devices.marked", marked).message("Devices cleared for the active Rig");
    return true;
}

bool DeviceRepository::loadDeletedDeviceIdentities(const std::string& rigId,
                                                   std::vector<std::pair<std::string, std::string>>& out) const {
    out.clear();
    if (rigId.empty()) {
        return true;
    }
    try {
        StoreLock lock = store_.lock();
        SQLite::Statement query(store_.database(),
                                "SELECT id, stableId, rdmUid, macAddress FROM devices WHERE rigId = :rigId AND "
                                "deleted = 1 ORDER BY lastSeenMs DESC, rowid DESC");
        query.bind(1, rigId);
        while (query.executeStep()) {
            auto canonical = ks::network::canonicalStableId(query.getColumn(1).getString(),
                                                            query.getColumn(2).getString(),
                                                            query.getColumn(3).getString());
            if (canonical) {
                out.emplace_back(std::move(*canonical), query.getColumn(0).getString());
            }
        }
    } catch (const std::exception& e) {
        NXLOG_ERROR().errorMessage(e.what()).message("DeviceRepository::loadDeletedDeviceIdentities failed");
        return false;
    }
    return true;
}
