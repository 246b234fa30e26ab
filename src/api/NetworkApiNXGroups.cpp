// The device groups of the open rig: creation, update and deletion, with the rig's limits.
#include "api/NetworkApiNX.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "controllers/INetworkController.h"
#include "db/GroupRepository.h"
#include "foundation/NXLogging.h"
#include "foundation/RequestScope.h"
#include "foundation/SessionContext.h"
#include "foundation/StoredName.h"
#include "rest/UIDevice.h"
#include "rest/model/CreateDeviceGroup.h"
#include "rest/model/DeviceGroup.h"
#include "rest/model/MessageStatusResponse.h"
#include "rest/model/UpdateDeviceGroup.h"

using json = nlohmann::json;
using org::openapitools::server::model::CreateDeviceGroup;
using org::openapitools::server::model::DeviceGroup;
using org::openapitools::server::model::MessageStatusResponse;
using org::openapitools::server::model::UpdateDeviceGroup;
using ks::logging::Status;

namespace {

MessageStatusResponse groupReply(const std::string& status, const std::string& message) {
    MessageStatusResponse response;
    response.setStatus(status);
    response.setMessage(message);
    return response;
}

// Keeps the hex digits only, in lower case, so that separators and case make no difference:
// "0A:1b" and "0a-1B" both give "0a1b". Text without a hex digit gives an empty string.
std::string lowerHexDigits(const std::string& text) {
    std::string digits;
    for (char c : text) {
        if (c >= '0' && c <= '9') digits += c;
        else if (c >= 'a' && c <= 'f') digits += c;
        else if (c >= 'A' && c <= 'F') digits += static_cast<char>(c - 'A' + 'a');
    }
    return digits;
}

void validateGroupColor(const std::string& color) {
    if (color.empty()) return;
    // The length is tested first, so color[0] is read only when it exists. "#1a2B3c" passes,
    // "#12345" fails on its length of 6, and "#12345g" fails in the loop at index 6.
    bool valid = color.size() == 7 && color[0] == '#';
    for (std::size_t i = 1; valid && i < color.size(); ++i) {
        // The cast is needed because isxdigit is undefined for a negative char value, which a byte
        // above 127 can be.
        valid = std::isxdigit(static_cast<unsigned char>(color[i])) != 0;
    }
    if (!valid) throw std::invalid_argument("Group color must be empty or a #RRGGBB hex value");
}

// The current devices' identities: by device id, and the set of them all.
struct KnownDevices {
    // Turns a device id from a request into the identity that is stored. The set below answers for
    // ids that already are identities.
    std::unordered_map<std::string, std::string> identityOf;
    std::unordered_set<std::string> identities;
};

KnownDevices knownDevices(INetworkController& controller) {
    KnownDevices known;
    // Disconnected devices count as known too, so a device that is merely offline can still be
    // named as a member.
    for (const auto& list : {controller.getConnectedDevices(), controller.getDisconnectedDevices()}) {
        for (const UIDevice& device : list) {
            std::string identity = stableGroupIdentityFor(device);
            // The identity is copied here and moved on the next line, so this order matters.
            known.identityOf[device.getId()] = identity;
            known.identities.insert(std::move(identity));
        }
    }
    return known;
}

std::size_t storedMembers(const json& group) {
    const auto members = group.find("deviceIds");
    // A group without a member array counts as having none.
    return members != group.end() && members->is_array() ? members->size() : 0;
}

// A member text longer than the bound is refused before it is stored.
void checkMemberTexts(const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
        // The size is in bytes, not characters, and a text of exactly the bound is accepted.
        if (id.size() > NetworkApiNX::kMaxGroupMemberBytes) {
            throw std::invalid_argument("A group member id is at most " + std::to_string(NetworkApiNX::kMaxGroupMemberBytes) +
                                        " bytes");
        }
    }
}

// Refuses members beyond the rig's bound: `adding` members in place of `replacing` ones of the stored groups.
void checkMemberLimit(const json& groups, std::size_t replacing, std::size_t adding, std::size_t limit) {
    // Counts memberships, not distinct devices: a device in two groups counts twice.
    std::size_t total = 0;
    if (groups.is_array()) {
        for (const json& group : groups) {
            if (group.is_object()) total += storedMembers(group);
        }
    }
    // The min keeps the unsigned total from wrapping below zero. With a limit of 100, 95 stored
    // and 10 replaced, 85 remain: adding 12 gives 97 and passes, adding 16 gives 101 and is
    // refused.
    total -= std::min(total, replacing);
    if (total + adding > limit) {
        NXLOG_WARNING().status(Status::rejected).kv("members", total + adding).message("Group member limit reached");
        throw ks::core::NetworkLimitError("A rig's groups name at most " + std::to_string(limit) + " devices together");
    }
}

} // namespace

// Gives the text under which a device is stored as a group member, taking the first that is
// present: the stable id, the RDM UID, the hex digits of the MAC, then the device id. The prefixes
// keep a UID and a MAC with the same digits apart. Stored members are compared with this text, so
// a change to the order or the prefixes would leave existing members unmatched.
std::string stableGroupIdentityFor(const UIDevice& device) {
    if (!device.stableId.empty()) return device.stableId;
    std::string uid = device.getRdmUid();
    if (!uid.empty()) return "rdm:" + uid;
    std::string mac = lowerHexDigits(device.getMacAddress());
    if (!mac.empty()) return "mac:" + mac;
    return device.getId();
}

// Checks the whole request first, then counts and inserts under the write mutex, and finally
// builds the reply from the device lists as they are by then. The refusals of a name, color or
// member come before anything is stored.
DeviceGroup NetworkApiNX::networkGroupsPost(const CreateDeviceGroup& body) {
    ks::logging::RequestScope scope("api.group.create", std::nullopt, "", SessionContext::currentSession().sessionId());
    const std::string name = body.getName();
    if (name.empty()) {
        // The request is logged here as well, since the usual entry further down is written only
        // after the name has been accepted.
        NXLOG_INFO().status(Status::requested).message("Create group requested");
        NXLOG_WARNING().status(Status::rejected).message("Group name is required");
        throw std::invalid_argument("Group name is required");
    }
    if (const auto refusal = ks::storedNameRefusal(name, "Group name")) {
        NXLOG_WARNING().status(Status::rejected).message(*refusal);
        throw std::invalid_argument(*refusal);
    }
    NXLOG_INFO().status(Status::requested).kv("name", name).message("Create group requested");
    // Stays unset when no color was sent, which createGroup can tell apart from an empty color
    // that was sent.
    std::optional<std::string> color;
    if (body.colorIsSet()) {
        color = body.getColor();
        validateGroupColor(*color);
    }
    // Every member named must be a device of the rig (its id, or its stable identity): one that is not is
    // refused, never dropped.
    std::vector<std::string> members;
    // An empty list is treated like an absent one: the device lists are not read and the group
    // starts without members.
    if (body.deviceIdsIsSet() && !body.getDeviceIds().empty()) {
        const std::vector<std::string> ids = body.getDeviceIds();
        checkMemberTexts(ids);
        // Read once, so all ids of the request are judged against the same devices.
        const KnownDevices known = knownDevices(controller_);
        for (const std::string& id : ids) {
            // The device id is tried first, then the identity; either way the identity is what
            // gets stored. If device "d1" has the identity "rdm:7", both "d1" and "rdm:7" add
            // "rdm:7".
            if (const auto found = known.identityOf.find(id); found != known.identityOf.end()) {
                members.push_back(found->second);
            } else if (known.identities.contains(id)) {
                members.push_back(id);
            } else {
                NXLOG_WARNING().status(Status::rejected).kv("deviceId", id).message("Unknown group member");
                throw std::invalid_argument("Unknown device for the group: " + id);
            }
        }
        // unique removes only neighbouring duplicates, so the sort must come first. A device named
        // by both its id and its identity then counts once towards the limit.
        std::sort(members.begin(), members.end());
        members.erase(std::unique(members.begin(), members.end()), members.end());
    }
    const std::string rigId = SessionContext::currentSession().rigId();
    if (rigId.empty()) {
        NXLOG_WARNING().status(Status::rejected).message("Group creation requires an active Rig");
        throw ks::core::NetworkNotFoundError("No active Rig to create a group in");
    }
    json group;
    {
        // The count and the insert under one turn: two creations cannot both take the last place.
        std::lock_guard turn(groupWriteMutex_);
        const json groups = groupRepository_.loadGroups(rigId);
        if (groups.is_array() && groups.size() >= maxGroups) {
            NXLOG_WARNING().status(Status::rejected).kv("groups", groups.size()).message("Group limit reached");
            throw ks::core::NetworkLimitError("A rig holds at most " + std::to_string(maxGroups) + " groups");
        }
        // A new group replaces nothing, hence 0. The check stands before createGroup, so a refusal
        // leaves no empty group behind.
        checkMemberLimit(groups, 0, members.size(), maxGroupMembers);
        group = groupRepository_.createGroup(rigId, name, color);
        // A result that is not an object means that no group was made, and it is reported as a
        // missing rig.
        if (!group.is_object()) throw ks::core::NetworkNotFoundError("No active Rig to create a group in");
        if (!members.empty()) {
            const std::string id = group.value("id", std::string());
            // The members are stored in a second step, after the group exists and has an id. If
            // the repository answers false, the new group is deleted again so that it does not
            // remain without its members.
            if (!groupRepository_.updateGroup(rigId, id, json{{"deviceIds", members}})) {
                groupRepository_.deleteGroup(rigId, id);
                throw std::runtime_error("The group's members could not be stored");
            }
            group["deviceIds"] = members;
        }
    }
    // The members as the live snapshot shows them: the stored identities, the current ids of those present.
    json present = json::array();
    std::size_t presentCount = 0;
    if (!members.empty()) {
        // The reverse of knownDevices: from the stored identity to the device id in use now. The
        // lists are read again here, so a member accepted above may have gone since and is then
        // simply not found.
        std::unordered_map<std::string, std::string> idOf;
        std::unordered_set<std::string> connected;
        for (const bool isConnected : {true, false}) {
            for (const UIDevice& device : isConnected ? controller_.getConnectedDevices() : controller_.getDisconnectedDevices()) {
                std::string identity = stableGroupIdentityFor(device);
                // Must come before the next statement, which moves the identity away.
                if (isConnected) connected.insert(identity);
                idOf[std::move(identity)] = device.getId();
            }
        }
        for (const std::string& member : members) {
            // The listed ids include disconnected devices, while presentCount counts connected
            // ones only. Of three members, one connected, one disconnected and one in neither
            // list, two ids are listed, presentCount is 1 and missingCount is 2.
            if (const auto found = idOf.find(member); found != idOf.end()) present.push_back(found->second);
            if (connected.contains(member)) ++presentCount;
        }
    }
    group["deviceIds"] = std::move(present);
    group["stableDeviceIds"] = members;
    group["presentCount"] = presentCount;
    // Cannot wrap: presentCount goes up at most once for each member.
    group["missingCount"] = members.size() - presentCount;
    const std::string groupId = group.value("id", std::string());
    NXLOG_INFO().status(Status::succeeded).kv("groupId", groupId).kv("name", name).kv("members", members.size()).message("Group created");
    DeviceGroup result;
    from_json(group, result);
    return result;
}

// Builds a patch from the fields that were sent and applies it in one repository call. The name
// and color are checked before the mutex is taken; the members are checked under it, because they
// depend on what the group holds now.
MessageStatusResponse NetworkApiNX::networkGroupsGroupIdPost(std::string groupId, const UpdateDeviceGroup& body) {
    ks::logging::RequestScope scope("api.group.update", std::nullopt, "", SessionContext::currentSession().sessionId());
    NXLOG_INFO().status(Status::requested).kv("groupId", groupId).message("Update group requested");
    const std::string rigId = SessionContext::currentSession().rigId();
    // Only fields that were sent enter the patch. An empty color is a value like any other here
    // and is passed on.
    json patch = json::object();
    if (body.nameIsSet()) {
        if (const auto refusal = ks::storedNameRefusal(body.getName(), "Group name")) {
            NXLOG_WARNING().status(Status::rejected).kv("groupId", groupId).message(*refusal);
            throw std::invalid_argument(*refusal);
        }
        patch["name"] = body.getName();
    }
    if (body.colorIsSet()) {
        const std::string color = body.getColor();
        validateGroupColor(color);
        patch["color"] = color;
    }
    // Held from the reading of the groups to the update, so that no other creation, update or
    // deletion through this service changes the member counts or the kept members in between.
    std::lock_guard turn(groupWriteMutex_);
    if (body.deviceIdsIsSet()) {
        const std::vector<std::string> ids = body.getDeviceIds();
        checkMemberTexts(ids);
        const KnownDevices known = knownDevices(controller_);
        const json groups = groupRepository_.loadGroups(rigId);
        // The group's present member count. It is taken off the rig's total in the limit check,
        // since the new list takes the place of the old one.
        std::size_t replacing = 0;
        bool groupFound = false;
        // Stored members that are not on the network now stay: the request names only the devices it sees.
        std::unordered_set<std::string> absentMembers;
        if (groups.is_array()) {
            for (const json& group : groups) {
                if (!group.is_object() || group.value("id", std::string()) != groupId) continue;
                groupFound = true;
                replacing = storedMembers(group);
                auto stored = group.find("deviceIds");
                // Without a member array there is nothing to keep, and replacing is already 0.
                if (stored == group.end() || !stored->is_array()) break;
                for (const json& element : *stored) {
                    // Stored members are identities, so they are compared with the identities of
                    // the known devices. A disconnected device is known and therefore not absent:
                    // leaving it out of the request removes it.
                    if (element.is_string() && !known.identities.contains(element.get_ref<const std::string&>())) {
                        absentMembers.insert(element.get<std::string>());
                    }
                }
                break;
            }
        }
        // When the groups did not load as an array, the decision is left to the result of
        // updateGroup below.
        if (groups.is_array() && !groupFound) {
            NXLOG_WARNING().status(Status::rejected).kv("groupId", groupId).message("Group not found");
            throw ks::core::NetworkNotFoundError("Group not found");
        }
        // As at creation, a member named must be a device of the rig (its id or its stable identity), or
        // one the group already holds; one that is not is refused, never stored.
        std::vector<std::string> members(absentMembers.begin(), absentMembers.end());
        for (const std::string& id : ids) {
            if (const auto found = known.identityOf.find(id); found != known.identityOf.end()) {
                members.push_back(found->second);
            } else if (known.identities.contains(id) || absentMembers.contains(id)) {
                members.push_back(id);
            } else {
                NXLOG_WARNING().status(Status::rejected).kv("groupId", groupId).kv("deviceId", id).message("Unknown group member");
                throw std::invalid_argument("Unknown device for the group: " + id);
            }
        }
        // An absent member that the request also names is in the list twice until this step.
        std::sort(members.begin(), members.end());
        members.erase(std::unique(members.begin(), members.end()), members.end());
        // Checked on the final list, kept absent members included. In the example above, 3 members
        // are replaced by 2.
        checkMemberLimit(groups, replacing, members.size(), maxGroupMembers);
        patch["deviceIds"] = members;
    }
    // Reached even with an empty patch, when no field was sent. A false result is reported as a
    // group that was not found.
    if (!groupRepository_.updateGroup(rigId, groupId, patch)) {
        NXLOG_WARNING().status(Status::rejected).kv("groupId", groupId).message("Group not found");
        throw ks::core::NetworkNotFoundError("Group not found");
    }
    NXLOG_INFO().status(Status::succeeded).kv("groupId", groupId).message("Group updated");
    return groupReply("ok", "Group updated");
}

MessageStatusResponse NetworkApiNX::networkGroupsGroupIdDelete(std::string groupId) {
    ks::logging::RequestScope scope("api.group.delete", std::nullopt, "", SessionContext::currentSession().sessionId());
    NXLOG_INFO().status(Status::requested).kv("groupId", groupId).message("Delete group requested");
    // The same mutex as for creation and update, so a deletion cannot fall between the creation of
    // a group and the storing of its members, nor between an update's reading and its writing.
    std::lock_guard turn(groupWriteMutex_);
    if (!groupRepository_.deleteGroup(SessionContext::currentSession().rigId(), groupId)) {
        NXLOG_WARNING().status(Status::rejected).kv("groupId", groupId).message("Group not found");
        throw ks::core::NetworkNotFoundError("Group not found");
    }
    NXLOG_INFO().status(Status::succeeded).kv("groupId", groupId).message("Group deleted");
    return groupReply("ok", "Group deleted");
}
