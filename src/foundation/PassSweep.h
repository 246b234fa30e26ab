#pragma once

namespace ks {

// The end of a pass over a cache whose entries carry an `asked` mark (set when the pass asked for the
// entry): drops the entries the pass did not ask for and clears the mark of the others for the next pass.
template <class Map>
void sweepUnasked(Map& entries) {
    for (auto it = entries.begin(); it != entries.end();) {
        if (!it->second.asked) {
            it = entries.erase(it);
            continue;
        }
        it->second.asked = false;
        ++it;
    }
}

}  // namespace ks
