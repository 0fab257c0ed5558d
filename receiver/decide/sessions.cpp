/*
 * Keeps the table of uploads under way, finds sessions by name, tag or machine, and picks which
 * one to give up when a limit is reached. A caller takes a slot, fills in name, size and owner,
 * then calls add(), which links it into a hash bucket, its machine's chain and the activity list.
 * touch() moves it to the front, start_completing() takes it off the activity lists, and remove()
 * clears and frees the slot. Links are slot indices, with -1 for none. A separate ring of records
 * is handled first.
 */
#include "receiver/decide/sessions.h"

#include <algorithm>

#include "net/ipv4.h"
#include "receiver/decide/validate.h"

namespace receiver {
namespace {

// A power of two lets a hash be masked with size - 1, and at least two buckets per slot keep
// chains short: 20 slots give 64 buckets.
size_t bucket_count(int uploads) {
    size_t n = 16;
    while (n < 2 * static_cast<size_t>(uploads)) n *= 2;
    return n;
}

}  // namespace

// At least one record, because drop_oldest() takes a remainder by the size.
LeftWrites::LeftWrites(size_t most) : records_(most > 0 ? most : 1) {}

void LeftWrites::drop_oldest() {
    // Only the start moves, wrapping at the end: with 4 records it goes from 3 to 0. The ring must
    // hold something when this is called.
    first_ = (first_ + 1) % records_.size();
    --count_;
}

// Compares the hash alone, so a different record with an equal hash matches too. The overload
// below compares the whole id.
uint64_t LeftWrites::mark_of(uint32_t hash) const {
    return newest([hash](const Record& r) { return r.hash == hash; });
}

uint64_t LeftWrites::mark_of(const FileId& id) const {
    return newest([&id](const Record& r) { return r.id == id; });
}

// With most_ at 1000, a share of 100 makes blocks of 100, while a share of 0 or 1000 puts the
// whole table in one block. block_ is computed from most_, so most_ must be declared before it.
Sessions::Sessions(int uploads, int per_host, int open_files, bool names_across_machines, int share)
    : most_(uploads > 0 ? uploads : 1),
      block_(share > 0 && share < most_ ? share : most_),
      per_host_(per_host < 1 ? 1 : per_host),
      names_across_machines_(names_across_machines) {
    max_open_ = open_files > 0 ? std::min(open_files, most_) : most_;
    completing_.reserve(static_cast<size_t>(block_));
    grow();
}

// Existing sessions stay where they are, so pointers to them remain good. The last block may be
// shorter: 250 uploads in blocks of 100 make 100, 100 and 50.
void Sessions::grow() {
    const int n = std::min(block_, most_ - made_);
    blocks_.push_back(std::make_unique<Session[]>(static_cast<size_t>(n)));
    in_use_.push_back(0);
    std::vector<int> slots;
    slots.reserve(static_cast<size_t>(n));
    // Pushed from high to low so that pop_back() hands out the lowest index first.
    for (int i = made_ + n - 1; i >= made_; --i) slots.push_back(i);
    free_.push_back(std::move(slots));
    for (int i = made_; i < made_ + n; ++i) at(i).index = i;
    made_ += n;
    rehash();
}

// The first block is never given back. With block_ at 100, an empty last block goes once the one
// before it has 50 or fewer slots in use.
void Sessions::shrink() {
    bool gave = false;
    // Half a block to spare below the last keeps a table at the edge of a
    // block from making and giving it back on every upload.
    while (blocks_.size() > 1 && in_use_.back() == 0 && 2 * in_use_[blocks_.size() - 2] <= block_) {
        // The block is wholly free here, so its free list is as long as the block itself.
        made_ -= static_cast<int>(free_.back().size());
        blocks_.pop_back();
        in_use_.pop_back();
        free_.pop_back();
        gave = true;
    }
    if (gave) rehash();
}

void Sessions::rehash() {
    buckets_.assign(bucket_count(made_), -1);
    for (int i = 0; i < made_; ++i) {
        Session& s = at(i);
        // A slot taken but not yet added has no hash and must stay out of the chains.
        if (!s.listed) continue;
        int& head = buckets_[s.hash & (buckets_.size() - 1)];
        s.hash_next = head;
        head = i;
    }
}

// Slots are reused, so an index may now belong to a later upload. The tag, new on each add(),
// tells them apart, and the range check covers blocks already given back.
Session* Sessions::live(int index, uint64_t tag) {
    if (index < 0 || index >= made_) return nullptr;
    Session& s = at(index);
    return s.listed && s.used && s.tag == tag ? &s : nullptr;
}

uint32_t Sessions::hash_of(const char* name, int32_t size, uint32_t addr) const {
    // FNV-1a over the name, then the size and the machine.
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < NAME_SIZE && name[i] != '\0'; ++i)
        h = (h ^ static_cast<unsigned char>(name[i])) * 16777619u;
    // With shared names the address counts as 0, so the same name and size reach the same bucket
    // from any machine.
    uint32_t extra[2] = {static_cast<uint32_t>(size), names_across_machines_ ? 0 : addr};
    for (uint32_t v : extra)
        for (int b = 0; b < 4; ++b) h = (h ^ ((v >> (8 * b)) & 0xff)) * 16777619u;
    return h;
}

Session* Sessions::find(const char (&name)[NAME_SIZE], int32_t size, uint32_t addr) {
    uint32_t h = hash_of(name, size, addr);
    for (int i = buckets_[h & (buckets_.size() - 1)]; i >= 0;) {
        Session& s = at(i);
        // Different names can share a hash, so the full comparison decides; the hash test only
        // skips most mismatches cheaply.
        if (s.hash == h && s.size == size && names_equal(s.name, name) &&
            (names_across_machines_ || s.owner.sin_addr.s_addr == addr))
            return &s;
        i = s.hash_next;
    }
    return nullptr;
}

Session* Sessions::find_tag(uint64_t tag) {
    for (int i = 0; i < made_; ++i)
        if (at(i).used && at(i).tag == tag) return &at(i);
    return nullptr;
}

const Session* Sessions::completing_for(const sockaddr_in& peer) const {
    for (int i : completing_) {
        const Session& s = at(i);
        if (net::same_peer(s.owner, peer)) return &s;
    }
    return nullptr;
}

bool Sessions::taken(uint32_t addr, const FileId& id, const Session* except) const {
    // Without shared names a machine's partials lie in its own folder, so
    // only its own sessions can hold them.
    if (names_across_machines_) return holder_of(id, except) != nullptr;
    auto host = hosts_.find(addr);
    if (host == hosts_.end()) return false;
    for (int i = host->second.first; i >= 0; i = at(i).host_next) {
        const Session& o = at(i);
        if (&o != except && o.on_disk && o.id == id) return true;
    }
    return false;
}

// A session leaves recent_ when it enters completing_, so the two walks together meet each one
// once.
const Session* Sessions::holder_of(const FileId& id, const Session* except) const {
    // The sessions in use: those by activity, and those being put in place.
    for (int i = recent_.head; i >= 0; i = at(i).recent.next) {
        const Session& o = at(i);
        if (&o != except && o.on_disk && o.id == id) return &o;
    }
    for (int i : completing_) {
        const Session& o = at(i);
        if (&o != except && o.on_disk && o.id == id) return &o;
    }
    return nullptr;
}

bool Sessions::host_full(uint32_t addr) const {
    auto host = hosts_.find(addr);
    return host != hosts_.end() && host->second.count >= per_host_;
}

// used_at is a running count, not a time, so two sessions touched in the same millisecond still
// have an order. Gives null when the machine's sessions are all completing.
Session* Sessions::host_oldest(uint32_t addr) {
    auto host = hosts_.find(addr);
    if (host == hosts_.end()) return nullptr;
    Session* oldest = nullptr;
    for (int i = host->second.first; i >= 0; i = at(i).host_next) {
        Session& s = at(i);
        if (!s.completing && (oldest == nullptr || s.used_at < oldest->used_at)) oldest = &s;
    }
    return oldest;
}

Session* Sessions::least_recent() { return recent_.tail >= 0 ? &at(recent_.tail) : nullptr; }

Session* Sessions::least_recent_sending() {
    for (int i = recent_.tail; i >= 0; i = at(i).recent.prev)
        if (!at(i).asking) return &at(i);
    return nullptr;
}

// Looking at the tail is enough, since touch() keeps the list in order of activity. A session
// silent for exactly idle_ms is kept.
Session* Sessions::idle(int64_t now, int64_t idle_ms) {
    Session* s = least_recent();
    return s != nullptr && now - s->last_seen > idle_ms ? s : nullptr;
}

Session* Sessions::most_recent() { return recent_.head >= 0 ? &at(recent_.head) : nullptr; }

// Filling the earliest block with room lets later ones empty out, so shrink() can drop them. Call
// it only while fewer than most_ slots are held.
Session& Sessions::take_slot() {
    size_t b = 0;
    while (b < free_.size() && free_[b].empty()) ++b;
    if (b == free_.size()) grow();
    const int i = free_[b].back();
    free_[b].pop_back();
    ++in_use_[b];
    ++held_;
    return at(i);
}

// Name, size and owner must be set before, as the hash and the machine's chain depend on them.
// Returns a descriptor taken from another session to keep within the limit, or -1.
int Sessions::add(Session& s, int64_t now) {
    int i = index_of(s);
    s.tag = ++next_tag_;
    s.hash = hash_of(s.name, s.size, s.owner.sin_addr.s_addr);
    s.listed = true;
    int& head = buckets_[s.hash & (buckets_.size() - 1)];
    s.hash_next = head;
    head = i;
    host_add(s);
    list_push(recent_, &Session::recent, i);
    ++active_;
    const int give_back = s.fd >= 0 ? opened(s) : -1;
    touch(s, now);
    return give_back;
}

void Sessions::touch(Session& s, int64_t now) {
    s.last_seen = now;
    s.used_at = ++served_;
    int i = index_of(s);
    // A completing session has left both lists, and pushing it here would put it back.
    if (!s.completing && recent_.head != i) {
        list_remove(recent_, &Session::recent, i);
        list_push(recent_, &Session::recent, i);
    }
    if (s.fd >= 0 && !s.completing && open_.head != i) {
        list_remove(open_, &Session::open, i);
        list_push(open_, &Session::open, i);
    }
}

void Sessions::change_owner(Session& s, const sockaddr_in& owner) {
    bool moves = s.owner.sin_addr.s_addr != owner.sin_addr.s_addr;
    // The chain is found by the address in s, so it must be left before the owner changes and
    // joined after. A new port alone moves nothing.
    if (moves) host_remove(s);
    s.owner = owner;
    if (moves) host_add(s);
}

// With a limit of 3 and 3 open, a fourth makes the count 4, and the least recently used session
// gives up its descriptor, bringing it back to 3.
int Sessions::opened(Session& s) {
    list_push(open_, &Session::open, index_of(s));
    if (++open_count_ <= max_open_) return -1;
    // Never the one just opened (at the head): with every other descriptor
    // held by completions under way, the count runs over for a while.
    int i = open_.tail;
    if (i < 0 || i == open_.head) return -1;
    return take_fd(at(i));
}

int Sessions::take_fd(Session& s) {
    if (s.fd < 0) return -1;
    int fd = s.fd;
    list_remove(open_, &Session::open, index_of(s));
    --open_count_;
    s.fd = -1;
    return fd;
}

// The session must have an open descriptor, since remove() later takes one off open_count_ for it.
void Sessions::start_completing(Session& s) {
    s.completing = true;
    int i = index_of(s);
    completing_.push_back(i);
    list_remove(recent_, &Session::recent, i);
    // The writer owns the descriptor from now on; it still counts as open.
    list_remove(open_, &Session::open, i);
}

// Returns the descriptor the session still held, or -1 if there was none or the writer owns it.
// The reference may be dead afterwards, because shrink() can free its block.
int Sessions::remove(Session& s) {
    int i = index_of(s);
    int fd = -1;
    if (s.completing) {
        completing_.erase(std::find(completing_.begin(), completing_.end(), i));
        --open_count_;
    } else {
        fd = take_fd(s);
    }
    // Walking pointers to links, not indices, lets the head and the middle of a chain be unlinked
    // alike.
    int* at_link = &buckets_[s.hash & (buckets_.size() - 1)];
    while (*at_link >= 0 && *at_link != i) at_link = &at(*at_link).hash_next;
    if (*at_link == i) *at_link = s.hash_next;
    host_remove(s);
    list_remove(recent_, &Session::recent, i);
    // Clearing wipes the hash, owner and links, so it has to follow the unlinking; the index is
    // then put back.
    s = Session();
    s.index = i;
    const size_t b = static_cast<size_t>(i / block_);
    free_[b].push_back(i);
    --in_use_[b];
    --held_;
    --active_;
    shrink();
    return fd;
}

// A session of 1000 bytes holding 400 claims 600. Once it has written, that stands without limit
// of time; before, it is only asked for and lapses at claim_until.
int64_t Sessions::claim_of(const Session& s, int64_t now, bool& asked) {
    asked = false;
    // One being put in place has written all it lacked.
    if (s.completing) return 0;
    int64_t lacks = static_cast<int64_t>(s.size) - s.held;
    if (s.wrote) return lacks;
    asked = true;
    return now < s.claim_until ? lacks : 0;
}

// Asked claims are capped per machine, written ones are not: with a host_share of 500, asked
// claims of 600 and 300 add 500.
int64_t Sessions::claimed(int64_t now, int64_t host_share) const {
    int64_t total = 0;
    for (const auto& entry : hosts_) {
        int64_t asked = 0;
        for (int i = entry.second.first; i >= 0;) {
            const Session& s = at(i);
            bool only_asked = false;
            int64_t claim = claim_of(s, now, only_asked);
            (only_asked ? asked : total) += claim;
            i = s.host_next;
        }
        total += std::min(asked, host_share);
    }
    return total;
}

// The same asked claims for one machine, without the cap.
int64_t Sessions::asked_by(uint32_t addr, int64_t now) const {
    auto host = hosts_.find(addr);
    if (host == hosts_.end()) return 0;
    int64_t asked = 0;
    for (int i = host->second.first; i >= 0;) {
        const Session& s = at(i);
        bool only_asked = false;
        int64_t claim = claim_of(s, now, only_asked);
        if (only_asked) asked += claim;
        i = s.host_next;
    }
    return asked;
}

// Sessions under the given name are left out, so an upload does not count against itself. Two
// sessions sharing another name count as two.
int Sessions::new_names(uint32_t addr, const char (&name)[NAME_SIZE]) const {
    int n = 0;
    auto counts = [&](const Session& s) {
        return s.used && s.new_name && !names_equal(s.name, name);
    };
    if (names_across_machines_) {
        // The sessions in use: those by activity, and those being put in
        // place.
        for (int i = recent_.head; i >= 0; i = at(i).recent.next) n += counts(at(i)) ? 1 : 0;
        for (int i : completing_) n += counts(at(i)) ? 1 : 0;
        return n;
    }
    auto host = hosts_.find(addr);
    if (host == hosts_.end()) return 0;
    for (int i = host->second.first; i >= 0; i = at(i).host_next) n += counts(at(i)) ? 1 : 0;
    return n;
}

// The entry must not be in the list already, as its old links are overwritten.
void Sessions::list_push(List& list, Links Session::*links, int i) {
    Links& l = at(i).*links;
    l.prev = -1;
    l.next = list.head;
    if (list.head >= 0) (at(list.head).*links).prev = i;
    list.head = i;
    if (list.tail < 0) list.tail = i;
}

void Sessions::list_remove(List& list, Links Session::*links, int i) {
    Links& l = at(i).*links;
    if (l.prev >= 0)
        (at(l.prev).*links).next = l.next;
    else if (list.head == i)
        list.head = l.next;
    else
        return;  // not in the list
    if (l.next >= 0)
        (at(l.next).*links).prev = l.prev;
    else
        list.tail = l.prev;
    // Reset links are how a later call sees that the entry is no longer in the list.
    l = Links();
}

void Sessions::host_add(Session& s) {
    Host& h = hosts_[s.owner.sin_addr.s_addr];
    s.host_next = h.first;
    h.first = index_of(s);
    ++h.count;
}

void Sessions::host_remove(Session& s) {
    auto it = hosts_.find(s.owner.sin_addr.s_addr);
    if (it == hosts_.end()) return;
    int i = index_of(s);
    int* at_link = &it->second.first;
    while (*at_link >= 0 && *at_link != i) at_link = &at(*at_link).host_next;
    if (*at_link != i) return;
    *at_link = s.host_next;
    s.host_next = -1;
    // Empty machines are dropped, so hosts_ holds only those with sessions and claimed() walks no
    // others.
    if (--it->second.count == 0) hosts_.erase(it);
}

}  // namespace receiver
