#pragma once

#include <memory>
#include <string>

#include "rest/model/LiveDataResponse.h"

// What the periodic "network/live" push sends: the record's text without its groups (they change seldom
// and can be most of the record), and the groups' text, a JSON array ("[]" for none), sent on their own
// when they change.
struct LivePushTexts {
    std::shared_ptr<const std::string> record;
    std::shared_ptr<const std::string> groups;
};
// The push texts of `record`, whose whole text is `whole` (exactly writeJsonText of the record).
LivePushTexts splitLiveGroups(const org::openapitools::server::model::LiveDataResponse& record,
                              const std::shared_ptr<const std::string>& whole);

// Source of the live network record: the network API service implements it from its cache; the live
// publisher, the DMX overview and the "network/live" operation read it. Safe to call from any thread.
class INetworkLiveProvider {
public:
    virtual ~INetworkLiveProvider() = default;
    virtual org::openapitools::server::model::LiveDataResponse getNetworkLiveData() = 0;
    // The compact JSON text of that record (exactly to_json(getNetworkLiveData()).dump()). A provider that
    // keeps its record writes the text once per record and hands the same text to every reader.
    // The record itself, shared: a provider that keeps its record hands out that one.
    virtual std::shared_ptr<const org::openapitools::server::model::LiveDataResponse> getNetworkLiveRecord() {
        return std::make_shared<const org::openapitools::server::model::LiveDataResponse>(getNetworkLiveData());
    }
    virtual std::shared_ptr<const std::string> getNetworkLiveText() {
        auto text = std::make_shared<std::string>();
        writeJsonText(*text, getNetworkLiveData());
        return text;
    }
    // The push texts of the current record; a provider that keeps its record splits it once per record.
    virtual LivePushTexts getNetworkLivePushTexts() {
        const auto record = getNetworkLiveRecord();
        auto text = std::make_shared<std::string>();
        writeJsonText(*text, *record);
        return splitLiveGroups(*record, text);
    }
};
