#include "controllers/INetworkController.h"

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
