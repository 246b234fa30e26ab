#pragma once
#include <string>
#include <unordered_map>
#include <vector>

#include "commands/Command.h"

// The index of active commands (sent and waiting for their verdict), owned by the coordinator and used
// only under its lock. It owns the commands; the pointers it hands out stay valid until the command is
// removed (rehashing moves no element).
//
// No index by Art-Net target or RDM UID: each lookup walks the active commands, which are few (one per
// device and dispatch key).
class CommandRegistry {
public:
    void add(Command&& command);
    bool contains(const std::string& commandId) const;
    Command* findByCommandId(const std::string& commandId);
    // The command when the request has exactly one active command.
    Command* findSingleByRequestId(const RequestId& requestId);
    std::vector<Command*> findByRequestId(const RequestId& requestId);
    // Safe to call with a reference to the command's own id. Unknown ids are ignored.
    void removeByCommandId(const std::string& commandId);

    std::vector<Command*> findByArtNetTarget(IPv4 ip, uint8_t bindIndex);
    Command* findByRdmUid(const RdmUid& uid);
    std::vector<Command*> getArtNetCandidates(const ArtPollReplyMembers& reply);
    std::vector<Command*> getArtIpProgCandidates(IPv4 sourceIp);
    // None when the details carry no packet.
    std::vector<Command*> getRdmCandidates(const RdmResponseDetails& details);
    std::vector<Command*> getAll();
    size_t size() const { return byCommandId_.size(); }
    void clear();

private:
    std::unordered_map<std::string, Command> byCommandId_;
    std::unordered_map<RequestId, std::vector<std::string>> byRequestId_;
};
