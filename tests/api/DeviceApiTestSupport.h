/*
 * Plays a device end to end in memory, so that a transfer test exchanges RDM bytes without a
 * socket. A test's network responder hands each request to FtcDevice::answer, which runs the real
 * responder code over a local store and returns the reply bytes, or scripts one reply itself
 * through makeResponse. Uploads and downloads meet in the map FtcDevice::files, which a test may
 * fill or read directly. SteppingTime goes to the service as its clock, so deadlines pass by reads
 * instead of by waiting.
 */
#pragma once
// Fakes for the device service: a scripted device controller, network managers that answer RDM
// requests through an in-process responder (and record every packet), an activity logger.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/DeviceApiNX.h"
#include "catalogue/IDeviceActivityLogger.h"
#include "commands/KaldorUploadFile.h"
#include "commands/PropertyUpdateState.h"
#include "controllers/IDeviceController.h"
#include "devicemodel/DeviceErrors.h"
#include "devicemodel/UnifiedDevice.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/StringFunctions.h"
#include "llrp/ResolvedDevice.h"
#include "rdm/RdmControllerManager.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "rdm/RdmPacket.h"
#include "rdm/RdmResponse.h"
#include "rest/UIDevice.h"
#include "../support/FakeDeviceController.h"
#include "../support/NullNetworkManagers.h"
#include "rdm/RdmFileTransferClient.h"
#include "rdm/RdmResponder.h"

namespace api_test {

using korvtest::Call;
using korvtest::DeviceShape;
using korvtest::FakeActivityLogger;
using korvtest::FakeDeviceController;
using korvtest::FakeNetworkManagers;
using korvtest::fail;
using korvtest::kDeviceId;
using korvtest::kDeviceUid;
using korvtest::kOtherId;
using korvtest::kServerUid;


} // namespace api_test

namespace api_test {

// One RDM response (E1.20 layout with checksum) from `source` to the server.
inline std::vector<uint8_t> makeResponse(const RdmUid& source, uint8_t transaction, uint8_t responseType,
                                         uint8_t commandClass, uint16_t pid, std::span<const uint8_t> data) {
    // 24 header bytes, the data and a 2-byte checksum. The length in byte 2 leaves the checksum
    // out: 2 data bytes give a 28-byte vector and a length of 26. That length is one byte, so data
    // can be at most 231 bytes.
    std::vector<uint8_t> m(24 + data.size() + 2, 0);
    m[0] = 0xCC;
    m[1] = 0x01;
    m[2] = uint8_t(24 + data.size());
    auto put = [&](size_t at, const RdmUid& uid) {
        m[at] = uint8_t(uid.manufacturerId >> 8);
        m[at + 1] = uint8_t(uid.manufacturerId);
        for (int i = 0; i < 4; ++i) m[at + 2 + i] = uint8_t(uid.deviceId >> (24 - 8 * i));
    };
    put(3, kServerUid);
    put(9, source);
    m[15] = transaction;
    m[16] = responseType;
    m[20] = commandClass;
    m[21] = uint8_t(pid >> 8);
    m[22] = uint8_t(pid);
    m[23] = uint8_t(data.size());
    std::copy(data.begin(), data.end(), m.begin() + 24);
    // The sum covers every byte from the start code to the last data byte, modulo 65536, so it is
    // taken after all fields are set.
    uint16_t sum = 0;
    for (size_t i = 0; i < 24 + data.size(); ++i) sum = uint16_t(sum + m[i]);
    m[24 + data.size()] = uint8_t(sum >> 8);
    m[25 + data.size()] = uint8_t(sum);
    return m;
}

// A time source whose monotonic reading moves on by `step` at every read (so that waits for an answer
// that never comes end without real time passing).
class SteppingTime : public NXSystemTimeInterface {
public:
    SteppingTime() : NXSystemTimeInterface(Unregistered{}) {}
    std::atomic<int64_t> wall{1'709'622'489'000'000};  // 2024-03-05 07:08:09 UTC
    std::atomic<int64_t> monotonic{1'000'000};
    std::atomic<int64_t> step{0};
    int64_t getCurrentTimeInMicroseconds() const override { return wall.load(); }
    int64_t getMonotonicTimeInMicroseconds() const override {
        // fetch_add returns the value before the step, so the step is added again: with a step of
        // 100'000 the first two reads give 1'100'000 and 1'200'000. At the default step of 0 the
        // clock stands still.
        return const_cast<std::atomic<int64_t>&>(monotonic).fetch_add(step.load()) + step.load();
    }
};

// The device side: a store whose local record serves E1.37-4, with one committed file per id.
struct FtcDevice {
    NXManualSystemTime time{0, 1'000'000};
    RdmDeviceInfoManager store{10};
    // Members are built in declaration order, so the store and the time must stay above the
    // manager that takes them.
    RdmControllerManager manager{store, time};
    std::map<uint8_t, std::vector<uint8_t>> files;

    // The callbacks capture this, so the object must stay where it was built; a copy's callbacks
    // would still use the first object's files. Both ids get a descriptor here, but no content
    // until a test or an upload adds it.
    FtcDevice() {
        RdmDevice& local = store.getLocalDevice();
        local.uid = kDeviceUid;
        for (uint8_t id : {1, 5}) {
            auto file = E137_4::FileDescriptor::softwareUpdate();
            file.fileId = id;
            file.capabilities = 0x3F;
            if (id == 5) {
                std::copy_n("Config backup 2", 15, file.description.begin());
                // Cleared first, so that nothing of the preset suffix remains behind the four new
                // letters.
                std::fill(file.suffix.begin(), file.suffix.end(), 0);
                std::copy_n("json", 4, file.suffix.begin());
            }
            local.files.push_back(file);
        }
        local.callbacks.commitUpload = [this](uint8_t id, std::span<const uint8_t> data, uint16_t) {
            files[id].assign(data.begin(), data.end());
            E137_4::CommitResult result;
            result.success = true;
            return result;
        };
        local.callbacks.readDownload = [this](uint8_t id, std::vector<uint8_t>& out) {
            // Looks up with find, because operator[] would add an empty file for an unknown id and
            // report it as readable.
            auto it = files.find(id);
            if (it == files.end()) return false;
            out = it->second;
            return true;
        };
    }
    std::vector<uint8_t> answer(std::span<const uint8_t> request) {
        std::array<uint8_t, rdm::kMaxMessageSize> buffer{};
        RdmResponse response;
        response.buffer = buffer.data();
        response.bufferSize = buffer.size();
        // An unhandled request gives an empty vector; otherwise only the reply's length is copied
        // out of the local buffer.
        if (!manager.responder().handleRequest(request, response, RdmTransport::ArtNet)) return {};
        return {buffer.begin(), buffer.begin() + response.reply().size()};
    }
};

} // namespace api_test
