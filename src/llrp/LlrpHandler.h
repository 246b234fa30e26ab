#pragma once
#include <cstdint>

#include "foundation/ConnectionInfo.h"

// The handler of one LLRP vector, called by the dispatcher for every datagram whose root layer passed.
namespace NX::LLRP {

class ILlrpScheduler;
class LlrpLayer;
enum class PduError;

class LlrpHandler {
public:
    explicit LlrpHandler(uint32_t vector) : vector_(vector) {}
    LlrpHandler(const LlrpHandler&) = delete;
    LlrpHandler& operator=(const LlrpHandler&) = delete;
    virtual ~LlrpHandler() = default;

    // One datagram: `layer` (null is ignored) and `source` are valid only during the call; answers go
    // through `scheduler`. Each handler checks the lengths of its own PDUs; nothing is read past the end
    // of the root PDU. Runs on a socket receive thread.
    virtual void handle(const LlrpLayer* layer, const ConnectionInfo& source, ILlrpScheduler& scheduler) = 0;

    uint32_t vector() const { return vector_; }

protected:
    // Logs why the PDUs of a datagram were refused: warning "LLRP: dropping malformed PDU" (event
    // "protocol.llrp.probe", fields srcIp, len, vector, reason).
    void refusePdu(const LlrpLayer& layer, const ConnectionInfo& source, PduError error) const;

private:
    uint32_t vector_;
};

}  // namespace NX::LLRP
