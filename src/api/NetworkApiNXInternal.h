#pragma once
// What the network service's sources share (internal to them, NetworkApiNX*.cpp): the record members the
// builder, the summary pool and the monitoring document reach without a copy, the server status record,
// the monitored members of one summary, and the builder's kept state. Names only through
// using-declarations, so a unity batch that holds these sources takes no using-directive on to the next.
#include "api/LiveRecordMembers.h"
#include "api/NetworkApiNX.h"

#include <memory>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "controllers/INetworkController.h"
#include "rest/model/DeviceGroup.h"
#include "rest/model/DeviceSummary.h"
#include "rest/model/LiveData.h"
#include "rest/model/MessageStatusResponse.h"
#include "foundation/NXLogging.h"
#include "rest/model/ServerStatus.h"

using json = nlohmann::json;
using ks::logging::Status;
using org::openapitools::server::model::DeviceGroup;
using org::openapitools::server::model::DeviceSummary;
using org::openapitools::server::model::LiveData;
using org::openapitools::server::model::LiveDataResponse;
using org::openapitools::server::model::LiveMetadata;
using org::openapitools::server::model::MessageStatusResponse;
using org::openapitools::server::model::ServerStatus;

namespace network_api_detail {

inline ServerStatus::eServerStatus toServerStatus(ServerStatusType status) {
    switch (status) {
    case ServerStatusType::IDLE: return ServerStatus::eServerStatus::IDLE;
    case ServerStatusType::STARTING: return ServerStatus::eServerStatus::STARTING;
    case ServerStatusType::RESETTING: return ServerStatus::eServerStatus::RESETTING;
    case ServerStatusType::RUNNING: return ServerStatus::eServerStatus::RUNNING;
    }
    return ServerStatus::eServerStatus::INVALID_VALUE_OPENAPI_GENERATED;
}

// The response's members: the two device lists filled in place, the others read.
using LiveDataLists = ::LiveRecordMembers;

// The monitored members of one record, read from its fields (the record's JSON writes them as they are).
json monitoredRecord(const DeviceSummary& record);

} // namespace network_api_detail

// The builder's state (NetworkApiNXSnapshot.cpp), complete here for the construction.

// Which kept summary each record of a list was written from: the revision of that summary (0 for none, or
// a record of its own such as a sighting). A revision stands for everything of the summary but the times
// it was last seen and polled.
struct NetworkApiNX::SummaryTags {
    // The kept summary a record was written from: the revision it was last built whole at, and the
    // revision it was written at (0 for both: from none).
    struct Tag {
        std::uint64_t built = 0;
        std::uint64_t revision = 0;
    };
    std::vector<Tag> devices;
    std::vector<Tag> disconnected;
};

// Every second a snapshot replaces the one before with, most of the time, the same summaries under new
// times. The lists of the one released (by whichever thread let go of it last) are kept with their tags,
// and the next build writes over their records: a record written from the same revision of a kept
// summary takes the new times only, the others are assigned, their texts and lists keeping their storage.
// So such a pass allocates, frees and copies next to nothing for them.
struct NetworkApiNX::SummaryPool {
    // A snapshot and the tags of its lists.
    struct Built {
        LiveDataResponse response;
        SummaryTags tags;
    };

    // Guards the kept lists below; a leaf, taken by a releasing snapshot's deleter and by take() only.
    std::mutex mutex;
    bool holds = false;
    std::vector<DeviceSummary> devices;
    std::vector<DeviceSummary> disconnected;
    SummaryTags tags;

    // A new, empty snapshot whose deleter keeps its lists here when none are kept yet.
    static std::shared_ptr<Built> make(const std::shared_ptr<SummaryPool>& pool) {
        return std::shared_ptr<Built>(new Built(), [pool](Built* released) {
            {
                std::lock_guard lock(pool->mutex);
                if (!pool->holds) {
                    pool->devices = std::move(network_api_detail::LiveDataLists::devices(released->response));
                    pool->disconnected = std::move(network_api_detail::LiveDataLists::disconnected(released->response));
                    pool->tags = std::move(released->tags);
                    pool->holds = true;
                }
            }
            delete released;
        });
    }
    void take(std::vector<DeviceSummary>& connectedOut, std::vector<DeviceSummary>& disconnectedOut,
              SummaryTags& tagsOut) {
        std::lock_guard lock(mutex);
        if (!holds) return;
        connectedOut = std::move(devices);
        disconnectedOut = std::move(disconnected);
        tagsOut = std::move(tags);
        devices.clear();
        disconnected.clear();
        tags = SummaryTags();
        holds = false;
    }
};

struct NetworkApiNX::KeptSummaries {
    struct Entry {
        std::shared_ptr<const UIDevice> source;  // the latest version the summary stands for
        DeviceSummary summary;
        std::size_t position = 0;                // in the list of the build that kept it
        std::uint64_t revision = 0;              // new whenever more than the summary's times changes
        // The revision the summary was last built whole at: since then only its times and its
        // protocols' last-seen times changed.
        std::uint64_t built = 0;
    };
    struct List {
        std::unordered_map<std::string, Entry> entries;
        // Moves on with every build whose summaries differ from the previous build's in a monitored member
        // (kMonitoredDeviceKeys), their number or their order.
        std::uint64_t version = 0;
    };
    List connected;
    List disconnected;
    std::uint64_t revisions = 0;  // the last revision given to a summary of either list
};
