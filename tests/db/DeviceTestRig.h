/*
 * Computes each device from its index and generation alone, so a test can build the expected value
 * again instead of keeping it. The index decides identity and which optional fields are set,
 * mostly by remainders, and the generation changes texts, times and some numbers. makeRig and
 * makeServerState collect these devices, and asStored turns an input into what a load should
 * return.
 */
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/ServerState.h"
#include "rest/UIDevice.h"

// A rig of client devices for the repository tests, the durability child and the benchmarks: every
// required field filled, the optional ones set in some devices and unset in others, and device 0 a Kaldor
// gateway whose gateway record holds a cue. Every text carries the generation, so a reader can tell which
// save a device came from.
namespace dbtest {

namespace model = org::openapitools::server::model;

// The fixed digits keep the form of a UUID, and the index appears at both ends: index 3 gives
// 5eed0003-0000-4000-8000-000000000003. That is 36 characters, which fit the buffer with the
// ending zero. Ids sort in the order of their index.
inline std::string deviceIdOf(int index) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", 0x5eed0000U + static_cast<unsigned>(index),
                  static_cast<unsigned>(index));
    return text;
}

inline model::KaldorInfo kaldorInfoWithCue(int generation) {
    nlohmann::json dmx = nlohmann::json::array();
    for (int slot = 0; slot < 512; ++slot) {
        // The remainder keeps each value in the DMX range of 0 to 255: in generation 1, slot 37
        // gives 260 % 256 = 4.
        dmx.push_back((slot * 7 + generation) % 256);
    }
    const nlohmann::json record = {
        {"cues",
         {{{"idx", 1}, {"name", "Walk-in g" + std::to_string(generation)}, {"fadeTime", 20}, {"holdTime", 0},
           {"linkCue", 0}, {"dmxData", dmx}}}},
    };
    // Converted from JSON, so the record passes through the model's own parsing instead of its
    // setters.
    return record.get<model::KaldorInfo>();
}

inline UIDevice makeDevice(int index, int generation) {
    const std::string g = " g" + std::to_string(generation);
    UIDevice d(deviceIdOf(index));
    d.stableId = index % 3 == 0 ? "rdm:7ff7:" + std::to_string(index) : "mac:02aa" + std::to_string(index);
    d.setRdmUid(index % 2 == 0 ? "7ff7:" + std::to_string(10000000 + index) : "");
    d.setDeviceName("Fixture " + std::to_string(index) + g);
    d.setRdmDeviceLabel("Wash \xC3\xA9" + g); // non-ASCII stays raw UTF-8
    d.setArtnetLongName("Node " + std::to_string(index) + " long name" + g);
    d.setIpConfig(index % 2 == 0 ? "dhcp" : "static");
    d.setDhcpCapable(index % 2 == 0);
    // Keeps the last part between 1 and 250: device 999 gets 3 as its third part and 250 as its
    // last.
    d.setIpAddress("10.0." + std::to_string(index / 250) + "." + std::to_string(index % 250 + 1));
    d.setSubnetMask("255.255.0.0");
    if (index % 2 == 1) {
        d.setDefaultGateway("10.0.0.254");
    }
    d.setDmxUniverse(index % 64);
    if (index % 4 != 3) {
        // Between 1 and 500, never 0. Devices such as 3 and 7 leave it unset.
        d.setDmxAddress(1 + (index * 17 + generation) % 500);
    }
    // 10 + index % 90 always has two digits, so the address keeps its length. It repeats after 90
    // devices and is therefore no unique key in a large rig.
    d.setMacAddress("02:aa:00:00:" + std::to_string(10 + index % 90) + ":01");
    d.setIdentifying(index % 7 == 0);
    d.setReadOnly(index % 11 == 0);
    d.setPosition(index);
    d.setModelDescription("Moving head" + g);
    d.setModelId(std::to_string(0x1000 + index % 8));
    d.setManufacturerLabel("Korv Lighting");
    d.setDmxPersonalityLabel("16-bit");
    // Both values are exact in binary, so they compare equal after being stored.
    d.setDmxPersonalityIndex(index % 2 == 0 ? 2.0 : 0.5);
    d.setSoftwareLabel("v1." + std::to_string(generation));
    d.setFactoryDefaults(index % 5 == 0);
    d.setNodeType(nlohmann::json(index == 0 ? "Node" : "Fixture").get<model::NodeType>());
    d.setConnectionStatus(index % 9 == 0 ? "disconnected" : "connected");
    d.setLastSeen(UIDevice::WallTime(std::chrono::seconds(1'709'647'629 + generation)));
    if (index % 6 != 5) {
        d.setLastPolled(UIDevice::WallTime(std::chrono::seconds(1'709'647'600 + index)));
    } // else: never polled, empty text
    d.setIsKaldor(index == 0);
    d.setWrongSubnet(index % 13 == 0);
    d.setProductDetails({"LED", "Moving head"});
    d.setAvailableLanguages(index % 2 == 0 ? std::vector<std::string>{"en", "de"} : std::vector<std::string>{});

    std::vector<model::Port> ports;
    for (int p = 0; p < 2; ++p) {
        model::Port port;
        port.setIndex(p);
        port.setTotal(2);
        port.setIsOutput(p == 0);
        port.setProtocol("artnet");
        port.setUniverse(index % 64 + p);
        port.setTarget("10.0.0.1");
        // The second port has no name, so each device covers both a set and an unset port name.
        if (p == 0) {
            port.setPortName("DMX A" + g);
        }
        ports.push_back(port);
    }
    d.setPorts(ports);
    model::DeviceNetworkInterface networkInterface;
    networkInterface.setInterfaceId(1);
    networkInterface.setInterfaceType("ethernet");
    networkInterface.setIpConfig("static");
    networkInterface.setIpAddress(d.getIpAddress());
    d.setNetworkInterfaces({networkInterface});
    model::ProtocolStatus protocol;
    protocol.setProtocol("artnet");
    protocol.setConnectionState("connected");
    d.setProtocols({protocol});

    if (index % 2 == 0) { // an RDM fixture with its details
        d.setDmxFootprint(16);
        d.setDmxPersonalityCount(3);
        d.setSubDeviceCount(0);
        d.setSensorCount(1);
        d.setProductCategory("Fixture");
        d.setBootSoftwareVersion("boot 2");
        d.setDeviceHours(1200 + index);
        d.setLampHours(300);
        d.setLampStrikes(42);
        d.setLampState(1);
        d.setLampOnMode(2);
        d.setDevicePowerCycles(77);
        d.setPrimaryInterfaceId(1);
        // Multiples of 4 get true and other even devices false, while odd ones leave it unset, so
        // false and unset are both covered.
        d.setLimitedRdm(index % 4 == 0);
        model::DmxPersonality personality;
        personality.setIndex(1);
        personality.setLabel("Basic");
        personality.setDmxFootprint(8);
        d.setDmxPersonalities({personality});
        std::vector<model::SlotInfo> slots;
        for (int s = 0; s < 4; ++s) {
            model::SlotInfo slot;
            slot.setSlotOffset(s);
            slot.setSlotType(0);
            slot.setSlotLabelId(0x0101 + s);
            slots.push_back(slot);
        }
        d.setSlots(slots);
        model::Sensor sensor;
        sensor.setId(0);
        sensor.setDescription("Head temperature");
        sensor.setType(0);
        sensor.setTypeLabel("Temperature");
        sensor.setUnit(1);
        sensor.setUnitLabel("C");
        sensor.setPrefix(0);
        sensor.setPrefixLabel("");
        // The literal is split because a hex escape takes every hex digit that follows: without
        // the gap, C would be read as part of \xB0.
        sensor.setDisplayUnit("\xC2\xB0" "C");
        // 21.6 in generation 1, which has no exact binary form, so equality after a load shows
        // that no digits were lost.
        sensor.setCurrentValue(21.5 + generation * 0.1);
        sensor.setRawCurrentValue(215);
        sensor.setRangeMin(-40.0);
        sensor.setSupportsRecordedValue(false);
        sensor.setSupportsDetectedRange(true);
        sensor.setStatus("normal");
        d.setSensors({sensor});
        d.setRdmDeviceMap({{"10.0.0.1:0", {"7ff7:1", "7ff7:2"}}});
    }
    if (index == 0) {
        d.setKaldorInfo(kaldorInfoWithCue(generation));
    }
    return d;
}

inline std::vector<UIDevice> makeRig(int count, int generation) {
    std::vector<UIDevice> devices;
    devices.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        devices.push_back(makeDevice(i, generation));
    }
    return devices;
}

// A server state whose universe map names its generation.
inline ServerState makeServerState(int count, int generation) {
    ServerState state;
    state.devices = makeRig(count, generation);
    // The first entry is the same in every generation; the second exists to carry the number as
    // text.
    state.universeMap = {{"10.0.0.1:0", {"7ff7:1", "7ff7:2"}}, {"generation", {std::to_string(generation)}}};
    state.lastUpdateTimestamp = UIDevice::WallTime(std::chrono::seconds(1'709'647'629 + generation));
    return state;
}

// What a device reads back as: its problem mark, problem reason and pending updates are not stored.
inline UIDevice asStored(UIDevice device) {
    device.problematic = false;
    device.problemReason.clear();
    device.setUpdates({});
    if (device.getLastSeen().empty()) {
        device.setLastSeen(std::string("1970-01-01T00:00:00Z"));
    }
    // A device that was never polled, such as index 5, reads back with the epoch and not with an
    // empty text.
    if (device.getLastPolled().empty()) {
        device.setLastPolled(std::string("1970-01-01T00:00:00Z"));
    }
    return device;
}

} // namespace dbtest
