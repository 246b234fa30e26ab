/*
 * Supplies default device-pointer lists built from by-value lists, and fixed texts for two enums.
 * Each default getter calls its virtual by-value counterpart, and shared() then gives every record
 * an object of its own, so two calls never return the same pointers. The text functions return
 * string literals, so the pointers stay valid for the whole run.
 */
#include "controllers/INetworkController.h"

#include "rest/UIDevice.h"

namespace {

std::vector<std::shared_ptr<const UIDevice>> shared(std::vector<UIDevice> devices)
{
    std::vector<std::shared_ptr<const UIDevice>> out;
    out.reserve(devices.size());
    for (UIDevice& device : devices)
        out.push_back(std::make_shared<const UIDevice>(std::move(device)));
    return out;
}

} // namespace

std::vector<std::shared_ptr<const UIDevice>> INetworkController::getConnectedDevicePtrs() const
{
    return shared(getConnectedDevices());
}

std::vector<std::shared_ptr<const UIDevice>> INetworkController::getDisconnectedDevicePtrs() const
{
    return shared(getDisconnectedDevices());
}

const char* serverStatusToString(ServerStatusType status)
{
    switch (status) {
    case ServerStatusType::IDLE:
        return "IDLE";
    case ServerStatusType::STARTING:
        return "STARTING";
    case ServerStatusType::RESETTING:
        return "RESETTING";
    case ServerStatusType::RUNNING:
        return "RUNNING";
    }
    // No default label above: a number cast to the enum that matches no enumerator, such as 9,
    // ends here.
    return "UNKNOWN";
}

const char* saveReasonToString(SaveReason reason)
{
    switch (reason) {
    case SaveReason::AUTO_SAVE:
        return "AUTO_SAVE";
    case SaveReason::CRASH:
        return "CRASH";
    case SaveReason::NEW_DEVICES:
        return "NEW_DEVICES";
    case SaveReason::UPDATED_RDM_CHAIN:
        return "UPDATED_RDM_CHAIN";
    case SaveReason::USER:
        return "USER";
    case SaveReason::ACTIVITY_LOG_ADDED:
        return "ACTIVITY_LOG_ADDED";
    case SaveReason::NONE:
        return "NONE";
    }
    return "UNKNOWN";
}
