// The live record's push texts: the record without its groups, and the groups.
#include "api/INetworkLiveProvider.h"
#include "api/LiveRecordMembers.h"

#include <nlohmann/json.hpp>

#include "rest/RecordJson.h"
#include "rest/model/DeviceGroup.h"
#include "rest/model/LiveData.h"

using namespace org::openapitools::server::model;

namespace {

// The text without "groups", through the JSON tree: for a text whose groups are not where the record's
// own writer puts them.
std::string withoutGroupsParsed(const std::string& whole) {
    nlohmann::json document = nlohmann::json::parse(whole);
    if (auto data = document.find("data"); data != document.end() && data->is_object()) data->erase("groups");
    return document.dump();
}

} // namespace

LivePushTexts splitLiveGroups(const LiveDataResponse& record, const std::shared_ptr<const std::string>& whole) {
    LivePushTexts texts;
    auto groups = std::make_shared<std::string>();
    org::openapitools::server::helpers::writeRecordList(*groups, LiveRecordMembers::groups(record));
    if (!record.dataIsSet() || !LiveRecordMembers::groupsWritten(record) || !whole) {
        texts.record = whole;
        texts.groups = std::move(groups);
        return texts;
    }
    // The record's writer puts the member between "disconnected" and "metadata" (its keys in order): the
    // first such segment followed by the metadata key is it. Texts inside the devices have their quotes
    // escaped, so only a member name can match.
    const std::string segment = ",\"groups\":" + *groups;
    static constexpr std::string_view kNext = ",\"metadata\":";
    std::size_t at = whole->find(segment);
    while (at != std::string::npos && whole->compare(at + segment.size(), kNext.size(), kNext) != 0) {
        at = whole->find(segment, at + 1);
    }
    auto recordText = std::make_shared<std::string>();
    if (at == std::string::npos) {
        *recordText = withoutGroupsParsed(*whole);
    } else {
        recordText->reserve(whole->size() - segment.size());
        recordText->append(*whole, 0, at);
        recordText->append(*whole, at + segment.size(), std::string::npos);
    }
    texts.record = std::move(recordText);
    texts.groups = std::move(groups);
    return texts;
}
