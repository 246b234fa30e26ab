#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

class Rideduvez;

// The user-defined device groups of each rig (table groups). A group travels as a JSON object:
// "id", "name", "deviceIds" (the stored JSON value; [] for a new group) and "color" (absent when the group
// has none). Every statement is scoped by the rig: a group of another rig is never read, changed or
// deleted.
class IGroupRepository {
public:
    virtual ~IGroupRepository() = default;
    // The rig's groups in the database's order; an empty array for an empty rig id. Database errors and a
    // stored deviceIds that is not JSON are thrown.
    virtual nlohmann::json loadGroups(const std::string& rigId) const = 0;
    // A new group with a random id, no members and the colour when one is given and not empty. A JSON null
    // (logged warning) for an empty rig id; database errors are logged "GroupRepository::createGroup
    // failed" and thrown.
    virtual nlohmann::json createGroup(const std::string& rigId, const std::string& name,
                                       const std::optional<std::string>& color) const = 0;
    // Applies the members "name" (a string), "deviceIds" (any JSON value) and "color" (a string; null or ""
    // removes the colour) of an object patch; other members and a patch that is no object change nothing.
    // False when the group is not in the rig, for an empty rig id, and (logged "GroupRepository::updateGroup
    // failed") for a member of the wrong type or a database error, with nothing written.
    virtual bool updateGroup(const std::string& rigId, const std::string& groupId, const nlohmann::json& patch) const = 0;
    // True when the group was deleted. Database errors: logged "GroupRepository::deleteGroup failed", false.
    virtual bool deleteGroup(const std::string& rigId, const std::string& groupId) const = 0;
};

// Threads: any thread; each call holds the store lock, an update one write transaction, so concurrent
// patches of one group each apply to the row the previous one left.
//
// A load answers the groups it read last for the rig while the store's connection has made no change to any
// table since and no transaction is open (the rule of SettingsRepository::load); otherwise it reads the rows.
class GroupRepository final : public IGroupRepository {
public:
    explicit GroupRepository(Rideduvez& store);
    ~GroupRepository() override;

    nlohmann::json loadGroups(const std::string& rigId) const override;
    nlohmann::json createGroup(const std::string& rigId, const std::string& name,
                               const std::optional<std::string>& color) const override;
    bool updateGroup(const std::string& rigId, const std::string& groupId, const nlohmann::json& patch) const override;
    bool deleteGroup(const std::string& rigId, const std::string& groupId) const override;
    // How many loads read their rows from the store (the others answered the groups kept).
    std::size_t rowReads() const;

private:
    struct Kept;
    Rideduvez& store_;
    std::unique_ptr<Kept> kept_;
};
