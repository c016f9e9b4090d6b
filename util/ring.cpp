// Intrusive circular doubly linked lists.
#include "util/ring.h"

namespace vorn {

// Links nodes in a circle where the head is an ordinary node, so insertion and removal need no
// empty-list case.
void ring_init(RING* ring) { ring->pred = ring->succ = ring; }

void ring_append(RING* ring, RING* entry) {
    entry->succ = ring->succ;
    entry->pred = ring;
    // Must run before ring->succ is overwritten; in an empty ring it sets the head's own pred.
    ring->succ->pred = entry;
    ring->succ = entry;
}

void ring_prepend(RING* ring, RING* entry) {
    entry->pred = ring->pred;
    entry->succ = ring;
    ring->pred->succ = entry;
    ring->pred = entry;
}

void ring_detach(RING* entry) {
    RING* succ = entry->succ;
    RING* pred = entry->pred;
    pred->succ = succ;
    succ->pred = pred;
    entry->succ = entry->pred = nullptr;
}

}  // namespace vorn
