// Taking the settled bytes out of the front of Accumulated.txt once the
// settlement is recorded, so that exactly what follows them is left, in
// order, whatever a kill or a power cut interrupts; and noting whether the
// last settled token was left open, so that bytes a peer adds to it later
// are read as part of it, not as a token of their own.
#pragma once

#include "exchange/identity.h"
#include "exchange/journal.h"

// Removes the settled bytes of the file the journal names, by their
// offsets, moving the journal on as it goes; safe to repeat from any point
// a kill or a power cut can leave. True once they are gone, or found cut
// by someone else (said on the screen) and left alone; false on a failure,
// to be retried, or when Accumulated.txt is no longer the file that was
// read (said on the screen): the settlement then holds.
bool Reset(Exchange& exchange, Journal& journal);

// Keeps the last bytes of `fd` before `settled.bytes` in `settled.tail`;
// false when they cannot be read.
bool keepSettledTail(int fd, SettledBytes& settled);

// Notes, beside the journal, whether the file's next bytes continue the
// last settled token. Nothing settled leaves the note as it was.
bool noteOpenToken(Exchange& exchange, const Journal& journal);

// Whether the first token of `records`, after its dead prefix, continues a
// token that was settled.
bool continuesSettledToken(int dir, const FileIdentity& records);
