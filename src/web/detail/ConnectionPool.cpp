/*
 * Chooses which connection to close when a limit is reached. Both functions copy strong references
 * to the sessions under sessionsMutex, release it, rank the candidates by a tuple in which the
 * smallest value loses, and evict at most one. makeRoom weighs HTTP and WebSocket sessions
 * together against the pool and peer limits, while makeReplyRoom looks only at HTTP sessions with
 * a slow reply.
 */
#include "web/detail/ConnectionPool.h"

#include "web/detail/Sessions.h"

#include <algorithm>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace web::detail {

Room makeRoom(HttpApp::Core& core, const std::string& peer) {
    const std::size_t cap = core.options.maxConnections;
    // The share is at least 1 but never above the pool: a configured 0 acts as 1, and 50 with a
    // pool of 20 acts as 20.
    const std::size_t peerCap = std::min(std::max<std::size_t>(core.options.maxConnectionsPerPeer, 1), cap);
    std::vector<std::shared_ptr<HttpSession>> http;
    std::vector<std::shared_ptr<WsSession>> ws;
    {
        std::lock_guard lock(core.sessionsMutex);
        // Expired entries would otherwise count towards the size check below and make the pool
        // look full.
        std::erase_if(core.httpSessions, [](const auto& entry) { return entry.second.expired(); });
        std::erase_if(core.wsSessions, [](const auto& entry) { return entry.second.expired(); });
        if (core.httpSessions.size() + core.wsSessions.size() < cap) {
            std::size_t ofPeer = 0;
            for (const auto& [id, weak] : core.httpSessions)
                if (const auto session = weak.lock(); session && session->peer() == peer)
                    ++ofPeer;
            for (const auto& [id, weak] : core.wsSessions)
                if (const auto session = weak.lock(); session && session->peer() == peer)
                    ++ofPeer;
            if (ofPeer < peerCap)
                return Room::Made;
        }
        for (const auto& [id, weak] : core.httpSessions)
            if (auto session = weak.lock())
                http.push_back(std::move(session));
        for (const auto& [id, weak] : core.wsSessions)
            if (auto session = weak.lock())
                ws.push_back(std::move(session));
    }
    // The lock is let go: closing a session takes it again. A peer at its share makes room among its
    // own connections only; a full pool takes from anyone, from the peers holding the most first.
    const bool total = http.size() + ws.size() >= cap;
    std::unordered_map<std::string, std::size_t> perPeer;
    for (const auto& session : http)
        ++perPeer[session->peer()];
    for (const auto& session : ws)
        ++perPeer[session->peer()];
    const bool peerFull = perPeer[peer] >= peerCap;
    if (!total && !peerFull)
        return Room::Made;
    // Lower is closed first: (peer not at its share, kind, the peer's connections (more first), stamp).
    using Rank = std::tuple<int, int, std::int64_t, std::uint64_t>;
    std::optional<Rank> best;
    std::shared_ptr<HttpSession> httpVictim;
    std::shared_ptr<WsSession> wsVictim;
    const auto consider = [&](const std::string& of, int kind, std::uint64_t since) {
        // With the peer at its share, closing a connection of someone else would not bring it
        // below that share.
        if (peerFull && of != peer)
            return false;
        const std::size_t held = perPeer[of];
        // With a share of 4, a peer holding 4 ranks before one holding 3, whatever the kind. Below
        // the share, kind decides first, then the count: it is negated so that 3 held (-3) sorts
        // before 1 held (-1). The smaller stamp, the longer wait, breaks the tie.
        const Rank rank{held >= peerCap ? 0 : 1, kind, -static_cast<std::int64_t>(held), since};
        if (best && !(rank < *best))
            return false;
        best = rank;
        return true;
    };
    // A session without a rank cannot be closed now and is passed over.
    for (const auto& session : http)
        if (const auto rank = session->roomRank(); rank && consider(session->peer(), rank->kind, rank->since)) {
            httpVictim = session;
            // Only one victim may remain, so a better candidate of one type clears the other.
            wsVictim.reset();
        }
    for (const auto& session : ws)
        if (consider(session->peer(), session->everSpoke() ? 3 : 2, session->quietSince())) {
            wsVictim = session;
            httpVictim.reset();
        }
    if (httpVictim) {
        httpVictim->evict();
        return Room::Made;
    }
    if (wsVictim) {
        wsVictim->evict();
        return Room::Made;
    }
    // Only sessions that could help count here: the peer's own when it is at its share, otherwise
    // any.
    for (const auto& session : http)
        if ((!peerFull || session->peer() == peer) && session->notJudgedYet())
            return Room::NotYet;
    return Room::None;
}

bool makeReplyRoom(HttpApp::Core& core) {
    std::vector<std::shared_ptr<HttpSession>> http;
    {
        std::lock_guard lock(core.sessionsMutex);
        for (const auto& [id, weak] : core.httpSessions)
            if (auto session = weak.lock())
                http.push_back(std::move(session));
    }
    // Lower is closed first: (the peer's reply bytes, more first; stamp).
    using Rank = std::pair<std::int64_t, std::uint64_t>;
    std::optional<Rank> best;
    std::shared_ptr<HttpSession> victim;
    for (const auto& session : http) {
        // No value means the session has no slow reply to give up, so it is not a candidate.
        const auto since = session->slowReplySince();
        if (!since)
            continue;
        // Negated for the same reason as above: a peer holding 3000 bytes (-3000) comes before one
        // holding 1000.
        const Rank rank{-static_cast<std::int64_t>(core.replyBytesOf(session->peer())), *since};
        if (!best || rank < *best) {
            best = rank;
            victim = session;
        }
    }
    if (!victim)
        return false;
    victim->evict();
    return true;
}

} // namespace web::detail
