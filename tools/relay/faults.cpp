/*
 * Reads fault rates from text such as "drop=0.1,delay=50%:20+5" and decides with a pseudo-random
 * generator what befalls each datagram. parse_fault_rules fills the FaultRules that
 * FaultPlan::decide weighs its draws against; the Decision that comes out is only a plan, of which
 * corrupt_record carries out the damage to the bytes. The same starting state and rules give the
 * same run of decisions.
 */
#include "tools/relay/faults.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace relay {
namespace {

// Longest delay or jitter accepted: longer ones only stall a test.
constexpr int64_t MAX_DELAY_US = 60000 * 1000LL;

bool parse_rate(const std::string& text, double& out) {
    if (text.empty()) return false;
    bool percent = text.back() == '%';
    std::string digits = percent ? text.substr(0, text.size() - 1) : text;
    if (digits.empty()) return false;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(digits.c_str(), &end);
    // strtod also takes "inf" and "nan", which isfinite refuses, and stops at the first character
    // it cannot use, which the test of *end catches.
    if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
    if (percent) v /= 100;
    if (v < 0 || v > 1) return false;
    out = v;
    return true;
}

// Milliseconds with up to three decimals, into microseconds.
bool parse_ms(const std::string& text, int64_t& out_us) {
    size_t i = 0;
    int64_t us = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Whole numbers avoid rounding: "12.5" goes 1000, 12000, then 500 more makes 12500.
        // Testing the limit at each digit keeps a long number from overflowing.
        us = us * 10 + (text[i] - '0') * 1000;
        if (us > MAX_DELAY_US) return false;
    }
    if (i == 0) return false;
    if (i < text.size() && text[i] == '.') {
        int64_t place = 100;
        size_t first = ++i;
        // After three decimals `place` is 0, so a fourth is left unread and the length check below
        // refuses it.
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && place > 0; ++i, place /= 10)
            us += (text[i] - '0') * place;
        if (i == first) return false;
    }
    if (i != text.size() || us > MAX_DELAY_US) return false;
    out_us = us;
    return true;
}

// Microseconds as milliseconds, as parse_ms reads them.
std::string format_ms(int64_t us) {
    char buf[32];
    if (us % 1000 == 0)
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(us / 1000));
    else
        std::snprintf(buf, sizeof buf, "%lld.%03lld", static_cast<long long>(us / 1000),
                      static_cast<long long>(us % 1000));
    return buf;
}

// "P:MS" or "P:MS+JITTER".
bool parse_delay(const std::string& text, FaultRules& rules) {
    size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    std::string times = text.substr(colon + 1);
    size_t plus = times.find('+');
    double rate;
    int64_t us = 0, jitter = 0;
    if (!parse_rate(text.substr(0, colon), rate)) return false;
    if (!parse_ms(times.substr(0, plus), us)) return false;
    if (plus != std::string::npos && !parse_ms(times.substr(plus + 1), jitter)) return false;
    // Stored only once every part has parsed, so a bad text changes nothing. Without "+JITTER" the
    // jitter becomes 0.
    rules.delay = rate;
    rules.delay_us = us;
    rules.jitter_us = jitter;
    return true;
}

std::string format_rate(double r) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", r);
    return buf;
}

}  // namespace

std::string parse_fault_rules(const std::string& text, FaultRules& rules) {
    // Items are applied to a copy, left to right, so an error leaves `rules` as it was. Faults not
    // named keep their old rates, while "none" puts back the defaults: in "drop=0.1,none,dup=0.2"
    // the drop rate is lost.
    FaultRules out = rules;
    size_t start = 0;
    // With <=, an empty text or a trailing comma still gives an empty item, refused as an unknown
    // fault: "drop=1," has 7 characters, and start is 7 after its comma.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string item =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        start = comma == std::string::npos ? text.size() + 1 : comma + 1;
        if (item == "none") {
            out = FaultRules{};
            continue;
        }
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        bool ok = false;
        if (key == "drop")
            ok = parse_rate(value, out.drop);
        else if (key == "dup")
            ok = parse_rate(value, out.dup);
        else if (key == "reorder")
            ok = parse_rate(value, out.reorder);
        else if (key == "corrupt")
            ok = parse_rate(value, out.corrupt);
        else if (key == "delay")
            ok = parse_delay(value, out);
        else
            return "unknown fault \"" + key + "\" (drop, dup, reorder, delay, corrupt, none)";
        if (!ok) {
            if (key == "delay")
                return "bad delay \"" + value +
                       "\" (want RATE:MS or RATE:MS+JITTER, MS up to 60000)";
            return "bad rate \"" + value + "\" for " + key + " (want 0 to 1, or 0% to 100%)";
        }
    }
    rules = out;
    return "";
}

std::string format_fault_rules(const FaultRules& s) {
    std::string t = "drop=" + format_rate(s.drop) + ",dup=" + format_rate(s.dup) +
                    ",reorder=" + format_rate(s.reorder) + ",delay=" + format_rate(s.delay) + ":" +
                    format_ms(s.delay_us) + "+" + format_ms(s.jitter_us) +
                    ",corrupt=" + format_rate(s.corrupt);
    return t;
}

uint64_t Random::next() {
    // SplitMix64: the state advances by a fixed odd step, wrapping at 64 bits, and the lines below
    // scramble a copy of it.
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// The top 53 bits fit a double exactly, giving 0 up to but not including 1. As decide compares
// with <, a rate of 0 never strikes and a rate of 1 always does.
double Random::fraction() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

uint64_t Random::below(uint64_t bound) { return bound == 0 ? 0 : next() % bound; }

Decision FaultPlan::decide() {
    // Draw everything first: the number of draws must not depend on the
    // outcome, or one change of rate would shift every later datagram's fate.
    double r_drop = rng_.fraction();
    double r_corrupt = rng_.fraction();
    uint64_t which = rng_.next();
    uint64_t bits = rng_.next();
    double r_delay = rng_.fraction();
    // The + 1 makes the full jitter possible: 5000 gives 0 to 5000. It also keeps the bound above
    // 0 when there is no jitter; at 0, below would return without drawing.
    uint64_t jitter = rng_.below(static_cast<uint64_t>(rules_.jitter_us) + 1);
    double r_dup = rng_.fraction();
    double r_reorder = rng_.fraction();

    Decision d;
    if (r_drop < rules_.drop) {
        d.drop = true;
        return d;
    }
    if (r_corrupt < rules_.corrupt) {
        d.corrupt = (which & 1) ? Corruption::size : Corruption::name;
        d.corrupt_bits = bits;
    }
    if (r_delay < rules_.delay) {
        d.delayed = true;
        d.delay_us = rules_.delay_us + static_cast<int64_t>(jitter);
    }
    d.dup = r_dup < rules_.dup;
    d.reorder = r_reorder < rules_.reorder;
    return d;
}

bool corrupt_record(unsigned char* buf, size_t len, const Decision& d) {
    if (d.corrupt == Corruption::name) {
        if (len < NAME_FIELD_SIZE) return false;
        // A change at or before the first NUL always changes the name read
        // from the field; past it, it would change nothing.
        const void* nul = std::memchr(buf, 0, NAME_FIELD_SIZE);
        // Without a NUL the whole field counts. For "abc" and a NUL, name_len is 3 and `at` falls
        // in 0 to 3; hitting the NUL makes the name run on.
        size_t name_len = nul ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - buf)
                              : NAME_FIELD_SIZE - 1;
        size_t at = static_cast<size_t>(d.corrupt_bits % (name_len + 1));
        // From 1 to 255, never 0, as XOR with 0 would leave the byte unchanged.
        unsigned char mask = static_cast<unsigned char>(1 + (d.corrupt_bits >> 32) % 255);
        buf[at] = static_cast<unsigned char>(buf[at] ^ mask);
        return true;
    }
    if (d.corrupt == Corruption::size) {
        if (len < SIZE_FIELD_END) return false;
        // Flipping one bit always changes the number. Bit 13, for example, is bit 5 of the second
        // byte.
        unsigned bit = static_cast<unsigned>(d.corrupt_bits % 32);
        buf[SIZE_FIELD_AT + bit / 8] =
            static_cast<unsigned char>(buf[SIZE_FIELD_AT + bit / 8] ^ (1u << (bit % 8)));
        return true;
    }
    return false;
}

}  // namespace relay
