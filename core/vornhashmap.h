// Vorn_HashMap: chained hash map keyed by VornString_Base (string to string,
// string to VornArray of strings), a thin wrapper over Vorn_Hashtable whose
// bucket counts come from VORNMAP_PRIME_LIST and whose nodes come from a
// pooling allocator (Vorn_Cached_Allocator) that carves fixed-size chunks
// from large blocks and returns them to the system only when it is destroyed.
// The map owns its pairs (and, unless one is supplied, its allocator).
// Nothing throws. One owner, one thread.
#ifndef VORN_CORE_VORNHASHMAP_H
#define VORN_CORE_VORNHASHMAP_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "core/vornalloc.h"
#include "core/vornarray.h"
#include "core/vornstring.h"

namespace vorn {

// Sink for the allocators' dump lines: discards them.
inline void vorn_trace_none(const char* /*fmt*/, ...) {}

// ---------------------------------------------------------------- pairs, hashing

template <class K, class V>
struct Vorn_Pair {
    typedef K first_type;
    typedef V second_type;
    const K first;
    V second;
    Vorn_Pair() : first(), second() {}
    Vorn_Pair(const K& k, const V& v) : first(k), second(v) {}
    Vorn_Pair(const Vorn_Pair& o) : first(o.first), second(o.second) {}
    Vorn_Pair& operator=(const Vorn_Pair&) = delete;
};

template <class P>
struct Vorn_Select1st {
    const typename P::first_type& operator()(const P& p) const { return p.first; }
};

template <class K>
struct Vorn_Hash;

// h = h * 5 + c over the text up to its first NUL, characters signed.
template <>
struct Vorn_Hash<VornString_Base> {
    uint32_t operator()(const VornString_Base& s) const {
        uint32_t h = 0;
        for (const char* p = s.data(); *p; ++p)
            h = h * 5u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
        return h;
    }
};

template <class K>
struct Vorn_Equal_To;

// Same object, or the same bytes over the whole length. Two empty keys are
// equal (VornString_Base::equals on its own never calls an empty string
// equal to anything non-null, which would let "" be stored many times and
// never be found).
template <>
struct Vorn_Equal_To<VornString_Base> {
    bool operator()(const VornString_Base& a, const VornString_Base& b) const {
        if (&a == &b) return true;
        if (a.length() == 0 || b.length() == 0) return a.length() == b.length();
        return a.equals(b.data(), b.length(), 0) != 0;
    }
};

// Case-insensitive variants for ASCII letters (hash over folded characters).
struct Vorn_HashIgnoreCase {
    uint32_t operator()(const VornString_Base& s) const {
        uint32_t h = 0;
        for (const char* p = s.data(); *p; ++p)
            h = h * 5u + static_cast<uint32_t>(vorn_tolower(static_cast<signed char>(*p)));
        return h;
    }
};

struct Vorn_EqualIgnoreCase_To {
    bool operator()(const VornString_Base& a, const VornString_Base& b) const {
        if (&a == &b) return true;
        if (a.length() == 0 || b.length() == 0) return a.length() == b.length();
        return a.equals(b.data(), b.length(), 1) != 0;
    }
};

// The 28 bucket counts, ascending.
inline constexpr uint32_t VORNMAP_NUM_PRIMES = 28;
inline constexpr uint32_t VORNMAP_PRIME_LIST[VORNMAP_NUM_PRIMES] = {
    53u,        97u,        193u,       389u,       769u,        1543u,       3079u,
    6151u,      12289u,     24593u,     49157u,     98317u,      196613u,     393241u,
    786433u,    1572869u,   3145739u,   6291469u,   12582917u,   25165843u,   50331653u,
    100663319u, 201326611u, 402653189u, 805306457u, 1610612741u, 3221225473u, 4294967291u};

// First element of [first, last) not below value (binary search).
template <class It, class T>
It vorn_lower_bound(It first, It last, const T& value) {
    ptrdiff_t len = last - first;
    while (len > 0) {
        const ptrdiff_t half = len / 2;
        It mid = first + half;
        if (*mid < value) {
            first = mid + 1;
            len -= half + 1;
        } else {
            len = half;
        }
    }
    return first;
}

// Bucket count for a hint: the first prime not below it, else the last one.
inline uint32_t vorn_next_prime(uint64_t n) {
    const uint32_t* end = VORNMAP_PRIME_LIST + VORNMAP_NUM_PRIMES;
    const uint32_t* p = vorn_lower_bound(VORNMAP_PRIME_LIST, end, n);
    return p == end ? end[-1] : *p;
}

// ---------------------------------------------------------------- block record

template <class T>
class Vorn_Unbounded_Set;

template <class T>
struct Vorn_Unbounded_Set_Node {
    T item;
    Vorn_Unbounded_Set_Node* next;
};

template <class T>
class Vorn_Unbounded_Set_Iterator {
  public:
    explicit Vorn_Unbounded_Set_Iterator(const Vorn_Unbounded_Set<T>& s)
        : m_set(s), m_cur(s.m_sentinel ? s.m_sentinel->next : nullptr) {}
    // 1 and the current item in *out while items remain, else 0.
    int next(T*& out) {
        if (done()) return 0;
        out = &m_cur->item;
        return 1;
    }
    int advance() {
        if (done()) return 0;
        m_cur = m_cur->next;
        return !done();
    }
    int done() const { return m_cur == nullptr || m_cur == m_set.m_sentinel; }

  private:
    const Vorn_Unbounded_Set<T>& m_set;
    Vorn_Unbounded_Set_Node<T>* m_cur;
};

// Circular singly linked list with a sentinel: insert_tail stores the item in
// the sentinel and appends a fresh sentinel; find plants the item in the
// sentinel so the scan needs no end test.
template <class T>
class Vorn_Unbounded_Set {
    friend class Vorn_Unbounded_Set_Iterator<T>;
    typedef Vorn_Unbounded_Set_Node<T> Node;

  public:
    Vorn_Unbounded_Set() : m_sentinel(newNode()), m_size(0) {
        if (m_sentinel) m_sentinel->next = m_sentinel;
    }
    Vorn_Unbounded_Set(const Vorn_Unbounded_Set&) = delete;
    Vorn_Unbounded_Set& operator=(const Vorn_Unbounded_Set&) = delete;
    ~Vorn_Unbounded_Set() {
        reset();
        delete m_sentinel;
        m_sentinel = nullptr;
    }

    // 0, or -1 with errno ENOMEM when no node can be had (set unchanged).
    int insert_tail(const T& item) {
        if (!m_sentinel) {
            m_sentinel = newNode();
            if (!m_sentinel) return -1;
            m_sentinel->next = m_sentinel;
        }
        Node* fresh = newNode();
        if (!fresh) return -1;
        m_sentinel->item = item;
        fresh->next = m_sentinel->next;
        m_sentinel->next = fresh;
        m_sentinel = fresh;
        ++m_size;
        return 0;
    }
    // 0 when item is present, else -1.
    int find(const T& item) const {
        if (!m_sentinel) return -1;
        m_sentinel->item = item;
        Node* p = m_sentinel->next;
        while (!(p->item == item)) p = p->next;
        return p == m_sentinel ? -1 : 0;
    }
    size_t size() const { return m_size; }
    // Frees every node but the sentinel.
    void reset() {
        if (!m_sentinel) return;
        Node* p = m_sentinel->next;
        while (p != m_sentinel) {
            Node* n = p->next;
            delete p;
            p = n;
        }
        m_sentinel->next = m_sentinel;
        m_size = 0;
    }

  private:
    static Node* newNode() {
        if (vorn_core_alloc_fails(sizeof(Node))) return nullptr;
        Node* n = new (std::nothrow) Node();
        if (!n) errno = ENOMEM;
        return n;
    }

    Node* m_sentinel;
    size_t m_size;
};

// ---------------------------------------------------------------- free lists

// A free chunk: its first word links to the next free chunk.
struct Vorn_Cached_Mem_Pool_Node {
    Vorn_Cached_Mem_Pool_Node* next;
};

class Vorn_Free_List {
  public:
    virtual ~Vorn_Free_List() {}
    virtual void add(Vorn_Cached_Mem_Pool_Node* chunk) = 0;
    virtual Vorn_Cached_Mem_Pool_Node* remove() = 0;
    // Takes a run of count chunks adjacent in memory (ascending addresses);
    // returns its lowest chunk, or null when no such run is free.
    virtual Vorn_Cached_Mem_Pool_Node* remove(size_t count) = 0;
    virtual size_t size() const = 0;
    virtual void resize(size_t count) = 0;
    virtual void dump() const = 0;
};

// Mode 2 (the only one the tables use) is a pure free list: it keeps every
// chunk it is given, however many. Other modes bound it: chunks beyond the
// high-water mark are deleted, and remove() refills by the increment at the
// low-water mark. Chunks of those modes are individual new[] blocks of the
// list's own, so only a mode-2 list may be fed chunks carved from a block.
class Vorn_Cached_Free_List : public Vorn_Free_List {
  public:
    enum { PURE_FREE_LIST = 2 };

    Vorn_Cached_Free_List(int mode, size_t chunk_size, size_t prealloc, size_t lwm, size_t hwm,
                          size_t inc)
        : m_mode(mode),
          m_head(nullptr),
          m_lwm(lwm),
          m_hwm(hwm),
          m_inc(inc),
          m_size(0),
          m_one_chunk_size(chunk_size < sizeof(Vorn_Cached_Mem_Pool_Node)
                               ? sizeof(Vorn_Cached_Mem_Pool_Node)
                               : chunk_size) {
        if (m_mode != PURE_FREE_LIST && prealloc) allocate(prealloc);
    }
    Vorn_Cached_Free_List(const Vorn_Cached_Free_List&) = delete;
    Vorn_Cached_Free_List& operator=(const Vorn_Cached_Free_List&) = delete;
    ~Vorn_Cached_Free_List() override {
        // Mode-2 chunks belong to the blocks of the allocator; only the
        // list's own chunks are deleted here.
        if (m_mode != PURE_FREE_LIST) deallocate(m_size);
        m_head = nullptr;
        m_size = 0;
    }

    void add(Vorn_Cached_Mem_Pool_Node* chunk) override {
        if (!chunk) return;
        if (m_mode != PURE_FREE_LIST && m_size >= m_hwm) {
            delete[] reinterpret_cast<char*>(chunk);
            return;
        }
        chunk->next = m_head;
        m_head = chunk;
        ++m_size;
    }
    Vorn_Cached_Mem_Pool_Node* remove() override {
        if (m_mode != PURE_FREE_LIST && m_size <= m_lwm) allocate(m_inc);
        Vorn_Cached_Mem_Pool_Node* c = m_head;
        if (c) {
            m_head = c->next;
            --m_size;
        }
        return c;
    }
    Vorn_Cached_Mem_Pool_Node* remove(size_t count) override {
        if (count == 0) return nullptr;
        if (count == 1) return remove();
        // A run is count consecutive list entries, each one chunk below the
        // one before it in memory; that is how a fresh block is pushed.
        Vorn_Cached_Mem_Pool_Node* before = nullptr;  // entry preceding the run
        Vorn_Cached_Mem_Pool_Node* start = m_head;
        while (start) {
            Vorn_Cached_Mem_Pool_Node* p = start;
            size_t len = 1;
            while (len < count && p->next &&
                   reinterpret_cast<char*>(p->next) + m_one_chunk_size ==
                       reinterpret_cast<char*>(p)) {
                p = p->next;
                ++len;
            }
            if (len == count) {
                Vorn_Cached_Mem_Pool_Node* after = p->next;
                if (before)
                    before->next = after;
                else
                    m_head = after;
                m_size -= count;
                return p;  // lowest address of the run
            }
            // Restart after the broken run.
            before = p;
            start = p->next;
        }
        return nullptr;
    }
    size_t size() const override { return m_size; }
    void resize(size_t count) override {
        if (m_mode == PURE_FREE_LIST) return;
        if (count > m_size)
            allocate(count - m_size);
        else
            deallocate(m_size - count);
    }
    void dump() const override {
        vorn_trace_none("_mode = %d, _lwm = %d, _inc = %d, _size = %d", m_mode,
                        static_cast<int>(m_lwm), static_cast<int>(m_inc), static_cast<int>(m_size));
        vorn_trace_none("_one_chunk_size = %d", static_cast<int>(m_one_chunk_size));
        vorn_trace_none(" (first)    --> [0]");
        vorn_trace_none("_one_chunk_size = %d", static_cast<int>(m_one_chunk_size));
    }

    // Own chunks (modes other than 2): adds count new chunks / deletes up to
    // count chunks from the front.
    virtual void allocate(size_t count) {
        for (size_t i = 0; i < count; ++i) {
            char* c = vorn_core_new_block(m_one_chunk_size);
            if (!c) {
                errno = ENOMEM;
                return;
            }
            Vorn_Cached_Mem_Pool_Node* n = reinterpret_cast<Vorn_Cached_Mem_Pool_Node*>(c);
            n->next = m_head;
            m_head = n;
            ++m_size;
        }
    }
    virtual void deallocate(size_t count) {
        for (size_t i = 0; i < count && m_head; ++i) {
            Vorn_Cached_Mem_Pool_Node* n = m_head;
            m_head = n->next;
            --m_size;
            delete[] reinterpret_cast<char*>(n);
        }
    }

    size_t chunk_size() const { return m_one_chunk_size; }
    // Drops every chunk without touching it (their blocks are gone).
    void forget() {
        m_head = nullptr;
        m_size = 0;
    }

  private:
    int m_mode;
    Vorn_Cached_Mem_Pool_Node* m_head;
    size_t m_lwm;
    size_t m_hwm;
    size_t m_inc;
    size_t m_size;
    size_t m_one_chunk_size;
};

// ---------------------------------------------------------------- allocators

// Slots: malloc, calloc (bytes), calloc (count), free, free (bytes), dump.
// Not deleted through this base (protected destructor).
class Vorn_Allocator {
  public:
    virtual void* malloc(size_t bytes) = 0;
    virtual void* calloc(size_t bytes, char fill = 0) = 0;
    virtual void* calloc(size_t count, size_t elem_size, char fill = 0) = 0;
    virtual void free(void* ptr) = 0;
    virtual void free(void* ptr, size_t bytes) = 0;
    virtual void dump() const = 0;

  protected:
    ~Vorn_Allocator() {}
};

// Node allocator on the general heap, one node at a time.
template <class T>
class Vorn_New_Allocator : public Vorn_Allocator {
  public:
    Vorn_New_Allocator() {}
    Vorn_New_Allocator(const Vorn_New_Allocator&) = delete;
    Vorn_New_Allocator& operator=(const Vorn_New_Allocator&) = delete;

    void* malloc(size_t bytes) override { return vorn_core_malloc(bytes ? bytes : 1); }
    void* calloc(size_t bytes, char fill = 0) override {
        void* p = malloc(bytes);
        if (p) std::memset(p, fill, bytes);
        return p;
    }
    void* calloc(size_t count, size_t elem_size, char fill = 0) override {
        if (elem_size && count > static_cast<size_t>(-1) / elem_size) {
            errno = ENOMEM;
            return nullptr;
        }
        return calloc(count * elem_size, fill);
    }
    void free(void* ptr) override { vorn_core_free(ptr); }
    void free(void* ptr, size_t) override { vorn_core_free(ptr); }
    void dump() const override {}

    virtual ~Vorn_New_Allocator() {}
    // Storage for count nodes (not constructed); null on failure.
    virtual T* allocate(size_t count) { return static_cast<T*>(calloc(count, sizeof(T), 0)); }
    virtual T* allocate() { return static_cast<T*>(malloc(sizeof(T))); }
    virtual void deallocate(T* node, size_t) { free(node); }
    virtual void deallocate(T* node) { free(node); }
};

// Pooling node allocator: fixed-size chunks (the node size rounded up to 8)
// cut from blocks of many chunks, recycled through a pure free list, and
// returned to the system only by the destructor. Each expansion adds twice
// the chunks obtained so far (at least 16): 16, +32, +96, +288, ...
template <class T>
class Vorn_Cached_Allocator : public Vorn_New_Allocator<T> {
  public:
    // A pool of n chunks to start with.
    explicit Vorn_Cached_Allocator(size_t n = 16)
        : _chunks_size(0),
          _one_chunk_size((sizeof(T) + 7) & ~static_cast<size_t>(7)),
          _free_list(Vorn_Cached_Free_List::PURE_FREE_LIST, _one_chunk_size, 0, 0, 25000, 100) {
        expand_chunks(n);
    }
    ~Vorn_Cached_Allocator() override { release(); }

    // One chunk when bytes fit in it; a run of adjacent chunks below 9 of
    // them; malloc for 9 chunks or more. Null on failure.
    void* malloc(size_t bytes) override {
        const size_t k = chunksFor(bytes);
        if (k <= 1) return allocate();
        if (k >= 9) return vorn_core_malloc(bytes);
        Vorn_Cached_Mem_Pool_Node* run = _free_list.remove(k);
        if (!run) {
            expand_chunks(k);
            run = _free_list.remove(k);
        }
        return run;
    }
    // The callocs are Vorn_New_Allocator's: they fill what this malloc
    // hands out.

    // One chunk back to the pool; null is ignored.
    void free(void* ptr) override {
        if (ptr) _free_list.add(static_cast<Vorn_Cached_Mem_Pool_Node*>(ptr));
    }
    // Releases what malloc(bytes) returned.
    void free(void* ptr, size_t bytes) override {
        if (!ptr) return;
        const size_t k = chunksFor(bytes);
        if (k >= 9) {
            vorn_core_free(ptr);
            return;
        }
        if (k <= 1) {
            free(ptr);
            return;
        }
        // Highest chunk first, so the run is pushed back the way a fresh
        // block is and can be found again.
        char* base = static_cast<char*>(ptr);
        for (size_t i = 0; i < k; ++i)
            _free_list.add(
                reinterpret_cast<Vorn_Cached_Mem_Pool_Node*>(base + (k - 1 - i) * _one_chunk_size));
    }
    void dump() const override {
        dumpAllocator();
        _free_list.dump();
        dumpAllocator();
    }

    T* allocate(size_t count) override { return static_cast<T*>(malloc(count * sizeof(T))); }
    // One chunk; expands the pool when none is free; null when none can be had.
    T* allocate() override {
        if (_free_list.size() == 0) expand_chunks(1);
        return reinterpret_cast<T*>(_free_list.remove());
    }
    void deallocate(T* node, size_t count) override { free(node, count * sizeof(T)); }
    void deallocate(T* node) override { free(node); }

    // Adds n chunks (n < 2: twice the chunks obtained so far, at least 16).
    // On failure errno is ENOMEM and the pool is unchanged.
    void expand_chunks(size_t n) {
        if (n < 2) {
            n = 2 * (_chunks_size / _one_chunk_size);
            if (n < 16) n = 16;
        }
        if (n > static_cast<size_t>(-1) / _one_chunk_size) {
            errno = ENOMEM;
            return;
        }
        const size_t bytes = n * _one_chunk_size;
        char* block = vorn_core_new_block(bytes);
        if (!block) {
            errno = ENOMEM;
            return;
        }
        if (_allocated_chunks.find(block) != 0 && _allocated_chunks.insert_tail(block) != 0) {
            // A block that cannot be recorded could never be released.
            delete[] block;
            errno = ENOMEM;
            return;
        }
        _chunks_size += bytes;
        for (size_t i = 0; i < n; ++i)
            _free_list.add(
                reinterpret_cast<Vorn_Cached_Mem_Pool_Node*>(block + i * _one_chunk_size));
    }

    // Introspection for tests and dump().
    size_t chunks_size() const { return _chunks_size; }
    size_t chunk_count() const { return _chunks_size / _one_chunk_size; }
    size_t one_chunk_size() const { return _one_chunk_size; }
    size_t free_count() const { return _free_list.size(); }
    size_t block_count() const { return _allocated_chunks.size(); }

  private:
    size_t chunksFor(size_t bytes) const {
        return bytes == 0 ? 1 : (bytes + _one_chunk_size - 1) / _one_chunk_size;
    }
    void dumpAllocator() const {
        vorn_trace_none("sizeof(Vorn_Cached_Allocator<T>) = %d",
                        static_cast<int>(sizeof(Vorn_Cached_Allocator<T>)));
        vorn_trace_none("_chunks_size = %d", static_cast<int>(_chunks_size));
        vorn_trace_none("_allocated_chunks.size() = %d",
                        static_cast<int>(_allocated_chunks.size()));
        vorn_trace_none("_free_list.size() = %d", static_cast<int>(_free_list.size()));
    }
    void release() {
        Vorn_Unbounded_Set_Iterator<char*> it(_allocated_chunks);
        char** block;
        while (it.next(block)) {
            delete[] * block;
            it.advance();
        }
        _allocated_chunks.reset();
        _free_list.forget();
        _chunks_size = 0;
    }

    Vorn_Unbounded_Set<char*> _allocated_chunks;
    size_t _chunks_size;
    size_t _one_chunk_size;
    Vorn_Cached_Free_List _free_list;
};

// ---------------------------------------------------------------- table

template <class Val>
struct Vorn_Hashtable_Node {
    Vorn_Hashtable_Node* next;
    Val val;
    explicit Vorn_Hashtable_Node(const Val& v) : next(nullptr), val(v) {}
};

template <class Val, class Key, class HashFcn, class ExtractKey, class EqualKey>
class Vorn_Hashtable;

// A node pointer and its table; the end iterator has a null node.
template <class Val, class Key, class HashFcn, class ExtractKey, class EqualKey, bool Const>
class Vorn_Hashtable_Iterator {
    typedef Vorn_Hashtable<Val, Key, HashFcn, ExtractKey, EqualKey> Table;
    typedef Vorn_Hashtable_Node<Val> Node;
    typedef typename std::conditional<Const, const Table*, Table*>::type TablePtr;
    friend class Vorn_Hashtable<Val, Key, HashFcn, ExtractKey, EqualKey>;
    friend class Vorn_Hashtable_Iterator<Val, Key, HashFcn, ExtractKey, EqualKey, !Const>;

  public:
    typedef typename std::conditional<Const, const Val&, Val&>::type reference;
    typedef typename std::conditional<Const, const Val*, Val*>::type pointer;

    Vorn_Hashtable_Iterator() : _cur(nullptr), _ht(nullptr) {}
    Vorn_Hashtable_Iterator(Node* n, TablePtr t) : _cur(n), _ht(t) {}
    // Non-const to const.
    template <bool C2, class = typename std::enable_if<Const && !C2>::type>
    Vorn_Hashtable_Iterator(
        const Vorn_Hashtable_Iterator<Val, Key, HashFcn, ExtractKey, EqualKey, C2>& o)
        : _cur(o._cur), _ht(o._ht) {}

    reference operator*() const { return _cur->val; }
    pointer operator->() const { return &_cur->val; }
    Vorn_Hashtable_Iterator& operator++() {
        _cur = _ht->nextNode(_cur);
        return *this;
    }
    Vorn_Hashtable_Iterator operator++(int) {
        Vorn_Hashtable_Iterator old = *this;
        ++*this;
        return old;
    }
    template <bool C2>
    bool operator==(
        const Vorn_Hashtable_Iterator<Val, Key, HashFcn, ExtractKey, EqualKey, C2>& o) const {
        return _cur == o._cur;
    }
    template <bool C2>
    bool operator!=(
        const Vorn_Hashtable_Iterator<Val, Key, HashFcn, ExtractKey, EqualKey, C2>& o) const {
        return _cur != o._cur;
    }

  private:
    Node* _cur;
    TablePtr _ht;
};

// Separate chaining over a VornVector of chain heads. The table grows (to
// the next prime) before an insertion whenever the element count reaches the
// bucket count. Nodes come from the allocator given at construction, or from
// a Vorn_Cached_Allocator the table creates and owns.
template <class Val, class Key, class HashFcn, class ExtractKey, class EqualKey>
class Vorn_Hashtable {
  public:
    typedef Vorn_Hashtable_Node<Val> Node;
    typedef Vorn_New_Allocator<Node> allocator_type;
    typedef Vorn_Hashtable_Iterator<Val, Key, HashFcn, ExtractKey, EqualKey, false> iterator;
    typedef Vorn_Hashtable_Iterator<Val, Key, HashFcn, ExtractKey, EqualKey, true> const_iterator;
    friend class Vorn_Hashtable_Iterator<Val, Key, HashFcn, ExtractKey, EqualKey, false>;
    friend class Vorn_Hashtable_Iterator<Val, Key, HashFcn, ExtractKey, EqualKey, true>;

    // hint 100 gives 193 buckets. A null allocator makes the table create
    // (and own) a pool for 16 nodes.
    explicit Vorn_Hashtable(uint32_t hint = 100, allocator_type* alloc = nullptr)
        : _allocator(alloc), _owns_allocator(0), _num_elements(0) {
        if (!_allocator) {
            if (!vorn_core_alloc_fails(sizeof(Vorn_Cached_Allocator<Node>)))
                _allocator = new (std::nothrow) Vorn_Cached_Allocator<Node>(16);
            _owns_allocator = _allocator != nullptr;
        }
        initBuckets(hint);
    }
    // Copies every pair into a table with its own allocator.
    Vorn_Hashtable(const Vorn_Hashtable& o) : Vorn_Hashtable(100, nullptr) { copyPairs(o); }
    Vorn_Hashtable& operator=(const Vorn_Hashtable& o) {
        if (this != &o) {
            clear();
            copyPairs(o);
        }
        return *this;
    }
    ~Vorn_Hashtable() {
        clear();
        if (_scratch_live) reinterpret_cast<Val*>(_scratch)->~Val();
        if (_owns_allocator) delete _allocator;
        _allocator = nullptr;
    }

    uint32_t size() const { return _num_elements; }
    bool empty() const { return _num_elements == 0; }
    uint32_t bucket_count() const { return _buckets.size(); }

    iterator begin() { return iterator(firstNode(0), this); }
    iterator end() { return iterator(nullptr, this); }
    const_iterator begin() const { return const_iterator(firstNode(0), this); }
    const_iterator end() const { return const_iterator(nullptr, this); }

    iterator find(const Key& key) { return iterator(findNode(key), this); }
    const_iterator find(const Key& key) const { return const_iterator(findNode(key), this); }

    // The stored pair with obj's key, inserting a copy of obj when the key is
    // absent. Null (errno ENOMEM, table unchanged) when no node can be had.
    Val* find_or_insert_ptr(const Val& obj) {
        resize(static_cast<uint64_t>(_num_elements) + 1);
        const uint32_t n = _buckets.size();
        if (n == 0 || !_allocator) {
            errno = ENOMEM;
            return nullptr;
        }
        const Key& key = _get_key(obj);
        const uint32_t b = _hash(key) % n;
        for (Node* p = _buckets[b]; p; p = p->next)
            if (_equals(_get_key(p->val), key)) return &p->val;
        Node* node = _allocator->allocate();
        if (!node) {
            errno = ENOMEM;
            return nullptr;
        }
        new (node) Node(obj);
        node->next = _buckets[b];
        _buckets[b] = node;
        ++_num_elements;
        return &node->val;
    }

    // As find_or_insert_ptr, but by reference. When no node can be had the
    // pair is not stored: the result is then a scratch copy of obj held by
    // the table (overwritten by the next failed insertion), so writes to it
    // are lost rather than corrupting memory.
    Val& find_or_insert(const Val& obj) {
        Val* v = find_or_insert_ptr(obj);
        if (v) return *v;
        if (_scratch_live) reinterpret_cast<Val*>(_scratch)->~Val();
        _scratch_live = true;
        return *new (_scratch) Val(obj);
    }

    // Removes the pair with that key; the number removed (0 or 1).
    uint32_t erase(const Key& key) {
        const uint32_t n = _buckets.size();
        if (n == 0) return 0;
        const uint32_t b = _hash(key) % n;
        Node* first = _buckets[b];
        if (!first) return 0;
        uint32_t erased = 0;
        Node* prev = first;
        for (Node* p = first->next; p; p = prev->next) {
            if (_equals(_get_key(p->val), key)) {
                prev->next = p->next;
                deleteNode(p);
                ++erased;
            } else {
                prev = p;
            }
        }
        if (_equals(_get_key(first->val), key)) {
            _buckets[b] = first->next;
            deleteNode(first);
            ++erased;
        }
        return erased;
    }

    // Destroys every pair; the bucket count stays. An empty table is left
    // as it is rather than walked bucket by bucket.
    void clear() {
        if (_num_elements == 0) return;
        const uint32_t n = _buckets.size();
        for (uint32_t i = 0; i < n; ++i) {
            Node* p = _buckets[i];
            while (p) {
                Node* next = p->next;
                deleteNode(p);
                p = next;
            }
            _buckets[i] = nullptr;
        }
        _num_elements = 0;
    }

    // Grows the bucket table for at least hint elements (to the next prime);
    // when the new table cannot be had the old one stays.
    void resize(uint64_t hint) {
        const uint32_t old_n = _buckets.size();
        if (hint <= old_n) return;
        const uint32_t n = vorn_next_prime(hint);
        if (n <= old_n) return;
        VornVector<Node*> tmp;
        if (tmp.insert(0, nullptr, n) < 0) return;
        for (uint32_t i = 0; i < old_n; ++i) {
            Node* p = _buckets[i];
            while (p) {
                _buckets[i] = p->next;
                const uint32_t b = _hash(_get_key(p->val)) % n;
                p->next = tmp[b];
                tmp[b] = p;
                p = _buckets[i];
            }
        }
        _buckets.swap(tmp);
    }

    // Number of pairs in bucket i (tests and diagnostics).
    uint32_t elems_in_bucket(uint32_t i) const {
        uint32_t k = 0;
        for (Node* p = _buckets[i]; p; p = p->next) ++k;
        return k;
    }

    allocator_type* get_allocator() const { return _allocator; }

  private:
    void initBuckets(uint32_t hint) { _buckets.insert(0, nullptr, vorn_next_prime(hint)); }
    void copyPairs(const Vorn_Hashtable& o) {
        resize(o._buckets.size());
        for (const_iterator it = o.begin(); it != o.end(); ++it) find_or_insert_ptr(*it);
    }
    Node* findNode(const Key& key) const {
        const uint32_t n = _buckets.size();
        if (n == 0) return nullptr;
        for (Node* p = _buckets[_hash(key) % n]; p; p = p->next)
            if (_equals(_get_key(p->val), key)) return p;
        return nullptr;
    }
    Node* firstNode(uint32_t from) const {
        const uint32_t n = _buckets.size();
        for (uint32_t i = from; i < n; ++i)
            if (_buckets[i]) return _buckets[i];
        return nullptr;
    }
    Node* nextNode(Node* cur) const {
        if (!cur) return nullptr;
        if (cur->next) return cur->next;
        const uint32_t b = _hash(_get_key(cur->val)) % _buckets.size();
        return firstNode(b + 1);
    }
    void deleteNode(Node* p) {
        p->~Node();
        _allocator->deallocate(p);
        --_num_elements;
    }

    allocator_type* _allocator;
    int _owns_allocator;
    HashFcn _hash;
    EqualKey _equals;
    ExtractKey _get_key;
    VornVector<Node*> _buckets;
    uint32_t _num_elements;
    bool _scratch_live = false;
    alignas(Val) unsigned char _scratch[sizeof(Val)];
};

// The map interface over a table of Vorn_Pair<K, V>.
template <class K, class V, class HashFcn = Vorn_Hash<K>, class EqualKey = Vorn_Equal_To<K>>
class Vorn_HashMap {
  public:
    typedef Vorn_Pair<K, V> value_type;
    typedef K key_type;
    typedef V mapped_type;
    typedef Vorn_Hashtable<value_type, K, HashFcn, Vorn_Select1st<value_type>, EqualKey> table_type;
    typedef typename table_type::iterator iterator;
    typedef typename table_type::const_iterator const_iterator;
    typedef typename table_type::allocator_type allocator_type;

    // 193 buckets; nodes from alloc, or from a pool the map owns.
    explicit Vorn_HashMap(allocator_type* alloc = nullptr) : _ht(100, alloc) {}
    Vorn_HashMap(const Vorn_HashMap& o) : _ht(o._ht) {}
    Vorn_HashMap& operator=(const Vorn_HashMap& o) {
        _ht = o._ht;
        return *this;
    }
    virtual ~Vorn_HashMap() {}

    uint32_t size() const { return _ht.size(); }
    bool empty() const { return _ht.empty(); }
    uint32_t bucket_count() const { return _ht.bucket_count(); }

    iterator begin() { return _ht.begin(); }
    iterator end() { return _ht.end(); }
    const_iterator begin() const { return _ht.begin(); }
    const_iterator end() const { return _ht.end(); }

    iterator find(const K& key) { return _ht.find(key); }
    const_iterator find(const K& key) const { return _ht.find(key); }
    // See Vorn_Hashtable::find_or_insert and find_or_insert_ptr for the
    // out-of-memory result.
    value_type& find_or_insert(const value_type& obj) { return _ht.find_or_insert(obj); }
    value_type* find_or_insert_ptr(const value_type& obj) { return _ht.find_or_insert_ptr(obj); }
    // The result is always a stored pair or the table's scratch pair, never
    // the local one; at -O3 the compiler cannot see that through the
    // inlined insertion and warns, so the warning is off for this function.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wreturn-local-addr"
#endif
    V& operator[](const K& key) {
        const value_type fresh(key, V());
        if (value_type* v = _ht.find_or_insert_ptr(fresh)) return v->second;
        return _ht.find_or_insert(fresh).second;
    }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    uint32_t erase(const K& key) { return _ht.erase(key); }
    void clear() { _ht.clear(); }
    void resize(uint64_t hint) { _ht.resize(hint); }
    uint32_t elems_in_bucket(uint32_t i) const { return _ht.elems_in_bucket(i); }
    allocator_type* get_allocator() const { return _ht.get_allocator(); }

  private:
    table_type _ht;
};

// The two maps of the system.
typedef Vorn_HashMap<VornString_Base, VornString_Base> Vorn_StringMap;
typedef Vorn_HashMap<VornString_Base, VornArray<VornString_Base>> Vorn_StringArrayMap;

}  // namespace vorn

#endif  // VORN_CORE_VORNHASHMAP_H
