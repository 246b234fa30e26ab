/*
 * Builds one fully populated REST device from a single number, reading no clock, file or random
 * source, so the same number gives the same device in each run. The number varies the identity,
 * names, addresses, universes and position, while the remaining values are constants. Each nested
 * list is filled in a local vector and then handed to the device by one setter call.
 */
#pragma once
// The benchmark device shared by the REST-record and WebSocket benchmarks: its required keys, 4 ports,
// 2 network interfaces, 3 protocol states and 4 sensors.
#include <string>

#include "rest/model/Device.h"

namespace benchdata {

namespace model = org::openapitools::server::model;

// Expects n from 0 up; a negative n would break the number formats below.
inline model::Device makeDevice(int n)
{
    // The 12-digit base keeps the last UUID group at full width without zero padding: n = 7 gives
    // 100000000007. The literal is too large for a 32-bit int, so the sum is computed in a wider
    // type.
    const std::string id = "3f0c2a9e-5b7d-4e21-9c1a-" + std::to_string(100000000000 + n);
    model::Device device;
    device.setId(id);
    // The remainder keeps the number at four digits, 1000 to 9999, so UIDs repeat after 9000
    // devices (n = 0 and n = 9000 share one) while ids stay distinct.
    device.setRdmUid("7ff7:0000" + std::to_string(1000 + n % 9000));
    device.setDeviceName("Stage left wash " + std::to_string(n));
    device.setRdmDeviceLabel("Wash " + std::to_string(n));
    device.setArtnetLongName("KorvSet node " + std::to_string(n) + " - 4 port DMX gateway");
    device.setIpConfig("static");
    device.setDhcpCapable(true);
    device.setIpAddress("10.0." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1));
    device.setSubnetMask("255.255.0.0");
    device.setDmxUniverse(n % 32768);
    device.setMacAddress("02:00:00:00:12:34");
    device.setIdentifying(false);
    device.setReadOnly(false);
    device.setPosition(n);
    device.setModelDescription("Four-port Art-Net node");
    device.setModelId("4660");
    device.setManufacturerLabel("KorvSet prototype");
    device.setDmxPersonalityLabel("8-bit RGBW");
    device.setDmxPersonalityIndex(1.0);
    device.setSoftwareLabel("v2.4.1");
    device.setProductDetails({"Ethernet node", "Data distribution"});
    device.setAvailableLanguages({"en"});
    device.setFactoryDefaults(false);
    model::NodeType node;
    node.setValue(model::NodeType::eNodeType::NODE);
    device.setNodeType(node);
    device.setConnectionStatus("connected");
    device.setLastSeen("2024-05-04T21:13:07Z");
    device.setLastPolled("2024-05-04T21:13:05Z");
    device.setIsKaldor(false);
    device.setWrongSubnet(false);

    std::vector<model::Port> ports;
    for (int i = 0; i < 4; ++i) {
        model::Port port;
        port.setIndex(i);
        port.setTotal(4);
        port.setIsOutput(i < 3);
        port.setProtocol(i % 2 == 0 ? "ArtNet" : "sACN");
        // Four consecutive universes per device, so neighbours never overlap: n = 10 gives 40 to
        // 43. Unlike the device's own universe, this one is not wrapped at 32768.
        port.setUniverse(n * 4 + i);
        port.setTarget(i == 0 ? "9d2e1f7c-0a4b-4c6d-8e9f-0123456789ab" : "");
        port.setPortName("Port " + std::to_string(i + 1));
        ports.push_back(port);
    }
    device.setPorts(ports);

    std::vector<model::DeviceNetworkInterface> interfaces;
    for (int i = 0; i < 2; ++i) {
        model::DeviceNetworkInterface interface;
        interface.setInterfaceId(i + 1);
        interface.setInterfaceType("Ethernet");
        interface.setLabel(i == 0 ? "eth0" : "eth1");
        interface.setMacAddress("02:00:00:00:12:3" + std::to_string(i));
        interface.setIpAddress("10.0.0." + std::to_string(10 + i));
        interface.setSubnetMask("255.255.0.0");
        interface.setGateway("10.0.0.1");
        interface.setIpConfig(i == 0 ? "static" : "dhcp");
        interfaces.push_back(interface);
    }
    device.setNetworkInterfaces(interfaces);
    // Matches the id i + 1 of the first interface, eth0.
    device.setPrimaryInterfaceId(1);

    std::vector<model::ProtocolStatus> protocols;
    for (const char* name : {"ARTNET", "RDM", "LLRP"}) {
        model::ProtocolStatus status;
        status.setProtocol(name);
        status.setConnectionState("connected");
        status.setLastSeenTimestamp("2024-05-04T23:13:07.125");
        protocols.push_back(status);
    }
    device.setProtocols(protocols);

    std::vector<model::Sensor> sensors;
    for (int i = 0; i < 4; ++i) {
        model::Sensor sensor;
        sensor.setId(i);
        sensor.setDescription("Sensor " + std::to_string(i));
        sensor.setType(0);
        sensor.setTypeLabel("Temperature");
        sensor.setUnit(1);
        sensor.setUnitLabel("Celsius");
        sensor.setPrefix(1);
        sensor.setPrefixLabel("Deci");
        // The literal is split because C is a hex digit and would otherwise be read as part of the
        // \xB0 escape; the two bytes are the UTF-8 degree sign.
        sensor.setDisplayUnit("\xC2\xB0" "C");
        sensor.setCurrentValue(21.5 + i);
        // The same reading in tenths, in step with the deci prefix: i = 2 gives 235 for 23.5.
        sensor.setRawCurrentValue(215 + 10 * i);
        sensor.setRangeMin(-40.0);
        sensor.setRangeMax(120.0);
        sensor.setNormalMin(0.0);
        sensor.setNormalMax(70.0);
        sensor.setSupportsRecordedValue(false);
        sensor.setSupportsDetectedRange(false);
        sensor.setStatus("normal");
        sensors.push_back(sensor);
    }
    device.setSensors(sensors);
    return device;
}

}  // namespace benchdata
