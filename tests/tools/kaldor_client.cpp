// One gateway operation over the production HTTP client, drained on this program's own loop:
//   kaldor-client --url http://HOST[:PORT][/BASE] OP [ARGS]
// prints one line "RESULT " + JSON {"result": code, "result_name": text, "alive_first": bool, "record": ...} and exits 0
// on Success, 1 on any other result, 2 on a usage error. "alive_first" says whether the device's success
// callback ran before the operation's callback (false when the result is not Success).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kaldor/AsyncKaldorHttpClient.h"
#include "kaldor/KaldorDevice.h"

namespace {

using kaldor::HttpResult;
using kaldor::KaldorDevice;
using nlohmann::json;

// The operation names here must match the comparisons in main. The text goes to standard error, so
// standard output carries nothing but the RESULT line.
constexpr const char* kUsage =
    "usage: kaldor-client --url http://HOST[:PORT][/BASE] [--timeout-ms N] OP [ARGS]\n"
    "ops: get-index | get-settings | set-settings JSON | get-ip | set-ip JSON | get-identify |\n"
    "     set-identify on|off | reboot | factory-reset | get-dmx-ports | set-dmx-port POSITION JSON |\n"
    "     get-dmx-inputs | get-dmx-inputs-tq10 | set-dmx-input NUMBER JSON | get-dmx-merge | set-dmx-merge JSON |\n"
    "     upload-firmware-file PATH [NAME] | upload-firmware PATH [NAME] | get-upload-info | get-update-tips |\n"
    "     download-settings | upload-settings PATH\n"
    "record JSON uses the gateway's own keys (as its pages do)\n";

// Where the gateway is. basePath is either empty or starts with a slash, and a lone "/" is stored
// as empty.
struct Target {
    std::string host;
    std::uint16_t port = 80;
    std::string basePath;
};

std::optional<Target> parseUrl(const std::string& url) {
    const std::string scheme = "http://";
    if (url.rfind(scheme, 0) != 0)
        return std::nullopt;
    const std::string rest = url.substr(scheme.size());
    const std::size_t slash = rest.find('/');
    // Without a slash the position is npos, and substr(0, npos) takes the whole rest; the host
    // below relies on the same rule when there is no colon.
    const std::string authority = rest.substr(0, slash);
    Target target;
    if (slash != std::string::npos) {
        target.basePath = rest.substr(slash);
        if (target.basePath == "/")
            target.basePath.clear();
    }
    const std::size_t colon = authority.find(':');
    target.host = authority.substr(0, colon);
    if (colon != std::string::npos) {
        const std::string digits = authority.substr(colon + 1);
        // Limiting the text to one to five digits first means stoul can neither throw nor see a
        // sign or a space. What still gets through, such as 0 or 99999, is caught by the range
        // check after it.
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        const unsigned long port = std::stoul(digits);
        if (port == 0 || port > 65535)
            return std::nullopt;
        target.port = static_cast<std::uint16_t>(port);
    }
    return target;
}

// Parses an unsigned decimal number, with no sign, space or suffix. The 19-digit limit keeps
// stoull from overflowing: the largest 19-digit number is below 2^64 - 1, which has 20 digits.
std::optional<std::uint64_t> parseCount(const std::string& text) {
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoull(text);
}

// Written by finish in main and polled by the drain loop. The other fields mean nothing until done
// is true: result starts as Success only as a filler, and main returns before reading it if no
// answer came.
struct Outcome {
    bool done = false;
    HttpResult result = HttpResult::Success;
    bool aliveFirst = false;
    json record;
};

// Starts from the port's own JSON conversion and then sets the two status keys by hand, replacing
// them if the conversion already wrote them.
json portsToJson(const std::vector<kaldor::DmxPort>& ports) {
    json list = json::array();
    for (const auto& port : ports) {
        json item = port;
        item["gtPortStatus"] = port.status.portStatus;
        item["gtPortDeviceCount"] = port.status.deviceCount;
        list.push_back(std::move(item));
    }
    return list;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string url;
    std::uint32_t timeoutMs = 30000;
    std::vector<std::string> op;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--url" && i + 1 < args.size())
            url = args[++i];
        else if (args[i] == "--timeout-ms" && i + 1 < args.size()) {
            const auto value = parseCount(args[++i]);
            if (!value || *value == 0 || *value > 3'600'000) {
                std::cerr << "kaldor-client: --timeout-ms must be 1..3600000\n";
                return 2;
            }
            timeoutMs = static_cast<std::uint32_t>(*value);
        } else
            op.push_back(args[i]);
    }
    const std::optional<Target> target = parseUrl(url);
    if (!target || op.empty()) {
        std::cerr << kUsage;
        return 2;
    }

    // Set before the device is built, so the device cannot ask for a client before the factory is
    // there.
    kaldor::setHttpClientFactory(&kaldor::createKaldorHttpClient);
    KaldorDevice device(target->host, target->port, target->basePath);
    device.setTimeout(timeoutMs);
    Outcome outcome;
    int successes = 0;
    device.setHttpSuccessCallback([&] { ++successes; });
    // The common end of every operation. It looks at the success counter at the moment the
    // operation's callback runs, so a device success callback that comes later leaves aliveFirst
    // false.
    const auto finish = [&](HttpResult result, json record) {
        outcome.done = true;
        outcome.result = result;
        outcome.aliveFirst = result == HttpResult::Success && successes > 0;
        outcome.record = std::move(record);
        if (outcome.record.is_string()) // pages are text, possibly not UTF-8
            outcome.record = json(outcome.record.get<std::string>());
    };
    // For operations that return no data: the nullptr becomes a JSON null in "record".
    const auto onResult = [&](HttpResult result) { finish(result, nullptr); };
    // Gives the JSON argument at that position. A missing argument, malformed JSON and a failed
    // conversion to the record type all throw, and the handler around the dispatch turns them into
    // exit code 2.
    const auto recordArg = [&](std::size_t index) -> json {
        if (op.size() <= index)
            throw std::invalid_argument("missing record JSON");
        return json::parse(op[index]);
    };

    // Exactly one branch starts one operation, and its answer is collected by the loop further
    // down. Some conditions also test the argument count or value, so "set-identify maybe" or
    // "set-dmx-port 1" matches no branch and ends in the usage text.
    try {
        const std::string& name = op[0];
        if (name == "get-index")
            device.getIndex([&](HttpResult r, const kaldor::DeviceIndex& v) { finish(r, v); });
        else if (name == "get-settings")
            device.getSettings([&](HttpResult r, const kaldor::DeviceSettings& v) { finish(r, v); });
        else if (name == "set-settings")
            device.setSettings(recordArg(1).get<kaldor::DeviceSettings>(), onResult);
        else if (name == "get-ip")
            device.getIpConfig([&](HttpResult r, const kaldor::IpConfig& v) { finish(r, v); });
        else if (name == "set-ip")
            device.setIpConfig(recordArg(1).get<kaldor::IpConfig>(), onResult);
        else if (name == "get-identify")
            device.getIdentify([&](HttpResult r, const kaldor::IdentifyState& v) {
                finish(r, json{{"IdentifyStatus", v.status}});
            });
        else if (name == "set-identify" && op.size() == 2 && (op[1] == "on" || op[1] == "off"))
            device.setIdentify(op[1] == "on", onResult, "kaldor-client");
        else if (name == "reboot")
            device.reboot(onResult);
        else if (name == "factory-reset")
            device.factoryReset(onResult);
        else if (name == "get-dmx-ports")
            device.getDmxPorts([&](HttpResult r, const std::vector<kaldor::DmxPort>& v) { finish(r, portsToJson(v)); });
        else if (name == "set-dmx-port" && op.size() == 3 && parseCount(op[1]))
            device.setDmxPort(*parseCount(op[1]), recordArg(2).get<kaldor::DmxPort>(), onResult);
        else if (name == "get-dmx-inputs")
            device.getDmxInputs([&](HttpResult r, const std::vector<kaldor::DmxInput>& v) { finish(r, v); });
        else if (name == "get-dmx-inputs-tq10")
            device.getDmxInputsTQ10([&](HttpResult r, const std::vector<kaldor::DmxInput>& v) { finish(r, v); });
        else if (name == "set-dmx-input" && op.size() == 3 && parseCount(op[1]))
            device.setDmxInput(*parseCount(op[1]), recordArg(2).get<kaldor::DmxInput>(), onResult);
        else if (name == "get-dmx-merge")
            device.getDmxMerge([&](HttpResult r, const kaldor::DmxMerge& v) { finish(r, v); });
        else if (name == "set-dmx-merge")
            device.setDmxMerge(recordArg(1).get<kaldor::DmxMerge>(), onResult);
        else if ((name == "upload-firmware-file" || name == "upload-firmware") && (op.size() == 2 || op.size() == 3)) {
            const std::string fileName = op.size() == 3 ? op[2] : std::string("firmware.kfw");
            // The two firmware operations exercise different entry points of the device: one hands
            // over the path, the other reads the file here and hands over the bytes.
            if (name == "upload-firmware-file") {
                device.uploadFirmwareFile(op[1], fileName, nullptr, onResult);
            } else {
                std::ifstream in(op[1], std::ios::binary);
                if (!in)
                    throw std::invalid_argument("cannot read " + op[1]);
                // The extra parentheses around the first iterator keep this from being parsed as a
                // function declaration. The stream buffer iterators copy each byte, whitespace
                // included.
                const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                device.uploadFirmware(bytes, fileName, nullptr, onResult);
            }
        } else if (name == "get-upload-info")
            device.getUploadInfoHtml([&](HttpResult r, const std::string& body) { finish(r, body); });
        else if (name == "get-update-tips")
            device.getUpdateTipsHtml([&](HttpResult r, const std::string& body) { finish(r, body); });
        else if (name == "download-settings")
            device.downloadSettings([&](HttpResult r, const std::vector<std::uint8_t>& bytes) {
                // The file is binary, so only its size is reported.
                finish(r, json{{"size", bytes.size()}});
            });
        else if (name == "upload-settings" && op.size() == 2) {
            std::ifstream in(op[1], std::ios::binary);
            if (!in)
                throw std::invalid_argument("cannot read " + op[1]);
            device.uploadSettings(std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)),
                                                            std::istreambuf_iterator<char>()),
                                  onResult);
        } else {
            std::cerr << kUsage;
            return 2;
        }
    } catch (const std::exception& e) {
        std::cerr << "kaldor-client: " << e.what() << "\n" << kUsage;
        return 2;
    }

    // Drain on this thread, as the tick thread would; the transport's own time limit ends every exchange,
    // so this bound only guards against a hang.
    constexpr auto kPoll = std::chrono::milliseconds(5);
    // The bound counts polls, not elapsed time. The default of 30000 ms gives (60000 + 5000) / 5 =
    // 13000 polls, which is at least 65 s of sleeping, so it lies well beyond the timeout given to
    // the device.
    const std::uint64_t polls = (static_cast<std::uint64_t>(timeoutMs) * 2 + 5000) / kPoll.count();
    for (std::uint64_t i = 0; i < polls && !outcome.done; ++i) {
        device.processPendingCallbacks();
        // Checked again so that an answer just delivered is not followed by a needless sleep.
        if (!outcome.done)
            std::this_thread::sleep_for(kPoll);
    }
    // No RESULT line is printed here, which tells this case apart from a failed operation,
    // although both exit with 1.
    if (!outcome.done) {
        std::cerr << "kaldor-client: no answer\n";
        return 1;
    }
    const json line = {{"result", static_cast<int>(outcome.result)},
                       {"result_name", kaldor::toString(outcome.result)},
                       {"alive_first", outcome.aliveFirst},
                       {"record", outcome.record}};
    // The replace handler substitutes invalid UTF-8 from a gateway page; the default handler would
    // throw, and nothing here would catch it. Line breaks inside the text are escaped by dump, so
    // the result stays on one line.
    std::cout << "RESULT " << line.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
    return outcome.result == HttpResult::Success ? 0 : 1;
}
