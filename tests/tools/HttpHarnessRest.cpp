/*
 * Builds REST services that reach no real device or network: calls are logged as JSON lines and
 * answered from a script. makeFakeRestServices creates one Book and shares it among three fake API
 * objects and a set of lambdas. A call usually passes what it received to Book::record, then asks
 * Book::answer for the JSON scripted under its operation name and key, and converts that to the
 * record type it returns. Recording comes first, so a call that is held or made to throw still
 * leaves its line. RDM transfers wait in transferDelay instead, because a cancel may end them
 * midway.
 */
#include "HttpHarnessRest.h"

#include "api/StoredSettingsCheck.h"
#include "api/DeviceApiErrors.h"
#include "api/DeviceApiNXBase.h"
#include "api/KaldorUploadApi.h"
#include "api/NetworkApiNXBase.h"
#include "api/ServerApiNXBase.h"
#include "api/auth/OfflineAuth.h"
#include "api/auth/SessionLock.h"
#include "commands/KaldorUploadFile.h"
#include "rdm/RdmFileTransferClient.h"

#include "rest/model/ActivityLogEntry.h"
#include "rest/model/ArtNetPortUpdate.h"
#include "rest/model/CommandResponse.h"
#include "rest/model/CreateDeviceGroup.h"
#include "rest/model/Device.h"
#include "rest/model/DeviceDetails.h"
#include "rest/model/DeviceDeviceIdIpConfigPost_request.h"
#include "rest/model/DeviceGroup.h"
#include "rest/model/EditDeviceOrder.h"
#include "rest/model/FasterDiscoveryRequest.h"
#include "rest/model/FirmwareUpdateBatchStartRequest.h"
#include "rest/model/FirmwareUpdateBatchStartResponse.h"
#include "rest/model/LiveDataResponse.h"
#include "rest/model/MessageStatusResponse.h"
#include "rest/model/NetworkInterfaceSetEnabledRequest.h"
#include "rest/model/OfflineAccountRegistration.h"
#include "rest/model/OfflineAccountRegistrationResponse.h"
#include "rest/model/OfflineLoginRequest.h"
#include "rest/model/OfflineResumeRequest.h"
#include "rest/model/OfflineSessionResponse.h"
#include "rest/model/ServerAuthState.h"
#include "rest/model/SessionUserUpdate.h"
#include "rest/model/UpdateDeviceGroup.h"
#include "rest/model/UpdateDeviceNameRequest.h"
#include "rest/model/UpdateDmxPersonalityRequest.h"
#include "rest/model/UpdateDmxStartAddressRequest.h"
#include "rest/model/UpdateKaldorProperty.h"
#include "rest/model/_device__deviceId__cues_get_200_response.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

using nlohmann::json;
namespace m = org::openapitools::server::model;

namespace {

// The unqualified to_json call lets the compiler pick the writer that belongs to the record's own
// namespace.
template <typename Record>
json toJson(const Record& record) {
    json out;
    to_json(out, record);
    return out;
}

// Needs a default-constructible record. An exception from the record's reader passes to the
// caller, so a badly shaped scripted value makes the call fail.
template <typename Record>
Record fromJson(const json& value) {
    Record record;
    from_json(value, record);
    return record;
}

// The script, the record file and the cancel flag shared by the fakes.
class Book {
public:
    // Append mode keeps lines from earlier runs. With an empty name the stream stays closed and
    // record() does nothing.
    Book(json script, const std::string& recordFile) : script_(std::move(script)) {
        if (!recordFile.empty())
            out_.open(recordFile, std::ios::app);
    }

    // The lock keeps lines from concurrent calls whole, and the flush after each one lets a test
    // read the line while the harness is still running.
    void record(json line) {
        std::lock_guard lock(mutex_);
        if (out_.is_open()) {
            out_ << line.dump() << "\n";
            out_.flush();
        }
    }

    // The entry "<op>@<key>" when there is one, else "<op>".
    const json* entry(const std::string& op, const std::string& key = {}) const {
        // For op "deviceDeviceIdRebootPost" and key "d1" the first lookup is
        // "deviceDeviceIdRebootPost@d1". The returned pointer refers into script_, which does not
        // change after construction, so it stays valid as long as the Book and needs no lock.
        if (!key.empty())
            if (const auto it = script_.find(op + "@" + key); it != script_.end())
                return &*it;
        const auto it = script_.find(op);
        return it == script_.end() ? nullptr : &*it;
    }

    // True once the entry's "holdFile" exists (at once without one): a held call waits for the test to
    // make that file.
    static bool released(const json& e) {
        // The entry must be a JSON object, since value() throws a type error on anything else.
        const std::string file = e.value("holdFile", std::string());
        return file.empty() || std::filesystem::exists(file);
    }

    // Sleeps, holds and throws as scripted; the scripted value, else the fallback.
    json answer(const std::string& op, const json& fallback, const std::string& key = {}) {
        // The steps run in a fixed order on the calling thread: sleep, hold, throw, value. So
        // {"sleepMs": 50, "throw": "x"} waits 50 ms and then throws a runtime_error with the text
        // "x". The cancelled flag is not looked at here.
        const json* e = entry(op, key);
        if (e == nullptr)
            return fallback;
        if (const auto ms = e->value("sleepMs", 0); ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        while (!released(*e))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        throwIfScripted(*e);
        // A scripted value replaces the whole fallback and is not merged with it, so it has to
        // carry each field the record needs. An entry with only a delay keeps the fallback, while
        // an explicit null value is returned as null.
        return e->contains("value") ? (*e)["value"] : fallback;
    }

    // Returns normally when the entry has no "throw". It is static so that transferDelay and the
    // access check can apply an entry they looked up themselves.
    static void throwIfScripted(const json& e) {
        if (!e.contains("throw"))
            return;
        const std::string text = e["throw"].get<std::string>();
        const std::string kind = e.value("error", "runtime");
        // Used by the "auth" and "rateLimited" kinds alone; the other kinds ignore it.
        const std::string code = e.value("code", "invalid_credentials");
        if (kind == "notFound") throw ks::core::DeviceNotFoundError(text);
        if (kind == "forbidden") throw ks::core::DeviceForbiddenError(text);
        if (kind == "invalid") throw std::invalid_argument(text);
        if (kind == "networkNotFound") throw ks::core::NetworkNotFoundError(text);
        if (kind == "networkLimit") throw ks::core::NetworkLimitError(text);
        if (kind == "interfaceNotFound") throw ks::core::NetworkInterfaceNotFoundError(text);
        // The error names two fixed users and drops the scripted text, as the "cancelled" and
        // "reported" kinds below also do.
        if (kind == "locked") throw ks::auth::SessionLockedError({.userId = "u1", .email = "a@example.com"}, {.userId = "u2", .email = "b@example.com"});
        if (kind == "auth") throw ks::auth::OfflineAuthError(code, text);
        if (kind == "rateLimited") throw ks::auth::OfflineRateLimitedError(code, text);
        if (kind == "cancelled") throw E137_4::TransferCancelled();
        if (kind == "reported") throw E137_4::DeviceReportedError(E137_4::ResponseStatus::REQUEST_COMPLETED);
        if (kind == "refused") throw E137_4::DeviceRefusedRequest(text);
        if (kind == "settingsRefused") throw ks::settings::SettingsRefusedError(text);
        // Reached by the default kind and also by a kind that matches none of the names above, so
        // a misspelt "error" shows up as a runtime_error.
        throw std::runtime_error(text);
    }

    // One flag serves every device. The cancel lambda sets it, and a transfer that sees it in its
    // wait loop clears it again. It is atomic because the two may run on different threads.
    std::atomic<bool> cancelled{false};

private:
    json script_;
    std::mutex mutex_;
    std::ofstream out_;
};

// Default answer for the device commands. The status is text, not a number, and upload() copies
// this record before changing it.
const json kCommandOk = {{"type", "success"}, {"status", "200"}, {"message", "Command executed successfully"}, {"requestId", ""}};

// One object implements both the device API and the gateway upload API, and the services point at
// it under both roles. The command methods differ just in operation name and body; command() and
// upload() do the recording and answering, with the device id as script key.
class FakeDevice final : public ks::core::DeviceApiNXBase, public ks::core::KaldorUploadApi {
public:
    explicit FakeDevice(std::shared_ptr<Book> book) : book_(std::move(book)) {}

    std::vector<ActivityLogEntry> deviceDeviceIdActivityLogsGet(std::string id) override {
        book_->record({{"op", "deviceDeviceIdActivityLogsGet"}, {"deviceId", id}});
        std::vector<ActivityLogEntry> out;
        // The value is expected to be an array with one record per item; unscripted, the device
        // has an empty log.
        const json value = book_->answer("deviceDeviceIdActivityLogsGet", json::array(), id);
        for (const auto& item : value)
            out.push_back(fromJson<ActivityLogEntry>(item));
        return out;
    }
    CommandResponse deviceDeviceIdArtnetPortPost(std::string id, const ArtNetPortUpdate& u) override {
        return command("deviceDeviceIdArtnetPortPost", id, toJson(u));
    }
    CuesResponse deviceDeviceIdCuesGet(std::string id) override {
        book_->record({{"op", "deviceDeviceIdCuesGet"}, {"deviceId", id}});
        return fromJson<CuesResponse>(book_->answer("deviceDeviceIdCuesGet", json::object(), id));
    }
    // Neither recorded nor scriptable: a call that gets here fails with a logic_error.
    DeviceDetails deviceDeviceIdDetailsGet(std::string) override { throw std::logic_error("not routed"); }
    CommandResponse deviceDeviceIdDeviceNamePost(std::string id, const UpdateDeviceNameRequest& r) override {
        return command("deviceDeviceIdDeviceNamePost", id, toJson(r));
    }
    CommandResponse deviceDeviceIdDmxPersonalityPost(std::string id, const UpdateDmxPersonalityRequest& r) override {
        return command("deviceDeviceIdDmxPersonalityPost", id, toJson(r));
    }
    CommandResponse deviceDeviceIdDmxStartAddressPost(std::string id, const UpdateDmxStartAddressRequest& r) override {
        return command("deviceDeviceIdDmxStartAddressPost", id, toJson(r));
    }
    // Commands without a request body record it as null, so their lines have the same fields as
    // the others.
    CommandResponse deviceDeviceIdFactoryResetPost(std::string id) override {
        return command("deviceDeviceIdFactoryResetPost", id, nullptr);
    }
    CommandResponse deviceDeviceIdFirmwareUpdatePost(std::string id) override {
        return command("deviceDeviceIdFirmwareUpdatePost", id, nullptr);
    }
    Device deviceDeviceIdGet(std::string) override { throw std::logic_error("not routed"); }
    CommandResponse deviceDeviceIdIdentifyStatusPost(std::string id, std::string status) override {
        return command("deviceDeviceIdIdentifyStatusPost", id, status);
    }
    CommandResponse deviceDeviceIdIpConfigPost(std::string id, const DeviceIpConfigRequest& r) override {
        return command("deviceDeviceIdIpConfigPost", id, toJson(r));
    }
    CommandResponse deviceDeviceIdKaldorPost(std::string id, const UpdateKaldorProperty& u) override {
        return command("deviceDeviceIdKaldorPost", id, toJson(u));
    }
    CommandResponse deviceDeviceIdRebootPost(std::string id) override { return command("deviceDeviceIdRebootPost", id, nullptr); }

    // Scripted as "kaldorUploadRefusal@<id>" (its value the refusal); unscripted ids take the file.
    std::optional<CommandResponse> kaldorUploadRefusal(const std::string& id) override {
        // The presence of an entry decides. Without one the check leaves no line in the record
        // file and the upload goes ahead; a plain "kaldorUploadRefusal" entry applies to every
        // device id.
        if (book_->entry("kaldorUploadRefusal", id) == nullptr)
            return std::nullopt;
        book_->record({{"op", "kaldorUploadRefusal"}, {"deviceId", id}});
        return fromJson<CommandResponse>(book_->answer("kaldorUploadRefusal", kCommandOk, id));
    }
    CommandResponse uploadKaldorFirmwareFile(std::string id, std::shared_ptr<const ks::core::KaldorUploadFile> f) override {
        return upload("uploadKaldorFirmwareFile", id, std::move(f));
    }
    CommandResponse uploadKaldorWebInterfaceFile(std::string id, std::shared_ptr<const ks::core::KaldorUploadFile> f) override {
        return upload("uploadKaldorWebInterfaceFile", id, std::move(f));
    }

private:
    // The operation name serves as both the recorded "op" and the script key, so the text a test
    // reads in the record file is the text it scripts.
    CommandResponse command(const std::string& op, const std::string& id, json body) {
        book_->record({{"op", op}, {"deviceId", id}, {"body", std::move(body)}});
        return fromJson<CommandResponse>(book_->answer(op, kCommandOk, id));
    }

    // Records the file as it is on arrival, before any scripted wait. "size" is what the upload
    // object states and "fileSize" what the disk holds, so a test can compare the two. With the
    // error_code overloads a missing file does not throw: it is recorded as exists false and the
    // largest uintmax_t value as its size.
    CommandResponse upload(const std::string& op, const std::string& id, std::shared_ptr<const ks::core::KaldorUploadFile> f) {
        std::error_code ec;
        book_->record({{"op", op},
                       {"deviceId", id},
                       {"path", f->path.string()},
                       {"filename", f->filename},
                       {"size", f->size},
                       {"fileSize", std::filesystem::file_size(f->path, ec)},
                       {"exists", std::filesystem::exists(f->path, ec)}});
        // Looked up separately because answer() returns just the value, not the entry's other
        // settings.
        const json* e = book_->entry(op, id);
        const std::string keepFile = e ? e->value("keepFile", std::string()) : std::string();
        json fallback = kCommandOk;
        // An unscripted upload answers "202", accepted, where the other commands answer "200".
        fallback["status"] = "202";
        fallback["message"] = "Upload accepted";
        const auto answer = fromJson<CommandResponse>(book_->answer(op, fallback, id));
        // The detached thread holds its own shared_ptr to the file object, which therefore
        // outlives this request until the marker file appears. It starts after answer() has
        // returned, so a scripted error keeps nothing.
        if (!keepFile.empty())  // kept until the test makes that file
            std::thread([f, keepFile] {
                while (!std::filesystem::exists(keepFile))
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }).detach();
        return answer;
    }

    std::shared_ptr<Book> book_;
};

// Group operations use the group id as script key, or the name when the group is being created.
// The others pass no key, so only an entry under the plain operation name can answer them.
class FakeNetwork final : public ks::core::NetworkApiNXBase {
public:
    explicit FakeNetwork(std::shared_ptr<Book> book) : book_(std::move(book)) {}

    m::MessageStatusResponse networkGroupsGroupIdDelete(std::string groupId) override {
        book_->record({{"op", "networkGroupsGroupIdDelete"}, {"groupId", groupId}});
        return status("networkGroupsGroupIdDelete", "Group deleted", groupId);
    }
    m::MessageStatusResponse networkGroupsGroupIdPost(std::string groupId, const m::UpdateDeviceGroup& body) override {
        book_->record({{"op", "networkGroupsGroupIdPost"}, {"groupId", groupId}, {"body", toJson(body)}});
        return status("networkGroupsGroupIdPost", "Group updated", groupId);
    }
    m::DeviceGroup networkGroupsPost(const m::CreateDeviceGroup& body) override {
        book_->record({{"op", "networkGroupsPost"}, {"body", toJson(body)}});
        const json fallback = {{"id", "group-1"}, {"name", body.getName()}, {"deviceIds", json::array()},
                               {"stableDeviceIds", json::array()}, {"presentCount", 0}, {"missingCount", 0}};
        // A new group has no id in the request, so its name is the key: "networkGroupsPost@Stage"
        // answers only the creation of a group called "Stage". Unscripted, the name comes back
        // with an empty device list.
        return fromJson<m::DeviceGroup>(book_->answer("networkGroupsPost", fallback, body.getName()));
    }
    m::LiveDataResponse networkLiveGet() override { throw std::logic_error("not routed"); }
    std::map<std::string, json> networkKaldorEnumsGet() override {
        book_->record({{"op", "networkKaldorEnumsGet"}});
        std::map<std::string, json> out;
        // Held in a local because items() only refers to the JSON it walks; calling it on the
        // temporary result would leave the loop reading a destroyed object.
        const json value = book_->answer("networkKaldorEnumsGet", json{{"cueModes", json::array({"a", "b"})}});
        for (const auto& [k, v] : value.items())
            out.emplace(k, v);
        return out;
    }
    m::MessageStatusResponse networkRediscoverPost(const m::FasterDiscoveryRequest& body) override {
        book_->record({{"op", "networkRediscoverPost"}, {"body", toJson(body)}});
        return status("networkRediscoverPost", "Faster discovery started");
    }
    m::MessageStatusResponse networkReorderDevices(const m::EditDeviceOrder& body) override {
        book_->record({{"op", "networkReorderDevices"}, {"body", toJson(body)}});
        return status("networkReorderDevices", "Reordering successful");
    }
    m::MessageStatusResponse networkStopDiscoveryPost() override {
        book_->record({{"op", "networkStopDiscoveryPost"}});
        return status("networkStopDiscoveryPost", "Faster discovery interrupted");
    }

private:
    // Shared ending of the message-only operations: the given message with status "ok" unless the
    // script has a value for them.
    m::MessageStatusResponse status(const std::string& op, const std::string& message, const std::string& key = {}) {
        return fromJson<m::MessageStatusResponse>(book_->answer(op, {{"status", "ok"}, {"message", message}}, key));
    }
    std::shared_ptr<Book> book_;
};

// The script key differs by operation: e-mail, offline ticket, interface index or the patch's
// "case" text. Where no key is passed, only the plain operation name matches.
class FakeServer final : public ks::core::ServerApiNXBase {
public:
    explicit FakeServer(std::shared_ptr<Book> book) : book_(std::move(book)) {}

    m::OfflineAccountRegistrationResponse serverAuthOfflineAccountPost(const m::OfflineAccountRegistration& body) override {
        book_->record({{"op", "serverAuthOfflineAccountPost"}, {"body", toJson(body)}});
        return fromJson<m::OfflineAccountRegistrationResponse>(book_->answer(
            "serverAuthOfflineAccountPost", {{"status", "ok"}, {"message", "Account registered for offline use"},
                                             {"offlineTicket", "t"}, {"offlineExpiresAt", "x"}, {"ticketExpiresAt", "y"},
                                             {"uid", "u1"}, {"email", "a@example.com"}}));
    }
    m::OfflineSessionResponse serverAuthOfflineLoginPost(const m::OfflineLoginRequest& body) override {
        book_->record({{"op", "serverAuthOfflineLoginPost"}, {"body", toJson(body)}});
        // Tested after recording but before the script is read, so a scripted success cannot make
        // a login with an empty field pass.
        if (body.getEmail().empty() || body.getPassword().empty())
            throw std::invalid_argument("email and password are required");
        return fromJson<m::OfflineSessionResponse>(book_->answer("serverAuthOfflineLoginPost", session(), body.getEmail()));
    }
    m::OfflineSessionResponse serverAuthOfflineResumePost(const m::OfflineResumeRequest& body) override {
        book_->record({{"op", "serverAuthOfflineResumePost"}, {"body", toJson(body)}});
        // The ticket is the key, so a test can accept one ticket and script an error for another.
        return fromJson<m::OfflineSessionResponse>(book_->answer("serverAuthOfflineResumePost", session(), body.getOfflineTicket()));
    }
    m::ServerAuthState serverAuthStateGet() override {
        book_->record({{"op", "serverAuthStateGet"}});
        return fromJson<m::ServerAuthState>(book_->answer(
            "serverAuthStateGet", {{"userAccountsEnabled", true}, {"singleUserLockHeld", false},
                                   {"hasOfflineAccount", false}, {"offlinePasswordAvailable", false}}));
    }
    json serverConfigGet() override {
        book_->record({{"op", "serverConfigGet"}});
        // Returned as plain JSON with no record reader in between, so a scripted value reaches the
        // caller unchanged.
        return book_->answer("serverConfigGet", {{"listenPort", 3080}});
    }
    m::MessageStatusResponse serverInterfacesIndexEnabledPut(int index, const m::NetworkInterfaceSetEnabledRequest& body) override {
        book_->record({{"op", "serverInterfacesIndexEnabledPut"}, {"index", index}, {"body", toJson(body)}});
        // The interface index becomes text for the lookup: index 3 matches
        // "serverInterfacesIndexEnabledPut@3".
        return fromJson<m::MessageStatusResponse>(
            book_->answer("serverInterfacesIndexEnabledPut", {{"status", "ok"}, {"message", "Network interface change applied."}},
                          std::to_string(index)));
    }
    m::FirmwareUpdateBatchStartResponse serverKaldorFirmwareUpdateBatchPost(const m::FirmwareUpdateBatchStartRequest&) override {
        throw std::logic_error("not routed");
    }
    m::MessageStatusResponse serverSettingsPost(std::map<std::string, json> patch) override {
        book_->record({{"op", "serverSettingsPost"}, {"patch", patch}});
        // A patch's "case" text picks its scripted answer (serverSettingsPost@<case>).
        const auto scripted = patch.find("case");
        // A missing or non-text "case" gives an empty key, which selects the plain
        // "serverSettingsPost" entry.
        const std::string key = scripted != patch.end() && scripted->second.is_string() ? scripted->second.get<std::string>() : "";
        return fromJson<m::MessageStatusResponse>(
            book_->answer("serverSettingsPost", {{"status", "ok"}, {"message", "Settings saved"}}, key));
    }
    std::string sessionLogsGet() override {
        book_->record({{"op", "sessionLogsGet"}});
        // The scripted value is the path of a log file, not its content. Without a script the path
        // is empty and ends in the same error as a file that does not exist.
        const std::string path = book_->answer("sessionLogsGet", "").get<std::string>();
        std::error_code ec;
        if (path.empty() || !std::filesystem::exists(path, ec))
            throw std::runtime_error("Log file not found");
        return path;
    }
    m::SessionUserUpdate sessionUserGet() override {
        book_->record({{"op", "sessionUserGet"}});
        return fromJson<m::SessionUserUpdate>(book_->answer("sessionUserGet", {{"id", "u1"}, {"guest", false}}));
    }
    m::MessageStatusResponse sessionUserPost(const m::SessionUserUpdate& body) override {
        book_->record({{"op", "sessionUserPost"}, {"body", toJson(body)}});
        // Keyed by e-mail; an empty one falls back to the plain entry.
        return fromJson<m::MessageStatusResponse>(book_->answer("sessionUserPost", {{"status", "ok"}, {"message", "User updated"}}, body.getEmail()));
    }

private:
    // Default session for both login and resume. Its values are fixed, so the e-mail in the answer
    // does not follow the one in the request.
    static json session() {
        return {{"status", "ok"}, {"uid", "u1"}, {"email", "a@example.com"}, {"provider", "password"},
                {"offlineExpiresAt", "x"}, {"offlineTicket", "t"}, {"ticketExpiresAt", "y"}};
    }
    std::shared_ptr<Book> book_;
};

// Writes two lowercase digits per byte, high half first: 0x0A becomes "0a" and 0xF3 becomes "f3".
// An empty span gives an empty string.
std::string hex(std::span<const std::uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (const auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Waits and holds as scripted in slices; a cancel ends the transfer as the file-transfer client does.
void transferDelay(Book& book, const std::string& op, const std::string& id) {
    // Without an entry ms is 0 and e is null, so the loop is skipped and the transfer ends at
    // once. With sleepMs 25 it runs for waited 0, 10 and 20, about 30 ms in total, and then goes
    // on in 10 ms steps while the hold file is absent.
    const json* e = book.entry(op, id);
    const int ms = e ? e->value("sleepMs", 0) : 0;
    for (int waited = 0; waited < ms || (e && !Book::released(*e)); waited += 10) {
        // exchange reads and clears the flag in one step, so a single cancel ends a single
        // transfer even when two are waiting. The test sits inside the loop, so a transfer with no
        // delay or hold never looks at the flag.
        if (book.cancelled.exchange(false))
            throw E137_4::TransferCancelled();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Comes after the wait, so a cancel during the wait takes precedence over the scripted error.
    if (e)
        Book::throwIfScripted(*e);
}

} // namespace

// The fakes and lambdas each hold a shared_ptr to the Book, so it lives until the last of them is
// gone.
std::shared_ptr<ks::http::RestServices> makeFakeRestServices(const json& script, const std::string& recordFile) {
    auto book = std::make_shared<Book>(script, recordFile);
    auto services = std::make_shared<ks::http::RestServices>();
    auto device = std::make_shared<FakeDevice>(book);
    services->device = device;
    services->kaldorUploads = device;
    services->network = std::make_shared<FakeNetwork>(book);
    services->server = std::make_shared<FakeServer>(book);
    // Returning without an exception means access is granted. This check writes no line and skips
    // any sleep or hold in its entry.
    services->rdmFtc.requireAccess = [book](const std::string& id) {
        if (const json* e = book->entry("rdmFtcRequireAccess", id))
            Book::throwIfScripted(*e);
    };
    // Writes one line at the start and an "rdmFtcUploadDone" line at the end; a cancelled or
    // failing transfer leaves just the first. The reply echoes the file id and byte count, its
    // crc16 is a constant 0, and a scripted "value" is not used.
    services->rdmFtc.upload = [book](const std::string& id, std::uint8_t fileId, std::vector<std::uint8_t> bytes) {
        book->record({{"op", "rdmFtcUpload"}, {"deviceId", id}, {"fileId", fileId}, {"size", bytes.size()}});
        transferDelay(*book, "rdmFtcUpload", id);
        book->record({{"op", "rdmFtcUploadDone"}, {"deviceId", id}});
        return json{{"status", "ok"}, {"fileId", fileId}, {"size", bytes.size()}, {"crc16", 0}};
    };
    // The key bytes are recorded as hex text. The file name goes back through the reference
    // parameter and the content is the return value; if the transfer throws, filename is left as
    // it was.
    services->rdmFtc.download = [book](const std::string& id, std::uint8_t fileId, std::span<const std::uint8_t> key,
                                       std::string& filename) {
        book->record({{"op", "rdmFtcDownload"}, {"deviceId", id}, {"fileId", fileId}, {"keyHex", hex(key)}});
        transferDelay(*book, "rdmFtcDownload", id);
        const json* e = book->entry("rdmFtcDownload", id);
        filename = e ? e->value("filename", std::string("file.bin")) : "file.bin";
        // The scripted "value" must be text here, and its bytes become the file content.
        const std::string bytes = e ? e->value("value", std::string("file-bytes")) : "file-bytes";
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    };
    // Returns at once without waiting for the transfer, which notices the flag at its next 10 ms
    // step. The device id is recorded but does not limit which transfer is ended.
    services->rdmFtc.cancel = [book](const std::string& id) {
        book->record({{"op", "rdmFtcCancel"}, {"deviceId", id}});
        book->cancelled = true;
    };
    // The answer depends on the argument alone; the script is not consulted.
    services->setTelemetryConsent = [book](bool granted) {
        book->record({{"op", "setTelemetryConsent"}, {"granted", granted}});
        return fromJson<m::MessageStatusResponse>(
            json{{"status", "ok"}, {"message", granted ? "Telemetry enabled" : "Telemetry disabled"}});
    };
    services->telemetrySession = [book] {
        // Expects an array of two texts, install id first and session id second. at() throws if
        // the array is shorter. The call is not recorded.
        const json value = book->answer("telemetrySession", json::array({"install-1", "session-1"}));
        return std::make_pair(value.at(0).get<std::string>(), value.at(1).get<std::string>());
    };
    // The upload function is set only if the script has a plain "uploadArtifact" entry when the
    // services are built; otherwise the member keeps its default. An entry with a key does not
    // count, as no key is passed here.
    if (book->entry("uploadArtifact") != nullptr) {
        services->uploadArtifact = [book](const std::string& install, const std::string& session, const std::string& name,
                                          std::string data, const std::string& contentType, const std::string& kind) {
            book->record({{"op", "uploadArtifact"}, {"installId", install}, {"sessionId", session}, {"name", name},
                          {"size", data.size()}, {"contentType", contentType}, {"kind", kind}});
            // Only a text value counts as a result: {"value": "a1"} returns "a1", while an entry
            // without a value, or with a null or a number, returns an empty optional.
            const json value = book->answer("uploadArtifact", nullptr);
            return value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
        };
    }
    return services;
}
