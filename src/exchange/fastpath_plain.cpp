// The fast path (fastpath.h) in portable code, a byte a step: the twin of
// the x86 kernels (fastpath_sse2.cpp, fastpath_avx512.cpp), which must read
// every input the same way.
#include "exchange/fastpath.h"

#include "exchange/tokens.h"

namespace {

// One record at p, or nullptr: the five tokens, each ended by white space
// among the 64 bytes at p. `record` is empty; `first` is set to where its
// first token begins.
const unsigned char* ordinaryRecord(const unsigned char* p, FareRecord& record, const unsigned char*& first,
                                    bool& cut) {
    constexpr std::size_t window = 64;
    std::size_t start[5];
    std::size_t length[5];
    std::size_t i = 0;
    for (int field = 0; field < 5; ++field) {
        while (i < window && isWhiteSpace(p[i])) ++i;
        start[field] = i;
        while (i < window && !isWhiteSpace(p[i])) ++i;
        if (i == window) return nullptr;
        length[field] = i - start[field];
    }
    const unsigned char* amount = p + start[3];
    if (length[3] > 8) return nullptr;
    std::int64_t value = 0;
    for (std::size_t k = 0; k < length[3]; ++k) {
        if (!isDigit(amount[k])) return nullptr;
        value = value * 10 + (amount[k] - '0');
    }
    for (int field : {0, 1, 2, 4}) {
        std::memcpy(fieldText(record, field), p + start[field], std::min(length[field], fareFields[field].kept));
        cut |= length[field] > fareFields[field].whole;
    }
    sealMode(record, length[1]);
    record.amount = value;
    first = p + start[0];
    return p + start[4] + length[4];
}

}  // namespace

const unsigned char* readOrdinaryRecords(const unsigned char* p, const unsigned char* end, std::int64_t offset,
                                         std::vector<FareRecord>& records, std::vector<std::int64_t>& starts,
                                         bool& cut) {
    const unsigned char* begin = p;
    while (end - p >= ordinaryLookahead) {
        const unsigned char* first;
        const unsigned char* next = ordinaryRecord(p, records.emplace_back(), first, cut);
        if (next == nullptr) {
            records.pop_back();
            break;
        }
        starts.push_back(offset + (first - begin));
        p = next;
    }
    return p;
}

bool hasControlByte(const unsigned char* p, const unsigned char* end) {
    bool any = false;
    for (; p < end; ++p) any |= (*p < 0x20 && !isWhiteSpace(*p)) || *p == 0x7F;
    return any;
}
