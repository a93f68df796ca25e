// The texts and formats of what fare-peer prints: plain ASCII, for the
// people who try the settlement program out and for scripts that read its
// output. Command and argument names and system error texts are filled in
// by the commands.
#pragma once

// The help text, printed for --help and help; its commands and options are the ones the fare-peer
// commands take.
inline constexpr char peerUsage[] =
    "usage: fare-peer [--exchange DIR] COMMAND [ARGS]\n"
    "  init DIR                    make a ready exchange directory\n"
    "  date [TEXT]                 write TEXT (default today, YYYYMMDD) into Time.txt\n"
    "  tap CARRIER AMOUNT [CARD]   append one fare record to Accumulated.txt\n"
    "  generate N [--seed S] [--mix table|any] [--print-sums]\n"
    "                              append N realistic fare records\n"
    "  request                     ask for a settlement\n"
    "  wait [--timeout SECONDS]    wait for it and show the ledger lines it added\n"
    "  ledgers [--log]             show the ledgers as one table and check them;\n"
    "                              --log: and the last lines of Settlement.log\n"
    "  check [--list] [FILE]       what a settlement would make of FILE (default\n"
    "                              Accumulated.txt) now, and what would garble it\n"
    "  status                      whether a settlement program serves DIR, the\n"
    "                              trigger and success files, the last ledger line\n"
    "  pending [--resolve]         a settlement under way or held: its lines and\n"
    "                              where each ledger's file is now (exit 1 if any);\n"
    "                              --resolve settles a hold that the disk decides\n"
    "  --help, help                this text\n"
    "  --version                   fare-peer's version\n"
    "DIR defaults to ../.., the directory fare-settle watches from here.\n";
// FARE_VERSION must expand to a string literal for this concatenation to compile.
inline constexpr char peerVersion[] = "fare-peer " FARE_VERSION "\n";

// Printed after "fare-peer: " on standard error; the exit status is 2 for
// bad input and 1 for a failure of the files or a time-out.
inline constexpr char peerNoCommand[] = "no command given; try 'fare-peer --help'";
// The unknown command's name fills the single %s.
inline constexpr char peerUnknownCommand[] = "unknown command '%s'; try 'fare-peer --help'";
// The first %s is the command, the second the option it did not know.
inline constexpr char peerUnknownOption[] = "%s: unknown option '%s'";
inline constexpr char peerMissing[] = "%s: missing %s";
inline constexpr char peerTooMany[] = "%s: unexpected argument '%s'";
inline constexpr char peerNotNumber[] = "%s: %s '%s' is not a whole number%s";
// The arguments are command, argument name, the argument's text and the byte limit for %d.
inline constexpr char peerBadToken[] = "%s: %s '%s' must be 1 to %d bytes with no white space";
inline constexpr char peerBadMix[] = "generate: --mix must be 'table' or 'any', not '%s'";
inline constexpr char peerBadDir[] = "cannot use exchange directory '%s': %s";
inline constexpr char peerWriteFailed[] = "cannot write %s: %s";
inline constexpr char peerReadFailed[] = "cannot read %s: %s";
// Three %s: the seconds waited, the trigger file's contents and the exchange directory.
inline constexpr char peerTimedOut[] =
    "no settlement within %s s: AccountSuccess.txt never said 1 (AccountTrigger.txt holds "
    "'%s'); is fare-settle running in %s/run/settle?";

// Standard output.
inline constexpr char peerInitDone[] =
    "exchange directory ready: %s\n"
    "start the settlement program there:\n"
    "  cd %s/run/settle && luit -encoding EUC-KR -- %s\n"
    "request a settlement and see its ledger lines, from anywhere:\n"
    "  %s --exchange %s request && %s --exchange %s wait\n";
// The `init` text's %s pairs repeat the directory and the program path so the printed commands can
// be pasted as they are.
inline constexpr char peerDateDone[] = "date: %s\n";
inline constexpr char peerTapDone[] = "appended: %s";
inline constexpr char peerTapUnknown[] =
    "note: carrier '%s' is neither BUS nor METRO; its amount counts toward the total only\n";
// The leading \r returns to the start of the line, so each progress report overwrites the last; %%
// prints a percent sign.
inline constexpr char peerProgress[] = "\rgenerated %lld of %lld records (%d%%)";
inline constexpr char peerGenerated[] = "appended %lld records\n";
inline constexpr char peerSums[] = "records %lld total %lld bus %lld metro %lld\n";
inline constexpr char peerRequested[] = "settlement requested\n";
inline constexpr char peerSettled[] = "settled:\n";
// %-17s left-aligns the ledger name in 17 columns, so the lines after it start in the same column.
inline constexpr char peerLedgerLine[] = "  %-17s %s\n";
inline constexpr char peerLedgerEmpty[] = "  %-17s (no line)\n";
// The head, row and sum share column widths 5, 8 and 15, so the rows line up under the head; a
// row's first column is a %zu index, a sum's is text.
inline constexpr char peerTableHead[] = "%5s  %-8s %15s %15s %15s\n";
inline constexpr char peerTableRow[] = "%5zu  %-8s %15lld %15lld %15lld\n";
inline constexpr char peerTableSum[] = "%5s  %-8s %15lld %15lld %15lld\n";
inline constexpr char peerNoLedgers[] = "no settlement recorded yet\n";
inline constexpr char peerAgree[] = "the three ledgers agree\n";
inline constexpr char peerDisagree[] = "DISAGREE: %s\n";
inline constexpr char peerLogHead[] = "%s, the last lines:\n";
inline constexpr char peerLogNone[] = "%s holds no line yet\n";

// fare-peer status.
inline constexpr char peerPendingNone[] = "no settlement pending in %s\n";
inline constexpr char peerPendingUnknown[] = "%s is not a journal this version can read; nothing is settled until it is\n";
// The second %s takes a suffix such as peerPendingForeign, or an empty string.
inline constexpr char peerPendingPhase[] = "settlement pending in %s: %s%s\n";
inline constexpr char peerPendingForeign[] = " (a journal of another exchange directory: fare-settle leaves it alone)";
// %s is peerPendingOpen or empty, depending on whether the settled end leaves a token open.
inline constexpr char peerPendingSettled[] = "  settled: the first %lld bytes of Accumulated.txt%s\n";
inline constexpr char peerPendingOpen[] = ", the last token still open";
// Two spaces, 17 columns and a space make 20 columns, the indent the follow-up lines below start
// with.
inline constexpr char peerPendingLedger[] = "  %-17s line '%s' at byte %lld\n";
// The second %s takes one of the state texts below, from peerPendingAbsent to
// peerPendingUnreadable.
inline constexpr char peerPendingFound[] = "                    of the file now named %s: %s\n";
inline constexpr char peerPendingNowhere[] = "                    of a file no longer in %s (moved away or removed)\n";
inline constexpr char peerPendingAbsent[] = "not written yet";
inline constexpr char peerPendingPresent[] = "written";
inline constexpr char peerPendingTorn[] = "written in part (a power cut); the settler completes it";
inline constexpr char peerPendingOther[] = "the file changed there since (other bytes, or cut)";
inline constexpr char peerPendingUnreadable[] = "cannot be read";
inline constexpr char peerPendingResolved[] = "  %-17s line recorded already, as a resolution found\n";
inline constexpr char peerPendingArchive[] = "                    %s holds the line at that byte\n";
// %s takes one of the peerResolve verdict texts that follow.
inline constexpr char peerPendingVerdict[] = "                    so the line is %s\n";
inline constexpr char peerResolveWritten[] = "written: --resolve takes it as recorded";
inline constexpr char peerResolveToWrite[] = "not written: --resolve has it written into the file the name means now";
inline constexpr char peerResolveDisagree[] = "not known: what is on disk disagrees";
inline constexpr char peerResolveUnknown[] = "not known: nothing on disk tells";
// Printed as a hint after a pending settlement that --resolve can decide.
inline constexpr char peerResolveHint[] =
    "stop fare-settle, run fare-peer pending --resolve, and start it again; it then finishes the settlement\n";
inline constexpr char peerResolveNone[] =
    "nothing on disk settles it: put the ledger's file back in the directory under any name (an archive\n"
    "of it as NAME.1 or NAME.1.gz will do), and look again\n";
inline constexpr char peerResolveRefused[] = "not resolved: nothing was changed\n";
inline constexpr char peerResolveNothing[] =
    "nothing for --resolve to decide: fare-settle goes on with this settlement by itself once the files\n"
    "it names can be read and written\n";
// The first %s is what could not be locked, the second the reason.
inline constexpr char peerResolveUnlockable[] =
    "not resolved: %s cannot be locked (%s), so a settler there cannot be kept out; nothing was changed\n";
// %lld is the settled byte count from the journal.
inline constexpr char peerResolveRecords[] =
    "not resolved: Accumulated.txt is not the file the settlement read, and only that file's first %lld\n"
    "bytes are known to be settled: the lines are recorded, so the settled records must not be read again.\n"
    "Take them out of the file now there by hand (fare-peer check --list shows where records begin), put\n"
    "the file the settlement read back if it still exists, and look again; nothing was changed\n";
inline constexpr char peerResolveForeign[] =
    "not resolved: the journal names another exchange directory (it came with a copy); nothing was changed\n";
inline constexpr char peerResolveServed[] =
    "not resolved: a settlement program serves %s; stop it first (nothing was changed)\n";
inline constexpr char peerResolveFailed[] = "not resolved: the journal in %s could not be written\n";
inline constexpr char peerResolveDone[] = "resolved: fare-settle finishes the settlement in %s when it starts\n";
inline constexpr char peerStatusServed[] = "settlement program: serving %s\n";
inline constexpr char peerStatusFree[] = "settlement program: NONE serves %s\n";
// Printed when the lock that tells whether a settler serves the directory cannot be taken.
inline constexpr char peerStatusUnknown[] = "settlement program: cannot tell (%s cannot be locked here)\n";
// Names pad to 19 columns so the states line up.
inline constexpr char peerStatusFile[] = "%-19s %s\n";
inline constexpr char peerStatusMissing[] = "(missing)";
inline constexpr char peerStatusNoLine[] = "(no settlement recorded)";

// fare-peer check.
inline constexpr char peerCheckHead[] = "%s: %lld records in %lld bytes\n";
inline constexpr char peerCheckSums[] = "a settlement now: total %lld, bus %lld, metro %lld\n";
// Four %lld: the undivided amount, then the three causes of it, in the order the text names them.
inline constexpr char peerCheckUndivided[] =
    "not divided: %lld of the total (carrier not BUS or METRO %lld, amount not in the fare table %lld, "
    "amount outside 32 bits %lld)\n";
// Five conversions: record, line, byte, the amount's text and the count read out of step after it.
inline constexpr char peerCheckOutOfStep[] =
    "out of step from record %lld (line %lld, byte %lld): amount '%s'; %lld records read out of step after it\n";
// %d is the number of tokens the records are now out of step by.
inline constexpr char peerCheckStepAgain[] =
    "  step changes again at record %lld (line %lld, byte %lld): amount '%s'; now %d tokens out of step\n";
inline constexpr char peerCheckMorePlaces[] = "  and %lld more places where the step changes (see --list)\n";
// Six conversions: a count, what was found, then record, line, byte and the token's text.
inline constexpr char peerCheckFirst[] = "%lld %s, the first in record %lld (line %lld, byte %lld): '%s'\n";
// %s names what was left over, followed by its line and byte.
inline constexpr char peerCheckLeftOver[] = "%s left over at the end (line %lld, byte %lld): a half-written record\n";
inline constexpr char peerCheckClean[] = "the file would settle cleanly\n";
inline constexpr char peerCheckGarbled[] = "the file has findings: a settlement now would not be what its records mean\n";
// --list: byte offset, line, record, kind, token.
inline constexpr char peerCheckListLine[] = "%lld\t%lld\t%lld\t%s\t%s\n";
