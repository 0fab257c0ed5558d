// The relay's fault model: what may happen to one datagram on its way, drawn
// from a seeded generator so that a run can be replayed.
//
// Each direction of the relay has its own FaultRules and its own generator,
// so the faults met by the datagrams of one direction depend only on the
// seed and on how many datagrams went that way before, not on the traffic of
// the other direction.
#ifndef TOOLS_RELAY_FAULTS_H
#define TOOLS_RELAY_FAULTS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/messages.h"

namespace relay {

// Rates are probabilities from 0 to 1, applied to each datagram on its own.
struct FaultRules {
    double drop = 0;     // the datagram is not forwarded
    double dup = 0;      // a second copy follows right behind it
    double reorder = 0;  // held back until the next datagram has gone ahead
    double delay = 0;    // forwarded late, by delay_us plus up to jitter_us
    int64_t delay_us = 0;
    int64_t jitter_us = 0;
    double corrupt = 0;  // its name or size field altered
};

// Parses a comma-separated list of faults into `rules`, changing only the
// faults named, so that a list for both directions can be refined for one:
//   drop=P  dup=P  reorder=P  corrupt=P  delay=P:MS[+JITTER]  none
// P is a fraction ("0.05") or a percentage ("5%"); MS and JITTER are
// milliseconds, with up to three decimals ("0.1" is 100 microseconds, for
// links faster than a millisecond); "none" clears every fault. Returns "" or what is wrong.
std::string parse_fault_rules(const std::string& text, FaultRules& rules);

// The rules as parse_fault_rules reads them, for the relay's start-up line.
std::string format_fault_rules(const FaultRules& rules);

// A small, fast generator whose sequence is the same on every platform
// (splitmix64): a given seed always yields the same faults.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t next();
    // A fraction in [0, 1) from the next 53 bits.
    double fraction();
    // An integer in [0, bound), or 0 when bound is 0.
    uint64_t below(uint64_t bound);

private:
    uint64_t state_;
};

// Which field a corruption altered.
enum class Corruption { none, name, size };

// What befalls one datagram.
struct Decision {
    bool drop = false;
    Corruption corrupt = Corruption::none;
    int64_t delay_us = 0;  // 0: forwarded without delay
    bool delayed = false;
    bool dup = false;
    bool reorder = false;
    uint64_t corrupt_bits = 0;  // where and how the field is altered
};

// The fault plan of one direction.
class FaultPlan {
public:
    FaultPlan(const FaultRules& rules, uint64_t seed) : rules_(rules), rng_(seed) {}

    // Decides the fate of the next datagram. Every call draws the same
    // number of values whatever the outcome, so the n-th datagram's fate
    // depends only on the seed and on n.
    Decision decide();

    const FaultRules& rules() const { return rules_; }

private:
    FaultRules rules_;
    Random rng_;
};

// Bytes of a record that hold the name and size: both records begin with the
// name field and the size, laid out alike.
static_assert(offsetof(DataMessage, fileSize) == offsetof(AckMessage, fileSize),
              "both records hold the size at one place");
constexpr size_t NAME_FIELD_SIZE = sizeof(AckMessage::fileName);
constexpr size_t SIZE_FIELD_AT = offsetof(AckMessage, fileSize);
constexpr size_t SIZE_FIELD_END = SIZE_FIELD_AT + sizeof(AckMessage::fileSize);

// Alters the name or the size field of the record in buf[0, len) as `d`
// says, so that it no longer names what it named: a name gets one byte
// changed at or before its end, a size one bit flipped. Returns false, and
// leaves the bytes alone, when the datagram is too short to hold the field.
bool corrupt_record(unsigned char* buf, size_t len, const Decision& d);

}  // namespace relay

#endif  // TOOLS_RELAY_FAULTS_H
