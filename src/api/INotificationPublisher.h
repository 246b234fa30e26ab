#pragma once
#include <string>

// Where services post short informational texts for connected clients ("Rig reset").
class INotificationPublisher {
public:
    virtual ~INotificationPublisher() = default;
    virtual void publishInfo(const std::string& text) = 0;
};
