#pragma once
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

class Rideduvez;

// The two documents the demo seed stores besides its rows: the demo rig's alert rules and the site's
// dashboard workspace, both built from named items of the venue scene (the offline device of
// `network.offlineDeviceId`, the orchestra pit node and its RDM chains, the fly-gallery node, two device
// groups, the Art-Net and sACN generators). Stored JSON is compact with members in ascending key order.
//
// Threads and locks: any thread; the seed* functions hold the store lock through one StoreTransaction,
// which joins the caller's transaction (the demo seed's) as a savepoint. No state of their own.
namespace ks::demo {

// The rules present for this scene as (rule id, document), in ascending id order: "demo-fixtures-hot"
// when the orchestra pit node carries RDM fixtures, "demo-node-offline" when the offline device names a
// scene device. Missing items leave their rule out; a mistyped scene value throws (std::runtime_error
// naming it, or the JSON library's error).
std::vector<std::pair<std::string, nlohmann::json>> demoAlertRules(const nlohmann::json& scene);

// The site's dashboard workspace document: one dashboard "venue-overview" of four widgets. Throws
// std::runtime_error "Demo venue scene is missing a <protocol> DMX generator", "... missing device <id>"
// or "... missing group <name>" when a named item is absent.
nlohmann::json demoDashboardDocument(const nlohmann::json& scene);

// Inserts demoAlertRules into alert_rules of rig "demo" (revision 1, updated_at the process time
// source's wall clock in ms). Throws what the builder or the database throws; nothing written then.
void seedAlertRules(Rideduvez& store, const nlohmann::json& scene);

// Inserts the dashboard document as the "site" workspace (schema version 1, revision 1). The caller has
// removed any earlier "site" row (a second one violates the key). Throws like seedAlertRules.
void seedDashboardWorkspace(Rideduvez& store, const nlohmann::json& scene);

}  // namespace ks::demo
