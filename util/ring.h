// RING: an intrusive circular doubly linked list. A ring head is a RING whose
// links point to itself when empty; entries embed a RING and are found back
// with RING_TO_APPL. The ring owns nothing. Used by the event loop's timers.
#ifndef VORN_UTIL_RING_H
#define VORN_UTIL_RING_H

#include <cstddef>

namespace vorn {

struct RING {
    RING* succ;
    RING* pred;
};

// Makes an empty ring.
void ring_init(RING* ring);

// Inserts entry right after ring (at the front when ring is the head).
void ring_append(RING* ring, RING* entry);

// Inserts entry right before ring (at the back when ring is the head).
void ring_prepend(RING* ring, RING* entry);

// Unlinks entry and clears its links.
void ring_detach(RING* entry);

inline RING* ring_succ(RING* ring) { return ring->succ; }
inline RING* ring_pred(RING* ring) { return ring->pred; }

}  // namespace vorn

// The structure of type app_type whose member ring_member is *ring_ptr.
#define RING_TO_APPL(ring_ptr, app_type, ring_member) \
    ((app_type*)((char*)(ring_ptr)-offsetof(app_type, ring_member)))

#endif
