// The Sig-Net credential store in a process of its own, for the crash and concurrency tests of
// tests/signet: several of these run against one directory at once, or one is killed while it writes.
//
//   signet-credential-tool store <dir> <reference> <secret hex> [--start-at <file>]
//   signet-credential-tool load <dir> <reference>
//   signet-credential-tool replace-loop <dir> <reference> <secret hex A> <secret hex B>
//
// store prints the status name (and the message after ": " when there is one); load prints "Ok <hex>"
// or the status; replace-loop replaces the credential with A, B, A, ... until it is killed (it prints
// "looping" once the first replace is done). --start-at waits until the file exists, so that processes
// started one by one write at the same moment. Exit status 0 when the command ran, 2 on bad arguments.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "signet/SignetCredentialStore.h"

namespace {

using ks::signet_credentials::CredentialStatusCode;

const char* statusName(CredentialStatusCode code) {
    switch (code) {
    case CredentialStatusCode::Ok: return "Ok";
    case CredentialStatusCode::NotFound: return "NotFound";
    case CredentialStatusCode::AlreadyExists: return "AlreadyExists";
    case CredentialStatusCode::StorageUnavailable: return "StorageUnavailable";
    case CredentialStatusCode::Failed: return "Failed";
    case CredentialStatusCode::Damaged: return "Damaged";
    }
    return "Unknown";
}

std::vector<std::uint8_t> fromHex(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::string toHex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t byte : bytes) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}

void print(CredentialStatusCode code, const std::string& message) {
    std::cout << statusName(code);
    if (!message.empty()) std::cout << ": " << message;
    std::cout << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 3) {
        std::cerr << "usage: signet-credential-tool store|load|replace-loop <dir> <reference> ...\n";
        return 2;
    }
    ks::signet_credentials::EncryptedFileSignetCredentialStore store(args[1]);
    const std::string& command = args[0];
    const std::string& reference = args[2];
    if (command == "store" && (args.size() == 4 || (args.size() == 6 && args[4] == "--start-at"))) {
        if (args.size() == 6) {
            // Test pacing only: a start barrier for processes started one after the other.
            while (!std::filesystem::exists(args[5])) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const auto status = store.store(reference, fromHex(args[3]));
        print(status.code, status.message);
        return 0;
    }
    if (command == "load" && args.size() == 3) {
        const auto result = store.load(reference);
        if (result.code == CredentialStatusCode::Ok) {
            std::cout << "Ok " << toHex(result.bytes) << std::endl;
        } else {
            print(result.code, result.message);
        }
        return 0;
    }
    if (command == "replace-loop" && args.size() == 5) {
        const std::vector<std::uint8_t> secrets[2] = {fromHex(args[3]), fromHex(args[4])};
        for (std::uint64_t round = 0;; ++round) {
            const auto status = store.replace(reference, secrets[round % 2]);
            if (status.code != CredentialStatusCode::Ok) {
                print(status.code, status.message);
                return 1;
            }
            if (round == 0) std::cout << "looping" << std::endl;
        }
    }
    std::cerr << "signet-credential-tool: bad arguments\n";
    return 2;
}
