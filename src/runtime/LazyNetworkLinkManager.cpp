#include "runtime/LazyNetworkLinkManager.h"

#include "runtime/KorvSetRuntimeHost.h"

namespace {

RuntimeHandle linkHandle(const KorvSetRuntimeHost& host, bool required) {
    RuntimeHandle handle(host.runtime(), required);
    if (handle && !handle->networkLinkManager) {
        if (required) throw KorvSetRuntimeUnavailableError();
        return RuntimeHandle();
    }
    return handle;
}

RuntimeHandle persistenceHandle(const KorvSetRuntimeHost& host) {
    RuntimeHandle handle(host.runtime(), false);
    if (handle && !handle->networkLinkPersistence) return RuntimeHandle();
    return handle;
}

}  // namespace

LazyNetworkLinkManager::LazyNetworkLinkManager(KorvSetRuntimeHost& host) : host_(host) {}

const std::vector<NXNetworkLinkInterface*>& LazyNetworkLinkManager::getNetworkLinks() {
    auto services = host_.runtime();
    if (!services || !services->networkLinkManager) return noLinks_;
    return services->networkLinkManager->getNetworkLinks();
}

std::vector<NXNetworkLinkInterface*> LazyNetworkLinkManager::snapshotNetworkLinks() {
    RuntimeHandle handle = linkHandle(host_, false);
    if (!handle) return {};
    return handle->networkLinkManager->snapshotNetworkLinks();
}

bool LazyNetworkLinkManager::isLinkAddress(IPv4 address) {
    RuntimeHandle handle = linkHandle(host_, false);
    return handle && handle->networkLinkManager->isLinkAddress(address);
}

uint64_t LazyNetworkLinkManager::linksVersion() const {
    RuntimeHandle handle = linkHandle(host_, false);
    return handle ? handle->networkLinkManager->linksVersion() : 0;
}

std::vector<NXNetworkLinkInterface*> LazyNetworkLinkManager::snapshotEnabledNetworkLinks() {
    RuntimeHandle handle = linkHandle(host_, false);
    if (!handle) return {};
    return handle->networkLinkManager->snapshotEnabledNetworkLinks();
}

bool LazyNetworkLinkManager::setNetworkLinkEnabled(NXNetworkLinkInterface* link, bool enabled) {
    RuntimeHandle handle = linkHandle(host_, true);
    return handle->networkLinkManager->setNetworkLinkEnabled(link, enabled);
}

bool LazyNetworkLinkManager::isNetworkLinkEnabled(NXNetworkLinkInterface* link) const {
    RuntimeHandle handle = linkHandle(host_, false);
    if (!handle) return false;
    return handle->networkLinkManager->isNetworkLinkEnabled(link);
}

void LazyNetworkLinkManager::updateNetworkLinks() {
    RuntimeHandle handle = linkHandle(host_, false);
    if (handle) handle->networkLinkManager->updateNetworkLinks();
}

void LazyNetworkLinkManager::loadDisabledInterfaceNames(const std::vector<std::string>& names) {
    RuntimeHandle handle = persistenceHandle(host_);
    if (handle) handle->networkLinkPersistence->loadDisabledInterfaceNames(names);
}

std::vector<std::string> LazyNetworkLinkManager::getDisabledInterfaceNames() const {
    RuntimeHandle handle = persistenceHandle(host_);
    if (!handle) return {};
    return handle->networkLinkPersistence->getDisabledInterfaceNames();
}
