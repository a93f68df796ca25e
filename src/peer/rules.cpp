/*
 * Reads Accumulated.txt as a byte-at-a-time state machine. readByRules skips the lead (NULs, white
 * space, and the tail of a settled token), then splits the rest into tokens at white space. Each
 * byte goes into the token's head and into either the current field's text or the amount scanner.
 * endToken reports the token, then either ends the record or moves to the next field. endRules
 * closes any open token and record, then takes the settled offset from the queue of record starts.
 * The calls must go startRules, any number of readByRules, then endRules once.
 */
#include "peer/rules.h"

#include <cstring>

namespace {

// Fields 0 to 2 map to their own texts and anything else maps to the last one. Amount bytes only
// reach here in Rest, where putText has already turned field 3 into 4.
char* textOf(FareRecord& record, int field) {
    switch (field) {
    case 0:
        return record.token1;
    case 1:
        return record.mode;
    case 2:
        return record.token3;
    default:
        return record.token5;
    }
}

// The last field's text, from where an amount that was no plain number
// handed over the rest of its token.
void putText(RulesReader& reader, unsigned char c) {
    int field = reader.amount == AmountStep::Rest ? 4 : reader.field;
    // Bytes past the field's kept room are dropped but still counted.
    if (reader.textLength < fareFields[field].kept) textOf(reader.record, field)[reader.textLength] = static_cast<char>(c);
    ++reader.textLength;
}

void toRest(RulesReader& reader, AmountShape shape) {
    reader.amount = AmountStep::Rest;
    reader.token.shape = shape;
    reader.textLength = 0;
}

void putAmountByte(RulesReader& reader, unsigned char c) {
    switch (reader.amount) {
    case AmountStep::Start:
        // Example "+12ab": the sign is taken, then 1 and 2, then at 'a' the amount becomes 12, the
        // shape Lettered, and "ab" goes to the last field.
        if (c == '+' || c == '-') {
            reader.sign = static_cast<char>(c);
            reader.number.negative = c == '-';
            reader.amount = AmountStep::Sign;
        } else if (isDigit(c)) {
            addDigit(reader.number, c);
            reader.amount = AmountStep::Digits;
        } else {
            toRest(reader, AmountShape::Word);
            putText(reader, c);
        }
        break;
    case AmountStep::Sign:
        if (isDigit(c)) {
            addDigit(reader.number, c);
            reader.amount = AmountStep::Digits;
        } else {
            // A lone sign is no number: the whole token goes on.
            toRest(reader, AmountShape::Word);
            putText(reader, static_cast<unsigned char>(reader.sign));
            putText(reader, c);
        }
        break;
    case AmountStep::Digits:
        if (isDigit(c)) {
            addDigit(reader.number, c);
        } else {
            // The amount is fixed as soon as the digits stop, before the rest of the token moves
            // on.
            reader.record.amount = numberValue(reader.number);
            toRest(reader, AmountShape::Lettered);
            putText(reader, c);
        }
        break;
    case AmountStep::Rest:
        putText(reader, c);
        break;
    }
}

void beginToken(RulesReader& reader) {
    reader.inToken = true;
    // A record's start is the offset of its field-0 token, queued only when the settled end is
    // wanted.
    if (reader.field == 0 && reader.findSettled) reader.starts.push_back(reader.offset);
    RulesToken& t = reader.token;
    t = RulesToken{};
    t.offset = reader.offset;
    t.line = reader.line;
    t.index = reader.tokens;
    t.record = reader.records;
    t.field = reader.field;
    t.shape = AmountShape::Number;
    reader.textLength = 0;
    reader.amount = AmountStep::Start;
    reader.number = NumberScan{0, false};
}

void putByte(RulesReader& reader, unsigned char c) {
    RulesToken& t = reader.token;
    // Only the first tokenHeadRoom (24) bytes are kept in head, but length counts every byte.
    if (t.length < static_cast<std::int64_t>(tokenHeadRoom)) t.head[t.length] = static_cast<char>(c);
    ++t.length;
    if (c < 0x20 || c == 0x7f) t.control = true;  // white space never reaches here
    if (reader.field == static_cast<int>(amountField))
        putAmountByte(reader, c);
    else
        putText(reader, c);
}

void endRecord(RulesReader& reader, const RulesEvents& events) {
    if (events.record) events.record(reader.record, reader.records);
    ++reader.records;
    reader.record = FareRecord{};
    reader.field = 0;
}

void endToken(RulesReader& reader, const RulesEvents& events) {
    reader.inToken = false;
    ++reader.tokens;
    bool amount = reader.field == static_cast<int>(amountField);
    // A token that ends right after its sign, such as "+", becomes a Word whose text is the sign.
    if (amount && reader.amount == AmountStep::Sign) {
        toRest(reader, AmountShape::Word);
        putText(reader, static_cast<unsigned char>(reader.sign));
    }
    if (amount && reader.amount == AmountStep::Digits) reader.record.amount = numberValue(reader.number);
    // sealMode receives the whole token's length, not just the bytes the mode field kept.
    if (reader.field == 1) sealMode(reader.record, static_cast<std::size_t>(reader.token.length));
    if (events.token) events.token(reader.token);
    // A record ends with its fifth field, or with an amount that handed the
    // rest of its token to the fifth.
    if (reader.field == 4 || (amount && reader.amount == AmountStep::Rest))
        endRecord(reader, events);
    else
        ++reader.field;
    // The records before tokens / 5 are counted whatever follows.
    while (!reader.starts.empty() && reader.startsFrom < reader.tokens / 5) {
        // Starts of records below tokens / 5 can no longer be the first record not counted. After
        // 10 tokens, the starts of records 0 and 1 are dropped and startsFrom becomes 2.
        reader.starts.pop_front();
        ++reader.startsFrom;
    }
}

// Whether `c`, before the first token, is still before it.
bool beforeFirstToken(RulesReader& reader, unsigned char c) {
    if (reader.lead == RulesLead::DeadNul) {
        // After the leading NULs, the first other byte decides the state. White space means
        // nothing was left over; anything else is part of the settled token and is skipped.
        if (c == 0) return true;
        reader.lead = isWhiteSpace(c) ? RulesLead::Dead : RulesLead::Continuation;
    }
    if (reader.lead == RulesLead::Continuation) {
        if (!isWhiteSpace(c)) return true;
        reader.lead = RulesLead::Dead;
    }
    // Before the first token, a NUL counts as white space.
    if (c == 0 || isWhiteSpace(c)) return true;
    reader.lead = RulesLead::Read;
    return false;
}

}  // namespace

void startRules(RulesReader& reader, bool continued, bool findSettled) {
    reader = RulesReader{};
    reader.findSettled = findSettled;
    reader.line = 1;
    // Only an input that continues settled bytes can begin inside a token.
    reader.lead = continued ? RulesLead::DeadNul : RulesLead::Dead;
}

void readByRules(RulesReader& reader, const char* data, std::size_t size, const RulesEvents& events) {
    for (std::size_t i = 0; i < size; ++i, ++reader.offset) {
        auto c = static_cast<unsigned char>(data[i]);
        if (reader.lead != RulesLead::Read && beforeFirstToken(reader, c)) {
            // Skipped lead bytes still advance the line count.
            if (c == '\n') ++reader.line;
            continue;
        }
        if (isWhiteSpace(c)) {
            if (reader.inToken) endToken(reader, events);
            if (c == '\n') ++reader.line;
            continue;
        }
        if (!reader.inToken) beginToken(reader);
        putByte(reader, c);
    }
}

void endRules(RulesReader& reader, const RulesEvents& events) {
    bool openToken = reader.inToken;
    if (reader.inToken) endToken(reader, events);
    // A field above 0 means the record has 1 to 4 tokens; it is still reported as a record.
    if (reader.field > 0) endRecord(reader, events);
    std::int64_t count = reader.tokens / 5;
    reader.settled = SettledBytes{};
    if (count == 0 || !reader.findSettled) return;
    // `next` indexes the queue at record `count`, the first record not counted. For 12 tokens,
    // count is 2 and startsFrom is 2, so starts[0] is where record 2 began.
    auto next = static_cast<std::size_t>(count - reader.startsFrom);
    if (next < reader.starts.size()) {
        reader.settled.bytes = reader.starts[next];
    } else {
        // No record began after the counted ones: a token at the end is
        // the last counted record's last.
        reader.settled.bytes = reader.offset;
        reader.settled.openToken = openToken;
    }
}
