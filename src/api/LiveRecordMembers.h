#pragma once
// The members of a live record read or filled in place. The generated records have no move, their getters
// copy and their members are protected; a derived class may name them to form member pointers, which then
// reach the members of any record without a copy of a thousand summaries.
#include <vector>

#include "rest/model/DeviceGroup.h"
#include "rest/model/DeviceSummary.h"
#include "rest/model/LiveData.h"
#include "rest/model/LiveDataResponse.h"

struct LiveRecordMembers : org::openapitools::server::model::LiveData {
    using DeviceSummary = org::openapitools::server::model::DeviceSummary;
    using LiveData = org::openapitools::server::model::LiveData;
    using LiveDataResponse = org::openapitools::server::model::LiveDataResponse;

    static std::vector<DeviceSummary>& devices(LiveDataResponse& response) { return (response.*data()).*(&LiveRecordMembers::m_Devices); }
    static std::vector<DeviceSummary>& disconnected(LiveDataResponse& response) {
        return (response.*data()).*(&LiveRecordMembers::m_Disconnected);
    }
    static const std::vector<DeviceSummary>& devices(const LiveDataResponse& response) {
        return (response.*data()).*(&LiveRecordMembers::m_Devices);
    }
    static const std::vector<DeviceSummary>& disconnected(const LiveDataResponse& response) {
        return (response.*data()).*(&LiveRecordMembers::m_Disconnected);
    }
    static const LiveData& live(const LiveDataResponse& response) { return response.*data(); }
    static const org::openapitools::server::model::LiveMetadata& metadata(const LiveDataResponse& response) {
        return (response.*data()).*(&LiveRecordMembers::m_Metadata);
    }
    static const std::vector<org::openapitools::server::model::DeviceGroup>& groups(const LiveDataResponse& response) {
        return (response.*data()).*(&LiveRecordMembers::m_Groups);
    }
    // Whether the record's text has "groups": set, or not empty.
    static bool groupsWritten(const LiveDataResponse& response) {
        return live(response).*(&LiveRecordMembers::m_GroupsIsSet) || !groups(response).empty();
    }

private:
    struct ResponseData : LiveDataResponse {
        static constexpr LiveData LiveDataResponse::*member() { return &ResponseData::m_Data; }
    };
    static constexpr LiveData LiveDataResponse::*data() { return ResponseData::member(); }
};
