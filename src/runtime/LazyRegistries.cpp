/*
 * Forwards registry calls to the registries of the running runtime. Each method that does so takes
 * a RuntimeHandle as a local, so the handle lives until the forwarded call has returned, and tests
 * both the handle and the registry pointer first. Nothing is buffered here, so a report made while
 * either is missing is not replayed to a later runtime.
 */
#include "runtime/KorvSetRuntimeHost.h"
#include "runtime/LazyPortConflictRegistry.h"
#include "runtime/LazyProtocolErrorRegistry.h"

LazyPortConflictRegistry::LazyPortConflictRegistry(KorvSetRuntimeHost& host) : host_(host) {}

void LazyPortConflictRegistry::setConflict(uint16_t port, bool conflicted) {
    RuntimeHandle handle(host_.runtime(), false);
    if (handle && handle->portConflictRegistry) handle->portConflictRegistry->setConflict(port, conflicted);
}

std::vector<PortConflictEntry> LazyPortConflictRegistry::snapshotConflicts() const {
    RuntimeHandle handle(host_.runtime(), false);
    if (!handle || !handle->portConflictRegistry) return {};
    // Returned by value, so the entries stay usable after the handle is released at the end of
    // this method.
    return handle->portConflictRegistry->snapshotConflicts();
}

LazyProtocolErrorRegistry::LazyProtocolErrorRegistry(KorvSetRuntimeHost& host) : host_(host) {}

void LazyProtocolErrorRegistry::raiseError(ProtocolErrorEntry entry) {
    RuntimeHandle handle(host_.runtime(), false);
    if (handle && handle->protocolErrorRegistry) handle->protocolErrorRegistry->raiseError(std::move(entry));
}

void LazyProtocolErrorRegistry::clearError(const std::string& key) {
    RuntimeHandle handle(host_.runtime(), false);
    if (handle && handle->protocolErrorRegistry) handle->protocolErrorRegistry->clearError(key);
}

std::vector<ProtocolErrorEntry> LazyProtocolErrorRegistry::snapshotErrors() const {
    RuntimeHandle handle(host_.runtime(), false);
    if (!handle || !handle->protocolErrorRegistry) return {};
    return handle->protocolErrorRegistry->snapshotErrors();
}
