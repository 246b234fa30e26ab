// RDM throughput and footprint: the controller-side dispatch of received responses into the device
// store, the device-side responder answering requests, and the memory one remote RdmDevice takes.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <array>
#include <vector>

#include "foundation/NXSystemTimeInterface.h"
#include "rdm/RdmControllerManager.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "rdm/RdmPacket.h"

namespace {

const RdmUid kServer{0x7FF7, 0x10};

// Builds one complete RDM frame by way of writeRequest, whichever command class is asked for. A
// response needs two bytes of repair afterwards, because the writer lays the frame out as a
// request. The data is taken by value and only has to live until the frame is written.
std::vector<uint8_t> message(const RdmUid& source, const RdmUid& destination, rdm::RDMCommandClass commandClass,
                             rdm::RDMParameterID pid, std::vector<uint8_t> data) {
    std::vector<uint8_t> frame(rdm::kMaxMessageSize);
    rdm::RequestFields fields;
    fields.source = source;
    fields.destination = destination;
    fields.commandClass = commandClass;
    fields.pid = pid;
    fields.data = data;
    // The frame starts at the maximum size because writeRequest writes into it. The argument is
    // evaluated before resize runs, so the write has the full room and the frame is then cut to
    // the length really used.
    frame.resize(rdm::writeRequest(frame, fields).size());
    // Response classes are the odd ones in RDM: GET_COMMAND is 0x20 and stays untouched,
    // GET_COMMAND_RESPONSE is 0x21 and enters the branch.
    if (static_cast<uint8_t>(commandClass) & 1) {
        // This byte is the port ID in a request but the response type in a response, so the
        // written value has to be replaced.
        frame[16] = 0;  // ACK
        // The checksum covers the byte just changed, so it has to be computed again, and after the
        // change.
        RdmPacketMembers::over(frame.data())->appendChecksum();
    }
    return frame;
}

// The poll answers of 64 devices: label, start address, lamp hours, sensor value, device info.
std::vector<std::vector<uint8_t>> pollAnswers() {
    using rdm::RDMParameterID;
    const auto GR = rdm::RDMCommandClass::GET_COMMAND_RESPONSE;
    std::vector<std::vector<uint8_t>> answers;
    // Five answers for each of 64 devices give 320 frames. Numbering stops at 64, so the casts of
    // device to one byte below lose nothing.
    for (uint32_t device = 1; device <= 64; ++device) {
        const RdmUid uid{0x1234, device};
        answers.push_back(message(uid, kServer, GR, RDMParameterID::DEVICE_LABEL, {'S', 'p', 'o', 't', ' ', '1'}));
        // The address is sent high byte first: device 1 gets 0x0101 = 257 and device 64 gets
        // 0x0140 = 320, both within the 512 slots of a universe.
        answers.push_back(message(uid, kServer, GR, RDMParameterID::DMX_START_ADDRESS, {0x01, uint8_t(device)}));
        answers.push_back(message(uid, kServer, GR, RDMParameterID::LAMP_HOURS, {0, 0, 1, uint8_t(device)}));
        // Sensor number first, then four 16-bit values, high byte first: present 42, lowest 20,
        // highest 50, recorded 40.
        answers.push_back(message(uid, kServer, GR, RDMParameterID::SENSOR_VALUE, {0, 0, 42, 0, 20, 0, 50, 0, 40}));
        // DEVICE_INFO has a fixed length of 19 bytes; the content is filler that only has to have
        // the right size.
        answers.push_back(message(uid, kServer, GR, RDMParameterID::DEVICE_INFO, std::vector<uint8_t>(19, 1)));
    }
    return answers;
}

// Cycles through the prepared answers, so building frames is not part of the measured time. The
// first lap meets an empty store; later laps bring the same values for the same UIDs, so a long
// run mostly measures updates of known devices.
void BM_DispatchResponse(benchmark::State& state) {
    NXManualSystemTime time(0, 1);
    RdmDeviceInfoManager store(20000);
    RdmControllerManager manager(store, time);
    size_t seen = 0;
    // The added 1 makes the sum grow even when nackReason is 0, so that the callback has an effect
    // that can be observed after the loop.
    manager.addRdmResponseCallback([&](const RdmResponseDetails& details) { seen += details.nackReason + 1; });
    const auto answers = pollAnswers();
    std::array<uint8_t, rdm::kMaxMessageSize> buffer{};
    RdmResponse response;
    // The response only points at the local array. One buffer serves all iterations, each free to
    // overwrite the answer of the one before.
    response.buffer = buffer.data();
    response.bufferSize = buffer.size();
    size_t i = 0;
    for (auto _ : state) {
        manager.receivedMessage(answers[i], response, RdmTransport::ArtNet);
        if (++i == answers.size())
            i = 0;
    }
    benchmark::DoNotOptimize(seen);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchResponse);

// Sends six kinds of request in turn to the responder of the local device and checks at the end
// that they were answered. The device is filled in first, since the requests are addressed to its
// UID.
void BM_ResponderRequest(benchmark::State& state) {
    using rdm::RDMParameterID;
    NXManualSystemTime time(0, 1);
    RdmDeviceInfoManager store(16);
    RdmControllerManager manager(store, time);
    RdmDevice& local = store.getLocalDevice();
    local.uid = RdmUid(0x1234, 1);
    local.deviceLabel = makeRdmLabel("Spot 1");
    SensorDefinition sensor;
    sensor.recordedValueSupport = 3;
    // Index 0 is the sensor that the SENSOR_VALUE request below asks for.
    local.sensors.insert(0, sensor);
    const auto G = rdm::RDMCommandClass::GET_COMMAND;
    // Five reads and one write. The write sets start address 1 (bytes 0, 1) on every lap, so the
    // device's state does not drift as the iterations add up.
    const std::vector<std::vector<uint8_t>> requests = {
        message(kServer, local.uid, G, RDMParameterID::DEVICE_INFO, {}),
        message(kServer, local.uid, G, RDMParameterID::DEVICE_LABEL, {}),
        message(kServer, local.uid, G, RDMParameterID::DMX_START_ADDRESS, {}),
        message(kServer, local.uid, G, RDMParameterID::SENSOR_VALUE, {0}),
        message(kServer, local.uid, G, RDMParameterID::SUPPORTED_PARAMETERS, {}),
        message(kServer, local.uid, rdm::RDMCommandClass::SET_COMMAND, RDMParameterID::DMX_START_ADDRESS, {0, 1}),
    };
    std::array<uint8_t, rdm::kMaxMessageSize> buffer{};
    RdmResponse response;
    response.buffer = buffer.data();
    response.bufferSize = buffer.size();
    RdmResponder responder = manager.responder();
    size_t i = 0;
    size_t answered = 0;
    for (auto _ : state) {
        // The result is summed as a number, one for an answered request, which keeps the check out
        // of the timed loop.
        answered += responder.handleRequest(requests[i], response, RdmTransport::Llrp);
        if (++i == requests.size())
            i = 0;
    }
    // A responder that turned requests down would look fast, so a total that differs from the
    // number of iterations marks the run as failed.
    if (answered != static_cast<size_t>(state.iterations()))
        state.SkipWithError("a request was not answered");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResponderRequest);

// Heap and table cost of one remote record as the dispatch creates it (filled by a label, DEVICE_INFO,
// a sensor and the supported-parameter list of a typical fixture).
void BM_RdmDeviceMemory(benchmark::State& state) {
    using rdm::RDMParameterID;
    const int count = static_cast<int>(state.range(0));
    double perDevice = 0;
    for (auto _ : state) {
        NXManualSystemTime time(0, 1);
        // The baseline is read before the store and manager exist, so heap they take for
        // themselves is spread over the devices along with the records.
        const size_t before = mallinfo2().uordblks;
        {
            // The inner scope destroys the store at the end of each iteration, so the next
            // baseline does not include the old records.
            RdmDeviceInfoManager store(20000);
            RdmControllerManager manager(store, time);
            store.setRdmFieldResponseCallback([](const RdmUid&, RDMParameterID, const void*, size_t) {});
            std::array<uint8_t, rdm::kMaxMessageSize> buffer{};
            RdmResponse response;
            response.buffer = buffer.data();
            response.bufferSize = buffer.size();
            const auto GR = rdm::RDMCommandClass::GET_COMMAND_RESPONSE;
            std::vector<uint8_t> supported;
            // The list goes on the wire as 16-bit values, high byte first: 0x1001 becomes 0x10,
            // 0x01. The 18 parameters make 36 bytes.
            for (uint16_t pid : {0x0080, 0x0081, 0x0082, 0x00C0, 0x00E0, 0x00E1, 0x00F0, 0x0120, 0x0200, 0x0201,
                                 0x0400, 0x0401, 0x0402, 0x0403, 0x0404, 0x0405, 0x1000, 0x1001}) {
                supported.push_back(uint8_t(pid >> 8));
                supported.push_back(uint8_t(pid));
            }
            // A different UID for each d makes each round fill a record of its own; a repeated one
            // would lower the figure per device.
            for (int d = 1; d <= count; ++d) {
                const RdmUid uid{0x1234, uint32_t(d)};
                manager.receivedMessage(message(uid, kServer, GR, RDMParameterID::DEVICE_LABEL, {'S', 'p', 'o', 't'}),
                                        response, RdmTransport::ArtNet);
                manager.receivedMessage(message(uid, kServer, GR, RDMParameterID::DEVICE_INFO,
                                                std::vector<uint8_t>(19, 1)),
                                        response, RdmTransport::ArtNet);
                manager.receivedMessage(message(uid, kServer, GR, RDMParameterID::SENSOR_VALUE,
                                                {0, 0, 42, 0, 20, 0, 50, 0, 40}),
                                        response, RdmTransport::ArtNet);
                manager.receivedMessage(message(uid, kServer, GR, RDMParameterID::SUPPORTED_PARAMETERS, supported),
                                        response, RdmTransport::ArtNet);
            }
            // Read while the store is still alive, as its memory is what is being measured. The
            // message vectors are temporaries and already freed; the supported list still counts,
            // but spread over 1000 devices it is a fraction of a byte each.
            const size_t after = mallinfo2().uordblks;
            // Overwritten by each iteration, so the counter reports the last one.
            perDevice = double(after - before) / count;
        }
    }
    state.counters["bytesPerDevice"] = perDevice;
    // The size of the bare struct, to be set against bytesPerDevice.
    state.counters["sizeofRdmDevice"] = double(sizeof(RdmDevice));
}
// The argument is the number of devices. The iteration count is fixed because the result is a
// memory figure, which more repetitions would not sharpen.
BENCHMARK(BM_RdmDeviceMemory)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
