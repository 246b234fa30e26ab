#pragma once
#include "catalogue/ProtocolErrorRegistry.h"

class KorvSetRuntimeHost;

// The running runtime's protocol-error registry through the runtime host. Without a runtime (or a bundle
// without a registry) raises and clears are dropped and the snapshot is empty. Threads: any.
class LazyProtocolErrorRegistry final : public IProtocolErrorRegistry {
public:
    explicit LazyProtocolErrorRegistry(KorvSetRuntimeHost& host);
    LazyProtocolErrorRegistry(const LazyProtocolErrorRegistry&) = delete;
    LazyProtocolErrorRegistry& operator=(const LazyProtocolErrorRegistry&) = delete;

    void raiseError(ProtocolErrorEntry entry) override;
    void clearError(const std::string& key) override;
    std::vector<ProtocolErrorEntry> snapshotErrors() const override;

private:
    KorvSetRuntimeHost& host_;
};
