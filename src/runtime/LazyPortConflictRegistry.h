#pragma once
#include "catalogue/PortConflictRegistry.h"

class KorvSetRuntimeHost;

// The running runtime's port-conflict registry through the runtime host. Without a runtime (or a bundle
// without a registry) a report is dropped and the snapshot is empty. Threads: any.
class LazyPortConflictRegistry final : public IPortConflictRegistry {
public:
    explicit LazyPortConflictRegistry(KorvSetRuntimeHost& host);
    LazyPortConflictRegistry(const LazyPortConflictRegistry&) = delete;
    LazyPortConflictRegistry& operator=(const LazyPortConflictRegistry&) = delete;

    void setConflict(uint16_t port, bool conflicted) override;
    std::vector<PortConflictEntry> snapshotConflicts() const override;

private:
    KorvSetRuntimeHost& host_;
};
