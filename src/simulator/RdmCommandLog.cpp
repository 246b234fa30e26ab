#include "simulator/RdmCommandLog.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "rdm/RdmTypes.h"

LastRdmCommandState& lastRdmCommandState() {
    static LastRdmCommandState state;
    return state;
}

void recordCommandLogEntry(RdmCommandLogEntry entry) {
    entry.timestampMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    LastRdmCommandState& state = lastRdmCommandState();
    std::lock_guard lock(state.mutex);
    state.entries.push_back(std::move(entry));
    while (state.entries.size() > LastRdmCommandState::kCapacity) state.entries.pop_front();
}

void recordLastRdmCommand(uint16_t pid, bool isSet, std::string target, std::optional<uint8_t> port) {
    RdmCommandLogEntry entry;
    entry.transport = "RDM";
    entry.pid = pid;
    entry.pidName = rdm::getRdmParameterIdName(rdm::RDMParameterID(pid));
    entry.commandClass = isSet ? "SET" : "GET";
    entry.target = std::move(target);
    entry.port = port;
    recordCommandLogEntry(std::move(entry));
}

std::vector<RdmCommandLogEntry> lastRdmCommands() {
    LastRdmCommandState& state = lastRdmCommandState();
    std::lock_guard lock(state.mutex);
    return {state.entries.begin(), state.entries.end()};
}

std::string lastRdmCommandsJson() {
    nlohmann::json commands = nlohmann::json::array();
    {
        LastRdmCommandState& state = lastRdmCommandState();
        std::lock_guard lock(state.mutex);
        size_t count = 0;
        for (auto it = state.entries.rbegin(); it != state.entries.rend() && count < LastRdmCommandState::kCapacity;
             ++it, ++count) {
            nlohmann::json item = {{"command_class", it->commandClass}, {"pid", it->pid},
                                   {"pid_name", it->pidName},           {"target", it->target},
                                   {"timestamp_ms", it->timestampMs},   {"transport", it->transport}};
            if (it->port) item["port"] = *it->port;
            commands.push_back(std::move(item));
        }
    }
    nlohmann::json document = {{"commands", std::move(commands)}, {"max_entries", LastRdmCommandState::kCapacity}};
    // A target names a device by its label, which a controller may have set to any bytes.
    return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}
