/*
 * Keeps the active commands by value under their command id, with a second index from request id
 * to the command ids in the order they were added. Lookups return pointers into the first map,
 * which hold until that command is removed or replaced, or the registry is cleared. Reply matching
 * walks every command, and its results follow map order, not submission order. Nothing here locks;
 * the coordinator calls in with its own mutex held.
 */
#include "commands/CommandRegistry.h"

#include <algorithm>

#include "artnet/ArtNetPackets.h"
#include "rdm/RdmResponse.h"

// The id must be new: a repeat would replace the stored command but list its id twice under the
// request. Both ids are copied out before the move empties the command.
void CommandRegistry::add(Command&& command) {
    byRequestId_[command.requestId].push_back(command.commandId);
    std::string id = command.commandId;
    byCommandId_.insert_or_assign(std::move(id), std::move(command));
}

bool CommandRegistry::contains(const std::string& commandId) const { return byCommandId_.contains(commandId); }

Command* CommandRegistry::findByCommandId(const std::string& commandId) {
    auto it = byCommandId_.find(commandId);
    return it == byCommandId_.end() ? nullptr : &it->second;
}

// Null unless exactly one command is listed, since with two the request id cannot tell which is
// meant.
Command* CommandRegistry::findSingleByRequestId(const RequestId& requestId) {
    auto it = byRequestId_.find(requestId);
    if (it == byRequestId_.end() || it->second.size() != 1) return nullptr;
    return findByCommandId(it->second.front());
}

std::vector<Command*> CommandRegistry::findByRequestId(const RequestId& requestId) {
    std::vector<Command*> result;
    auto it = byRequestId_.find(requestId);
    if (it == byRequestId_.end()) return result;
    for (const auto& id : it->second)
        if (Command* command = findByCommandId(id)) result.push_back(command);
    return result;
}

void CommandRegistry::removeByCommandId(const std::string& commandId) {
    auto it = byCommandId_.find(commandId);
    if (it == byCommandId_.end()) return;
    // Copies first: the caller may pass a reference into the command being destroyed.
    const std::string id = commandId;
    const RequestId requestId = it->second.requestId;
    byCommandId_.erase(it);
    auto list = byRequestId_.find(requestId);
    if (list == byRequestId_.end()) return;
    std::erase(list->second, id);
    // Dropping the emptied list keeps ended requests from piling up in the index.
    if (list->second.empty()) byRequestId_.erase(list);
}

std::vector<Command*> CommandRegistry::findByArtNetTarget(IPv4 ip, uint8_t bindIndex) {
    std::vector<Command*> result;
    for (auto& [id, command] : byCommandId_) {
        if (!command.artNetTarget || command.artNetTarget->value != ip.value) continue;
        // A command without a bind index accepts any: one set to 2 skips a reply from 3, an unset
        // one takes both.
        if (command.bindIndex && *command.bindIndex != bindIndex) continue;
        result.push_back(&command);
    }
    return result;
}

Command* CommandRegistry::findByRdmUid(const RdmUid& uid) {
    for (auto& [id, command] : byCommandId_)
        if (command.rdmUid && *command.rdmUid == uid) return &command;
    return nullptr;
}

std::vector<Command*> CommandRegistry::getArtNetCandidates(const ArtPollReplyMembers& reply) {
    return findByArtNetTarget(reply.ipAddress(), reply.bindIndex());
}

// A reply may come from the old or the newly programmed address, so either one matches.
std::vector<Command*> CommandRegistry::getArtIpProgCandidates(IPv4 sourceIp) {
    std::vector<Command*> result;
    for (auto& [id, command] : byCommandId_)
        if ((command.artNetTarget && command.artNetTarget->value == sourceIp.value) ||
            (command.artNetProgrammedIp && command.artNetProgrammedIp->value == sourceIp.value))
            result.push_back(&command);
    return result;
}

std::vector<Command*> CommandRegistry::getRdmCandidates(const RdmResponseDetails& details) {
    std::vector<Command*> result;
    if (!details.packet) return result;
    // Source UID: bytes 9-14 of the message, manufacturer then device id, both big-endian.
    const uint8_t* b = details.packet->bytes();
    // Bytes 12 34 00 00 00 01 (hex) give manufacturer 0x1234, device 1. Widening before the shift
    // keeps a top byte of 0x80 or more out of a signed int's sign bit.
    const RdmUid source(uint16_t((b[9] << 8) | b[10]),
                        (uint32_t(b[11]) << 24) | (uint32_t(b[12]) << 16) | (uint32_t(b[13]) << 8) | uint32_t(b[14]));
    for (auto& [id, command] : byCommandId_)
        if (command.rdmUid && *command.rdmUid == source) result.push_back(&command);
    return result;
}

std::vector<Command*> CommandRegistry::getAll() {
    std::vector<Command*> result;
    result.reserve(byCommandId_.size());
    for (auto& [id, command] : byCommandId_) result.push_back(&command);
    return result;
}

void CommandRegistry::clear() {
    byCommandId_.clear();
    byRequestId_.clear();
}
