#pragma once
#include <string>
#include <vector>

#include "net/NXNetworkLinkManagerInterface.h"

class KorvSetRuntimeHost;

// The host link list of the running runtime, through the runtime host. Without a runtime: empty lists,
// links reported disabled, updates and loads ignored; setNetworkLinkEnabled throws
// KorvSetRuntimeUnavailableError. getNetworkLinks() takes no handle: the list it returns is the
// runtime's and valid only while the caller holds a scope (KorvSetRuntimeHost::acquireScope).
class LazyNetworkLinkManager final : public NXNetworkLinkManagerInterface, public NXNetworkLinkPersistenceInterface {
public:
    explicit LazyNetworkLinkManager(KorvSetRuntimeHost& host);
    LazyNetworkLinkManager(const LazyNetworkLinkManager&) = delete;
    LazyNetworkLinkManager& operator=(const LazyNetworkLinkManager&) = delete;

    const std::vector<NXNetworkLinkInterface*>& getNetworkLinks() override;
    std::vector<NXNetworkLinkInterface*> snapshotNetworkLinks() override;
    std::vector<NXNetworkLinkInterface*> snapshotEnabledNetworkLinks() override;
    bool setNetworkLinkEnabled(NXNetworkLinkInterface* link, bool enabled) override;
    bool isNetworkLinkEnabled(NXNetworkLinkInterface* link) const override;
    void updateNetworkLinks() override;
    // The runtime's manager answers (false without a runtime), without copying its list.
    bool isLinkAddress(IPv4 address) override;
    // The runtime's manager's; 0 without a runtime.
    uint64_t linksVersion() const override;

    void loadDisabledInterfaceNames(const std::vector<std::string>& names) override;
    std::vector<std::string> getDisabledInterfaceNames() const override;

private:
    KorvSetRuntimeHost& host_;
    const std::vector<NXNetworkLinkInterface*> noLinks_;
};
