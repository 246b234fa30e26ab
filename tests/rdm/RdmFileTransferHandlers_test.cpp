// The device side of the E1.37-4 file transfer: the six FTC handlers and the transfer state they move.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "foundation/NXConfig.h"
#include "rdm/RdmFileTransferExchange.h"
#include "rdm/RdmFileTransferHandlers.h"
#include "RdmTestSupport.h"

using namespace rdm_test;
using E137_4::ResponseStatus;
using rdm::RDMCommandClass;
using rdm::RDMParameterID;
using rdm::ResponseNACKReasonCode;

namespace {

using Bytes = std::vector<uint8_t>;

// An answer: its RDM response type and its FTC status, value and remaining bytes.
struct FtcAnswer {
    uint8_t responseType = 0xFF;
    ResponseStatus status{};
    uint32_t value = 0;
    Bytes rest;
    Bytes data;

    bool nack(ResponseNACKReasonCode reason) const {
        return responseType == 2 && data.size() == 2 && rdm::readU16(data.data()) == static_cast<uint16_t>(reason);
    }
};

struct FtcDevice : Stack {
    E137_4::Client::Exchange exchange = E137_4::responderExchange(manager.responder(), kControllerUid, kDeviceUid);

    RdmDevice& local() { return store.getLocalDevice(); }
    E137_4::FtcState& ftc() { return local().ftc; }

    FtcAnswer ask(RDMCommandClass commandClass, RDMParameterID pid, const Bytes& data = {}) {
        FtcAnswer answer;
        const auto response = exchange(commandClass, pid, data);
        EXPECT_TRUE(response.has_value());
        if (!response)
            return answer;
        answer.responseType = response->responseType;
        answer.data = response->data;
        if (answer.responseType != 2 && answer.data.size() >= 5) {
            answer.status = static_cast<ResponseStatus>(answer.data[0]);
            answer.value = rdm::readU32(answer.data.data() + 1);
            answer.rest.assign(answer.data.begin() + 5, answer.data.end());
        }
        return answer;
    }

    // SET FTC_INITIATE with a correct packet CRC unless told otherwise.
    FtcAnswer initiate(uint8_t session, uint8_t fileId, uint16_t mode, uint32_t size, const Bytes& key = {},
                    uint16_t fileCrc = 0, uint16_t version = 0x0100, bool goodPacketCrc = true) {
        Bytes data = {session, fileId};
        E137_4::append16(data, version);
        E137_4::append16(data, mode);
        E137_4::append32(data, size);
        for (size_t i = 0; i < 16; ++i)
            data.push_back(i < key.size() ? key[i] : 0);
        E137_4::append16(data, fileCrc);
        E137_4::append16(data, goodPacketCrc ? E137_4::crc16(data) : 0x1234);
        return ask(SET, RDMParameterID::FTC_INITIATE, data);
    }
    FtcAnswer query(uint8_t fileId, uint16_t mode, uint16_t version = 0x0100) {
        Bytes data = {0, fileId};
        E137_4::append16(data, version);
        E137_4::append16(data, mode);
        return ask(GET, RDMParameterID::FTC_INITIATE, data);
    }
    FtcAnswer block(uint8_t session, uint32_t offset, const Bytes& payload, bool goodPacketCrc = true) {
        Bytes data = {session};
        E137_4::append32(data, offset);
        data.insert(data.end(), payload.begin(), payload.end());
        E137_4::append16(data, goodPacketCrc ? E137_4::crc16(data) : 0);
        return ask(SET, RDMParameterID::FTC_TRANSFER_UPLOAD, data);
    }
    FtcAnswer commit(RDMCommandClass commandClass, uint8_t session, uint8_t flagsLow = 0) {
        return ask(commandClass, RDMParameterID::FTC_COMMIT, {session, 0, flagsLow});
    }
    FtcAnswer next(uint8_t session, uint8_t command = 1) {
        return ask(GET, RDMParameterID::FTC_TRANSFER_DOWNLOAD, {session, command, 0, 0, 0, 0});
    }
    FtcAnswer cancel(uint8_t session) { return ask(SET, RDMParameterID::FTC_CANCEL, {session}); }
};

E137_4::FileDescriptor file(uint8_t id, uint32_t capabilities, const std::string& description = "File") {
    E137_4::FileDescriptor f = E137_4::FileDescriptor::softwareUpdate();
    f.fileId = id;
    f.capabilities = capabilities;
    f.description = {};
    std::copy_n(description.begin(), std::min<size_t>(description.size(), 32), f.description.begin());
    return f;
}

Bytes ftcPattern(size_t size, uint8_t seed = 1) {
    Bytes data(size);
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<uint8_t>(seed + i * 7);
    return data;
}

// The upload of `data` as one transfer of session 9 into file 1: initiate and every block.
void uploadAll(FtcDevice& device, const Bytes& data, uint16_t mode = 0) {
    ASSERT_EQ(device.initiate(9, 1, mode, uint32_t(data.size()), data, E137_4::crc16(data)).status,
              ResponseStatus::UPLOAD_INITIALIZED);
    for (size_t offset = 0; offset < data.size(); offset += 224) {
        const size_t n = std::min<size_t>(224, data.size() - offset);
        device.block(9, uint32_t(offset), Bytes(data.begin() + offset, data.begin() + offset + n));
    }
}

}  // namespace

TEST(RdmFtcResponder, FileListOfTheDefaultFile) {
    FtcDevice device;
    const FtcAnswer list = device.ask(GET, RDMParameterID::FTC_FILELIST);
    ASSERT_EQ(list.responseType, 0);
    ASSERT_EQ(list.data.size(), 43u);
    EXPECT_EQ(list.data[0], 1);
    EXPECT_EQ(rdm::readU32(list.data.data() + 1), 0x0080003Fu);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(list.data.data() + 5)), "Software update");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(list.data.data() + 37), 3), "bin");
    EXPECT_EQ(list.data[40], 0);
    EXPECT_TRUE(device.ask(GET, RDMParameterID::FTC_FILELIST, {0}).nack(ResponseNACKReasonCode::FORMAT_ERROR));
    EXPECT_TRUE(device.ask(SET, RDMParameterID::FTC_FILELIST).nack(ResponseNACKReasonCode::UNSUPPORTED_COMMAND_CLASS));
}

TEST(RdmFtcResponder, FileListPagesAndRestarts) {
    FtcDevice device;
    for (uint8_t id = 1; id <= 12; ++id)
        device.local().files.push_back(file(id, 3));
    auto page = [&] {
        const FtcAnswer a = device.ask(GET, RDMParameterID::FTC_FILELIST);
        return std::make_pair(a.responseType, a.data.empty() ? -1 : int(a.data[0]) * 100 + int(a.data.size() / 43));
    };
    EXPECT_EQ(page(), std::make_pair(uint8_t(3), 105));  // ACK_OVERFLOW, files 1.., 5 records
    EXPECT_EQ(page(), std::make_pair(uint8_t(3), 605));
    EXPECT_EQ(page(), std::make_pair(uint8_t(0), 1102));
    EXPECT_EQ(page(), std::make_pair(uint8_t(3), 105));  // the fourth starts again
    device.query(1, 2);                                  // any other request resets the list
    EXPECT_EQ(page(), std::make_pair(uint8_t(3), 105));
    device.ask(GET, RDMParameterID::FTC_FILELIST, {1});  // so does a malformed one
    EXPECT_EQ(page(), std::make_pair(uint8_t(3), 105));
}

TEST(RdmFtcResponder, InitiateQueries) {
    FtcDevice device;
    device.local().defaultFile.size = 5000;
    FtcAnswer a = device.query(1, 2);
    ASSERT_EQ(a.data.size(), 38u);
    EXPECT_EQ(a.status, ResponseStatus::REQUEST_COMPLETED);
    EXPECT_EQ(rdm::readU32(a.data.data() + 9), 5000u);
    EXPECT_EQ(a.data[21], 223);  // download block size
    EXPECT_EQ(device.query(0, 0).data[21], 224);  // the only file, upload direction
    EXPECT_EQ(device.query(1, 2, 0x0001).status, ResponseStatus::VERSION_NOT_SUPPORTED);
    a = device.query(4, 2);
    EXPECT_EQ(a.status, ResponseStatus::FILE_ID_NOT_SUPPORTED);
    EXPECT_EQ(a.value, 0x00010004u);

    device.local().files = {file(3, E137_4::kCapUpload), file(4, E137_4::kCapDownload)};
    a = device.query(0, 2);
    EXPECT_EQ(a.status, ResponseStatus::REQUEST_COMPLETED);
    EXPECT_EQ(a.data[6], 0xFF);
    EXPECT_EQ(device.query(3, 2).status, ResponseStatus::DIRECTION_INVALID);
    EXPECT_EQ(device.query(4, 0).status, ResponseStatus::DIRECTION_INVALID);
    EXPECT_EQ(device.query(4, 2).status, ResponseStatus::REQUEST_COMPLETED);
    EXPECT_EQ(device.ftc().state, 0);  // a query starts nothing
    EXPECT_TRUE(device.ask(GET, RDMParameterID::FTC_INITIATE, {0, 1, 1, 0, 0}).nack(ResponseNACKReasonCode::FORMAT_ERROR));
}

TEST(RdmFtcResponder, InitiateRefusals) {
    FtcDevice device;
    device.local().files = {file(1, 0x3F), file(2, E137_4::kCapDownload), file(3, 0x3F | E137_4::kCapDownloadKey)};
    device.local().files[2].downloadKey = {'a', 'b', 'c'};
    device.local().files[2].downloadKeyLength = 3;
    device.local().files.push_back(file(4, 0x3F));
    device.local().files[3].writeProtected = true;
    device.local().files.push_back(file(5, 0x3F));
    device.local().files[4].uploadCompatible = false;
    device.local().files.push_back(file(6, 0x3F));
    device.local().files[5].downloadAvailable = false;

    struct Case {
        const char* what;
        FtcAnswer answer;
        ResponseStatus status;
        uint32_t value;
    };
    const Case cases[] = {
        {"session 0", device.initiate(0, 1, 0, 10), ResponseStatus::SESSION_ID_MISMATCH, 0x00000000},
        {"session 255", device.initiate(255, 1, 0, 10), ResponseStatus::SESSION_ID_MISMATCH, 0x00FF0000},
        {"version 0x0001", device.initiate(5, 1, 0, 10, {}, 0, 0x0001), ResponseStatus::VERSION_NOT_SUPPORTED, 0x100},
        {"id 0 of many files", device.initiate(5, 0, 0, 10), ResponseStatus::REQUEST_COMPLETED, 0},
        {"unknown file", device.initiate(5, 9, 0, 10), ResponseStatus::FILE_ID_NOT_SUPPORTED, 0x00010009},
        {"bad packet CRC", device.initiate(5, 1, 0, 10, {}, 0, 0x0100, false), ResponseStatus::PACKET_CRC_FAILED, 0},
        {"upload to download-only", device.initiate(5, 2, 0, 10), ResponseStatus::DIRECTION_INVALID, 0},
        {"write protected", device.initiate(5, 4, 0, 10), ResponseStatus::WRITE_PROTECTED, 0},
        {"not compatible", device.initiate(5, 5, 0, 10), ResponseStatus::FILE_NOT_COMPATIBLE, 0},
        {"size 0", device.initiate(5, 1, 0, 0), ResponseStatus::SIZE_REJECTED, 1},
        {"more than 64 MiB", device.initiate(5, 1, 0, 64 * 1024 * 1024 + 1), ResponseStatus::SIZE_REJECTED, 1},
        {"4 GiB", device.initiate(5, 1, 0, 0xFFFFFFFF), ResponseStatus::SIZE_REJECTED, 1},
        {"no key", device.initiate(5, 3, 2, 0), ResponseStatus::DOWNLOAD_KEY_REQUIRED, 0},
        {"key too long", device.initiate(5, 3, 2, 0, {'a', 'b', 'c', 'd'}), ResponseStatus::DOWNLOAD_KEY_REQUIRED, 0},
        {"wrong key", device.initiate(5, 3, 2, 0, {'a', 'b', 'x'}), ResponseStatus::DOWNLOAD_KEY_REQUIRED, 0},
        {"download not available", device.initiate(5, 6, 2, 0), ResponseStatus::FILE_NOT_AVAILABLE, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.answer.status, c.status) << c.what;
        if (c.status != ResponseStatus::PACKET_CRC_FAILED) {
            EXPECT_EQ(c.answer.value, c.value) << c.what;
        }
        EXPECT_EQ(c.answer.data.size(), 38u) << c.what;
    }
    EXPECT_EQ(cases[3].answer.data[6], 0xFF);
    EXPECT_EQ(cases[5].answer.value >> 16, 0x1234u);  // received << 16 | computed
    EXPECT_EQ(device.ftc().state, 0);
    EXPECT_TRUE(device.ftc().uploadData.capacity() == 0);  // nothing was reserved for the refused sizes

    // A key of 3 bytes is accepted only as those 3 bytes followed by 13 zeros.
    EXPECT_EQ(device.initiate(5, 3, 2, 0, {'a', 'b', 'c'}).status, ResponseStatus::DOWNLOAD_INITIALIZED);
    EXPECT_TRUE(device.ask(SET, RDMParameterID::FTC_INITIATE, Bytes(29)).nack(ResponseNACKReasonCode::FORMAT_ERROR));
}

TEST(RdmFtcResponder, FileIdZeroIsTheOnlyFileAndIsChecked) {
    FtcDevice device;
    std::vector<uint8_t> asked;
    device.local().callbacks.acceptUpload = [&](uint8_t id, uint32_t, uint16_t, std::span<const uint8_t>) {
        asked.push_back(id);
        return id != 1;
    };
    // The default file, through id 0: the hook is asked for file 1 and refuses.
    FtcAnswer a = device.initiate(5, 0, 0, 100);
    EXPECT_EQ(a.status, ResponseStatus::FILE_NOT_COMPATIBLE);
    EXPECT_EQ(asked, (std::vector<uint8_t>{1}));
    EXPECT_EQ(device.initiate(5, 0, 0, 0).status, ResponseStatus::SIZE_REJECTED);
    EXPECT_EQ(device.initiate(5, 0, 0, 0x7FFFFFFF).status, ResponseStatus::SIZE_REJECTED);

    device.local().callbacks.acceptUpload = nullptr;
    device.local().files = {file(7, 0x3F)};
    device.local().files[0].writeProtected = true;
    EXPECT_EQ(device.initiate(5, 0, 0, 100).status, ResponseStatus::WRITE_PROTECTED);
    device.local().files[0].writeProtected = false;
    a = device.initiate(5, 0, 0, 100);
    EXPECT_EQ(a.status, ResponseStatus::UPLOAD_INITIALIZED);
    EXPECT_EQ(a.data[6], 7);  // reported and kept as the real file id
    EXPECT_EQ(device.ftc().fileId, 7);
}

TEST(RdmFtcResponder, MaximumUploadSizeIsASetting) {
    std::ostringstream report;
    ASSERT_TRUE(NXConfig::instance()->loadFromString(R"({"protocols":{"rdm":{"ftc":{"max_upload_bytes":1000}}}})",
                                                     "test", report));
    FtcDevice device;
    const FtcAnswer refused = device.initiate(5, 1, 0, 1001);
    const FtcAnswer accepted = device.initiate(5, 1, 0, 1000);
    NXConfig::instance()->loadFromString("{}", "test", report);
    EXPECT_EQ(refused.status, ResponseStatus::SIZE_REJECTED);
    EXPECT_EQ(refused.value, 1u);
    EXPECT_EQ(accepted.status, ResponseStatus::UPLOAD_INITIALIZED);
}

TEST(RdmFtcResponder, UploadBlocks) {
    FtcDevice device;
    const Bytes data = ftcPattern(500);
    ASSERT_EQ(device.initiate(9, 1, 0, 500, data, E137_4::crc16(data)).status, ResponseStatus::UPLOAD_INITIALIZED);
    EXPECT_EQ(device.ftc().state, 1);

    FtcAnswer a = device.block(9, 0, Bytes(data.begin(), data.begin() + 224));
    EXPECT_EQ(a.status, ResponseStatus::REQUEST_COMPLETED);
    EXPECT_EQ(rdm::readU32(a.rest.data()), 224u);
    EXPECT_EQ(device.ftc().state, 2);

    const auto before = device.ftc().uploadData;
    struct Case {
        const char* what;
        FtcAnswer answer;
        ResponseStatus status;
        uint32_t value;
    };
    const Case cases[] = {
        {"wrong session", device.block(8, 224, {1}), ResponseStatus::SESSION_ID_MISMATCH, 0x00080009},
        {"old offset", device.block(9, 0, {1}), ResponseStatus::OFFSET_REJECTED, 224},
        {"gap", device.block(9, 300, {1}), ResponseStatus::OFFSET_REJECTED, 224},
        {"bad CRC", device.block(9, 224, {1, 2}, false), ResponseStatus::PACKET_CRC_FAILED, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.answer.status, c.status) << c.what;
        if (c.value) {
            EXPECT_EQ(c.answer.value, c.value) << c.what;
        }
        EXPECT_EQ(rdm::readU32(c.answer.rest.data()), 224u) << c.what;  // always the expected offset
    }
    EXPECT_EQ(device.ftc().uploadData, before);
    EXPECT_EQ(device.ftc().offset, 224u);

    EXPECT_EQ(device.block(9, 224, Bytes(data.begin() + 224, data.begin() + 448)).status,
              ResponseStatus::REQUEST_COMPLETED);
    a = device.block(9, 448, Bytes(60, 0));  // 8 bytes past the announced size
    EXPECT_EQ(a.status, ResponseStatus::SIZE_REJECTED);
    EXPECT_EQ(a.value, 500u);
    EXPECT_EQ(device.ftc().offset, 448u);
    a = device.block(9, 448, Bytes(data.begin() + 448, data.end()));
    EXPECT_EQ(a.status, ResponseStatus::TRANSFER_COMPLETE);
    EXPECT_EQ(device.ftc().state, 4);
    EXPECT_EQ(device.ftc().computedFileCrc, E137_4::crc16(data));
    EXPECT_EQ(device.ask(GET, RDMParameterID::FTC_TRANSFER_UPLOAD, {9}).status, ResponseStatus::TRANSFER_COMPLETE);
    EXPECT_EQ(device.ask(GET, RDMParameterID::FTC_TRANSFER_UPLOAD, {7}).status, ResponseStatus::SESSION_ID_MISMATCH);

    EXPECT_TRUE(device.ask(SET, RDMParameterID::FTC_TRANSFER_UPLOAD, Bytes(6)).nack(ResponseNACKReasonCode::FORMAT_ERROR));
    EXPECT_TRUE(device.ask(GET, RDMParameterID::FTC_TRANSFER_UPLOAD, {9, 9}).nack(ResponseNACKReasonCode::FORMAT_ERROR));
}

TEST(RdmFtcResponder, ValidationAndCommit) {
    FtcDevice device;
    const Bytes data = ftcPattern(300);
    std::vector<std::pair<uint8_t, uint16_t>> committed;
    E137_4::CommitResult result;
    result.success = true;
    result.detail = 77;
    device.local().callbacks.commitUpload = [&](uint8_t id, std::span<const uint8_t> bytes, uint16_t flags) {
        EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), data);
        committed.emplace_back(id, flags);
        return result;
    };

    // A wrong file CRC leaves the upload received but not validated: commits are told to wait.
    ASSERT_EQ(device.initiate(9, 1, 0, 300, data, 0xBEEF).status, ResponseStatus::UPLOAD_INITIALIZED);
    device.block(9, 0, Bytes(data.begin(), data.begin() + 224));
    FtcAnswer a = device.block(9, 224, Bytes(data.begin() + 224, data.end()));
    EXPECT_EQ(a.status, ResponseStatus::FILE_CRC_FAILED);
    EXPECT_EQ(a.value, (0xBEEFu << 16) | E137_4::crc16(data));
    EXPECT_EQ(device.ftc().state, 3);
    device.local().timing.validationDelayMs = 250;
    a = device.commit(SET, 9);
    EXPECT_EQ(a.status, ResponseStatus::IN_PROGRESS);
    EXPECT_EQ(a.value, 250u);
    EXPECT_TRUE(committed.empty());

    // The hook refuses a valid upload: VALIDATION_FAILED, still state 3.
    bool valid = false;
    device.local().callbacks.validateUpload = [&](uint8_t, std::span<const uint8_t>) { return valid; };
    uploadAll(device, data);
    EXPECT_EQ(device.ftc().lastStatus, static_cast<uint8_t>(ResponseStatus::VALIDATION_FAILED));
    EXPECT_EQ(device.ftc().state, 3);
    valid = true;
    EXPECT_EQ(device.ask(GET, RDMParameterID::FTC_TRANSFER_UPLOAD, {9}).status, ResponseStatus::TRANSFER_COMPLETE);
    EXPECT_EQ(device.ftc().state, 4);

    // Commit: flags must repeat the mode's low bits; GET changes nothing; SET runs the hook and resets.
    EXPECT_EQ(device.commit(SET, 9, 1).status, ResponseStatus::BUSY);
    EXPECT_EQ(device.commit(SET, 8).status, ResponseStatus::SESSION_ID_MISMATCH);
    EXPECT_EQ(device.commit(GET, 9).status, ResponseStatus::REQUEST_COMPLETED);
    EXPECT_TRUE(committed.empty());
    a = device.commit(SET, 9);
    EXPECT_EQ(a.status, ResponseStatus::REQUEST_COMPLETED);
    EXPECT_EQ(a.value, 77u);
    ASSERT_EQ(a.rest.size(), 10u);
    EXPECT_EQ(rdm::readU16(a.rest.data() + 2), E137_4::crc16(data));
    EXPECT_EQ(RdmUid::fromWire(std::span<const uint8_t, 6>(a.rest.data() + 4, 6)), kDeviceUid);
    EXPECT_EQ(committed, (std::vector<std::pair<uint8_t, uint16_t>>{{1, 0}}));
    EXPECT_EQ(device.ftc().state, 0);
    EXPECT_EQ(device.commit(SET, 9).status, ResponseStatus::BUSY);

    // A new UID, a refusal, an unresolved failure, a hook that throws.
    result.newUid = RdmUid(0x1234, 0xCD);
    uploadAll(device, data);
    a = device.commit(SET, 9);
    EXPECT_EQ(RdmUid::fromWire(std::span<const uint8_t, 6>(a.rest.data() + 4, 6)), RdmUid(0x1234, 0xCD));
    result = {};
    result.validationFailed = true;
    uploadAll(device, data);
    EXPECT_EQ(device.commit(SET, 9).status, ResponseStatus::VALIDATION_FAILED);
    EXPECT_EQ(device.ftc().state, 4);  // still there to be committed again
    result.validationFailed = false;
    EXPECT_EQ(device.commit(SET, 9).status, ResponseStatus::UNRESOLVED_ERROR);
    device.local().callbacks.commitUpload = [](uint8_t, std::span<const uint8_t>, uint16_t) -> E137_4::CommitResult {
        throw std::runtime_error("disk full");
    };
    EXPECT_EQ(device.commit(SET, 9).status, ResponseStatus::UNRESOLVED_ERROR);

    // Flag bit 0 (set in the mode at initiate) commits without the hook.
    uploadAll(device, data, 0x0001);
    EXPECT_EQ(device.commit(SET, 9, 1).status, ResponseStatus::REQUEST_COMPLETED);
    EXPECT_EQ(device.ftc().state, 0);
}

TEST(RdmFtcResponder, DownloadBlocks) {
    FtcDevice device;
    const Bytes file = ftcPattern(500, 3);
    device.local().callbacks.readDownload = [&](uint8_t, std::vector<uint8_t>& out) {
        out = file;
        return true;
    };
    device.local().defaultFile.corruptFirstDownloadPacket = true;
    FtcAnswer a = device.initiate(4, 1, 2, 0);
    ASSERT_EQ(a.status, ResponseStatus::DOWNLOAD_INITIALIZED);
    EXPECT_EQ(rdm::readU32(a.data.data() + 9), 500u);

    auto crcOk = [](const FtcAnswer& answer) {
        const size_t at = answer.data.size() - 2;
        return rdm::readU16(answer.data.data() + at) == E137_4::crc16({answer.data.data(), at});
    };
    a = device.next(4);
    EXPECT_EQ(a.status, ResponseStatus::REQUEST_COMPLETED);
    EXPECT_EQ(a.data.size(), 8u + 223);
    EXPECT_FALSE(crcOk(a));  // the one injected corruption
    const FtcAnswer again = device.next(4, 2);
    EXPECT_TRUE(crcOk(again));
    EXPECT_EQ(Bytes(again.data.begin() + 6, again.data.end() - 2), Bytes(file.begin(), file.begin() + 223));
    a = device.next(4);
    EXPECT_TRUE(crcOk(a));
    a = device.next(4);
    EXPECT_EQ(a.status, ResponseStatus::TRANSFER_COMPLETE);
    EXPECT_EQ(a.data.size(), 8u + 54);
    EXPECT_EQ(device.ftc().state, 6);
    a = device.next(4, 3);
    EXPECT_EQ(a.status, ResponseStatus::FILE_CRC_AVAILABLE);
    EXPECT_EQ(a.value, E137_4::crc16(file));
    a = device.next(4, 9);
    EXPECT_EQ(a.status, ResponseStatus::DOWNLOAD_REJECTED);
    EXPECT_EQ(a.value, 9u);
    EXPECT_EQ(device.next(5).status, ResponseStatus::SESSION_ID_MISMATCH);
    EXPECT_EQ(device.block(4, 0, {1}).status, ResponseStatus::BUSY);  // no upload running
    EXPECT_TRUE(device.ask(GET, RDMParameterID::FTC_TRANSFER_DOWNLOAD, {4, 1}).nack(ResponseNACKReasonCode::FORMAT_ERROR));

    // Without capability bits 4 and 5: no file CRC, packet CRC field 0. A new initiate replaces the old.
    device.local().defaultFile.capabilities = E137_4::kCapDownload;
    ASSERT_EQ(device.initiate(6, 1, 2, 0).status, ResponseStatus::DOWNLOAD_INITIALIZED);
    a = device.next(6);
    EXPECT_EQ(rdm::readU16(a.data.data() + a.data.size() - 2), 0);
    EXPECT_EQ(device.next(6, 3).status, ResponseStatus::FILE_CRC_NOT_SUPPORTED);
    EXPECT_EQ(device.next(4).status, ResponseStatus::SESSION_ID_MISMATCH);
}

TEST(RdmFtcResponder, CancelAndIdleExpiry) {
    FtcDevice device;
    EXPECT_EQ(device.cancel(255).status, ResponseStatus::REQUEST_COMPLETED);  // idle: still fine
    std::vector<uint8_t> told;
    device.local().callbacks.cancelled = [&](uint8_t session) {
        told.push_back(session);
        return true;
    };
    ASSERT_EQ(device.initiate(9, 1, 0, 100).status, ResponseStatus::UPLOAD_INITIALIZED);
    FtcAnswer a = device.cancel(3);
    EXPECT_EQ(a.status, ResponseStatus::SESSION_ID_MISMATCH);
    EXPECT_EQ(a.value, 0x00030009u);
    EXPECT_EQ(device.ftc().state, 1);
    EXPECT_EQ(device.cancel(9).status, ResponseStatus::REQUEST_COMPLETED);
    EXPECT_EQ(device.ftc().state, 0);
    EXPECT_EQ(told, (std::vector<uint8_t>{9}));
    EXPECT_TRUE(device.ask(GET, RDMParameterID::FTC_CANCEL, {9}).nack(ResponseNACKReasonCode::UNSUPPORTED_COMMAND_CLASS));

    // A transfer left alone for more than 10 minutes is gone at the next FTC request.
    ASSERT_EQ(device.initiate(9, 1, 0, 100).status, ResponseStatus::UPLOAD_INITIALIZED);
    ASSERT_EQ(&NXSystemTimeInterface::current(), &device.time);
    device.time.advance(std::chrono::seconds(600));
    EXPECT_EQ(device.block(9, 0, {1}).status, ResponseStatus::REQUEST_COMPLETED);  // exactly 10 min: still alive
    device.time.advance(std::chrono::seconds(600) + std::chrono::microseconds(1));
    EXPECT_EQ(device.block(9, 1, {2}).status, ResponseStatus::BUSY);
    EXPECT_EQ(device.ftc().state, 0);
}
