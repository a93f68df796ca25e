/*
 * Works out which file contents a power cut could leave behind, from a traced run of the program.
 * readTrace turns the trace log into Events, naming files W/… under the working directory and X/…
 * under the exchange root, and marks sleeps and settlement ends. play replays those events in
 * order on a Disk, which holds each inode's live and durable bytes, the changes no fsync has yet
 * made durable, and the name operations each directory's fsync has yet to settle. crashStates then
 * builds, through stateOf, a bounded set of durable-plus-some-pending file sets. Events must be
 * played in trace order, since descriptors, offsets and pending lists depend on what came before.
 */
#include "powercut_model.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string_view>

namespace {

// A model name's directory is its first character, "W" or "X"; a directory itself is named by that
// letter alone, which is how Sync tells a directory fsync from a file one.
std::string dirOf(const std::string& name) { return name.substr(0, 1); }

// A write past the end first grows the content with zero bytes: writing "cd" at offset 4 into "ab"
// gives "ab\0\0cd". Collapse closes the gap it removes, while Punch keeps the length.
void applyChange(std::string& content, const Change& c) {
    switch (c.kind) {
    case Change::Write:
        if (static_cast<std::int64_t>(content.size()) < c.offset + static_cast<std::int64_t>(c.data.size()))
            content.resize(static_cast<std::size_t>(c.offset) + c.data.size(), '\0');
        content.replace(static_cast<std::size_t>(c.offset), c.data.size(), c.data);
        break;
    case Change::Truncate:
        content.resize(static_cast<std::size_t>(c.length), '\0');
        break;
    case Change::Collapse:
        content.erase(static_cast<std::size_t>(c.offset), static_cast<std::size_t>(c.length));
        break;
    case Change::Punch:
        // A hole reads as zeros; the state is written back with holes there.
        content.replace(static_cast<std::size_t>(c.offset), static_cast<std::size_t>(c.length),
                        static_cast<std::size_t>(c.length), '\0');
        break;
    }
}

// Each change shows in live at once and waits in pending until an fsync of the inode; stateOf
// replays prefixes of pending on top of durable.
void change(Disk& disk, int inode, const Change& c) {
    applyChange(disk.inodes[inode].live, c);
    disk.inodes[inode].pending.push_back(c);
}

// -1 when no live name matches, for example after an unlink or a rename away.
int inodeOf(Disk& disk, const std::string& name) {
    auto it = disk.live.find(name);
    return it == disk.live.end() ? -1 : it->second;
}

// A file created under `name`, empty.
int newInode(Disk& disk, const std::string& name) {
    // Inode numbers are indices into disk.inodes and are never reused, so an unlinked name's inode
    // and bytes stay for stateOf.
    auto inode = static_cast<int>(disk.inodes.size());
    disk.inodes.push_back({});
    disk.live[name] = inode;
    return inode;
}

}  // namespace

// Applies one traced call to the live view and queues what an fsync has not yet settled.
void play(Disk& disk, const Event& e) {
    switch (e.kind) {
    case Event::Open: {
        int inode = inodeOf(disk, e.name);
        // An open that found the file made nothing; one that did not is
        // no event here.
        if (inode < 0 && !e.create) break;
        if (inode < 0) {
            inode = newInode(disk, e.name);
            disk.pendingNames[dirOf(e.name)].push_back({NameOp::Create, e.name, "", inode});
        }
        // The truncation on open is queued like any change, so a crash state can still show the
        // old bytes.
        if (e.truncate) change(disk, inode, {Change::Truncate, 0, 0, ""});
        // A descriptor number reused by a later open is simply remapped here, which is why
        // readTrace keeps every open for writing.
        disk.fds[e.fd] = {inode, 0};
        disk.appending[e.fd] = e.append;
        break;
    }
    case Event::Write: {
        auto& [inode, offset] = disk.fds[e.fd];
        // With O_APPEND the write lands at the current live end: a 10-byte file takes 4 more bytes
        // at 10, and the offset becomes 14.
        std::int64_t at = disk.appending[e.fd] ? static_cast<std::int64_t>(disk.inodes[inode].live.size()) : offset;
        change(disk, inode, {Change::Write, at, 0, e.data});
        offset = at + static_cast<std::int64_t>(e.data.size());
        break;
    }
    // A pwrite carries its own position in e.a and leaves the descriptor's offset alone.
    case Event::PWrite:
        change(disk, inodeOf(disk, e.name), {Change::Write, e.a, 0, e.data});
        break;
    case Event::Truncate:
        change(disk, inodeOf(disk, e.name), {Change::Truncate, 0, e.a, ""});
        break;
    case Event::Collapse:
        change(disk, inodeOf(disk, e.name), {Change::Collapse, e.a, e.b, ""});
        break;
    case Event::Punch:
        change(disk, inodeOf(disk, e.name), {Change::Punch, e.a, e.b, ""});
        break;
    case Event::Sync:
        // A directory fsync rebuilds that directory's durable entries from the live ones and drops
        // its queued name operations.
        if (e.name.size() == 1) {
            disk.pendingNames[e.name].clear();
            for (auto it = disk.durable.begin(); it != disk.durable.end();)
                it = dirOf(it->first) == e.name ? disk.durable.erase(it) : std::next(it);
            for (auto& [name, inode] : disk.live)
                if (dirOf(name) == e.name) disk.durable[name] = inode;
        } else if (int inode = inodeOf(disk, e.name); inode >= 0) {
            // A file fsync makes every live byte durable and empties its queue.
            disk.inodes[inode].durable = disk.inodes[inode].live;
            disk.inodes[inode].pending.clear();
        }
        break;
    case Event::Rename: {
        int inode = inodeOf(disk, e.name);
        disk.live.erase(e.name);
        disk.live[e.other] = inode;
        // The rename is queued under the directory of its old name, and only that directory's
        // fsync settles it.
        disk.pendingNames[dirOf(e.name)].push_back({NameOp::Rename, e.name, e.other, inode});
        break;
    }
    case Event::Unlink:
        disk.pendingNames[dirOf(e.name)].push_back({NameOp::Unlink, e.name, "", inodeOf(disk, e.name)});
        disk.live.erase(e.name);
        break;
    case Event::PeerWrite:
    // Other processes' writes count as durable at once, name and bytes alone, so no crash state
    // loses them.
    case Event::PeerAppend: {
        int inode = inodeOf(disk, e.name);
        if (inode < 0) inode = newInode(disk, e.name);
        disk.durable[e.name] = inode;
        Inode& file = disk.inodes[inode];
        file.live = e.kind == Event::PeerWrite ? e.data : file.live + e.data;
        file.durable = file.live;
        file.pending.clear();
        break;
    }
    }
}

// Bit i of names decides whether the i-th queued name operation happened, counting directories in
// map order and operations in order; keep holds, per inode, how many queued changes survived;
// partial names one inode whose next queued write lands only half.
Files stateOf(const Disk& disk, const std::vector<std::size_t>& keep, int partial, unsigned names) {
    std::map<std::string, int> entries = disk.durable;
    unsigned bit = 0;
    for (const auto& [dir, ops] : disk.pendingNames) {
        for (const NameOp& op : ops) {
            bool happened = (names >> bit++ & 1) != 0;
            if (!happened) continue;
            if (op.kind == NameOp::Create) entries[op.from] = op.inode;
            // A rename whose old name is absent in this state, for instance because its create did
            // not happen, moves nothing.
            if (op.kind == NameOp::Rename && entries.count(op.from) != 0) {
                entries[op.to] = entries[op.from];
                entries.erase(op.from);
            }
            if (op.kind == NameOp::Unlink) entries.erase(op.from);
        }
    }
    Files files;
    for (const auto& [name, inode] : entries) {
        const Inode& file = disk.inodes[inode];
        std::string content = file.durable;
        for (std::size_t i = 0; i < keep[inode] && i < file.pending.size(); ++i) applyChange(content, file.pending[i]);
        // Only a write can be torn: a queued 6-byte write lands its first 3 bytes.
        if (partial == inode && keep[inode] < file.pending.size() && file.pending[keep[inode]].kind == Change::Write) {
            Change half = file.pending[keep[inode]];
            half.data.resize(half.data.size() / 2);
            applyChange(content, half);
        }
        files[name] = content;
    }
    return files;
}

// Enumerates a bounded set rather than every combination: nothing queued, everything queued, each
// inode cut after each of its queued changes over a base of none or all, torn or whole, and each
// name operation alone or left out. One inode with 2 queued changes and no name operations gives 2
// + 2·2·2 = 10 states.
std::vector<Files> crashStates(const Disk& disk) {
    std::size_t n = disk.inodes.size();
    unsigned nameCount = 0;
    for (const auto& [dir, ops] : disk.pendingNames) nameCount += static_cast<unsigned>(ops.size());
    nameCount = std::min(nameCount, 16u);
    // With three name operations, allNames is binary 111.
    unsigned allNames = (1u << nameCount) - 1;
    std::vector<std::size_t> none(n, 0), all(n);
    for (std::size_t i = 0; i < n; ++i) all[i] = disk.inodes[i].pending.size();
    std::vector<Files> states = {stateOf(disk, none, -1, 0), stateOf(disk, all, -1, allNames)};
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < disk.inodes[i].pending.size(); ++k) {
            for (const std::vector<std::size_t>* base : {&none, &all}) {
                std::vector<std::size_t> keep = *base;
                keep[i] = k;
                // On the all base, every other inode keeps its whole queue, so only inode i is cut
                // short.
                states.push_back(stateOf(disk, keep, static_cast<int>(i), base == &all ? allNames : 0));
                states.push_back(stateOf(disk, keep, -1, base == &all ? allNames : 0));
            }
        }
    }
    for (unsigned bit = 0; bit < nameCount; ++bit) {
        states.push_back(stateOf(disk, all, -1, 1u << bit));
        states.push_back(stateOf(disk, all, -1, allNames & ~(1u << bit)));
        states.push_back(stateOf(disk, none, -1, allNames & ~(1u << bit)));
    }
    return states;
}

namespace {

// Decodes consecutive \xHH escapes and stops at the first character that is not one, so every byte
// inside quotes and angle brackets must appear in that form.
std::string unhex(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i + 3 < s.size() + 1 && i < s.size(); i += 4) {
        if (s[i] != '\\' || s[i + 1] != 'x') break;
        out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 2, 2)), nullptr, 16)));
    }
    return out;
}

// The hex text between `open` and `close` after `from`.
std::string between(const std::string& line, char open, char close, std::size_t& from) {
    // from moves past the closing character, so successive calls read successive fields, such as a
    // rename's two quoted names.
    std::size_t a = line.find(open, from);
    std::size_t b = line.find(close, a + 1);
    from = b + 1;
    return unhex(std::string_view(line).substr(a + 1, b - a - 1));
}


}  // namespace

// Reads one traced call per line into Events, keeping only calls that succeeded and that touch W
// or X.
Trace readTrace(const std::string& log, const ExchangeDir& scene) {
    Trace trace;
    auto nameOf = [&](const std::string& path) -> std::string {
        if (path == scene.work) return "W";
        if (path == scene.root) return "X";
        if (path.rfind(scene.work + "/", 0) == 0) return "W/" + path.substr(scene.work.size() + 1);
        if (path.rfind(scene.root + "/", 0) == 0) return "X/" + path.substr(scene.root.size() + 1);
        return "";
    };
    auto relative = [&](const std::string& path) {
        // A relative name starting with ../../ is the exchange root's: "../../Account.txt" becomes
        // "X/Account.txt"; any other relative name is under W.
        return path.rfind("../../", 0) == 0 ? "X/" + path.substr(6) : "W/" + path;
    };
    std::ifstream in(log);
    std::string line;
    bool ending = false;
    while (std::getline(in, line)) {
        std::size_t paren = line.find('(');
        std::size_t result = line.rfind(") = ");
        // Lines without a result, and lines starting with "---", carry no call to replay.
        if (paren == std::string::npos || result == std::string::npos || line.compare(0, 3, "---") == 0) continue;
        std::string call = line.substr(0, paren);
        long long value = std::atoll(line.c_str() + result + 4);
        // A failed call changed nothing.
        if (value < 0) continue;
        Event e{};
        std::size_t at = paren;
        if (call == "clock_nanosleep" || call == "nanosleep") {
            // The pause is recorded as the index the next event will take.
            if (line.find("tv_sec=3") != std::string::npos) trace.pauses.push_back(trace.events.size());
            continue;
        }
        bool renames = call == "rename" || call == "renameat" || call == "renameat2";
        bool unlinks = call == "unlink" || call == "unlinkat";
        if (renames || unlinks) {
            // A name relative to the working directory, or to a directory
            // descriptor ("3</path>"), which the exchange code opens its
            // files by.
            bool byDir = call == "renameat" || call == "renameat2" || call == "unlinkat";
            auto next = [&]() {
                if (!byDir) return relative(between(line, '"', '"', at));
                // A directory descriptor followed by '<' carries its path; one without it counts
                // as the working directory.
                std::size_t fdEnd = line.find_first_of(",<", at + 1);
                std::string dir = line[fdEnd] == '<' ? nameOf(between(line, '<', '>', at)) : "W";
                return dir + "/" + between(line, '"', '"', at);
            };
            e.kind = renames ? Event::Rename : Event::Unlink;
            e.name = next();
            if (renames) e.other = next();
            // A settlement ends with its journal's removal made durable.
            if (unlinks && e.name == "X/.fare-settle.journal") ending = true;
            trace.events.push_back(e);
            continue;
        }
        if (call == "openat") {
            // Every open for writing: a write names its file only by the
            // descriptor, which an earlier open of another file may have
            // had. Opens for reading write nothing.
            bool creates = line.find("O_CREAT") != std::string::npos;
            if (!creates && line.find("O_TRUNC") == std::string::npos && line.find("O_WRONLY") == std::string::npos &&
                line.find("O_RDWR") == std::string::npos)
                continue;
            // The opened path is taken from the brackets after the result, where the returned
            // descriptor is shown.
            std::size_t r = result + 4;
            e.kind = Event::Open;
            e.fd = static_cast<int>(value);
            e.name = nameOf(between(line, '<', '>', r));
            e.create = creates;
            e.truncate = line.find("O_TRUNC") != std::string::npos;
            e.append = line.find("O_APPEND") != std::string::npos;
            // Opens outside W and X are left out.
            if (!e.name.empty()) trace.events.push_back(e);
            continue;
        }
        // Every remaining call takes a descriptor first, and its bracketed path names the file.
        e.fd = std::atoi(line.c_str() + paren + 1);
        e.name = nameOf(between(line, '<', '>', at));
        if (e.name.empty()) continue;  // the console
        if (call == "write" || call == "pwrite64") {
            e.kind = call == "write" ? Event::Write : Event::PWrite;
            // The data is cut to the returned count, so a short write records only the bytes
            // written.
            e.data = between(line, '"', '"', at).substr(0, static_cast<std::size_t>(value));
            // The offset is the last argument before ") = ".
            if (e.kind == Event::PWrite) e.a = std::atoll(line.c_str() + line.rfind(", ", result) + 2);
        } else if (call == "ftruncate") {
            e.kind = Event::Truncate;
            e.a = std::atoll(line.c_str() + line.rfind(", ", result) + 2);
        } else if (call == "fallocate") {
            // A reservation (neither flag) changes no byte of the file.
            if (line.find("COLLAPSE_RANGE") != std::string::npos)
                e.kind = Event::Collapse;
            else if (line.find("PUNCH_HOLE") != std::string::npos)
                e.kind = Event::Punch;
            else
                continue;
            // The last two arguments are the offset and the length.
            std::size_t last = line.rfind(", ", result);
            std::size_t before = line.rfind(", ", last - 1);
            e.a = std::atoll(line.c_str() + before + 2);
            e.b = std::atoll(line.c_str() + last + 2);
        } else if (call == "fsync") {
            e.kind = Event::Sync;
            // After the journal's unlink, the next fsync of the exchange root ends a settlement;
            // ends records the event count up to and including it.
            if (ending && e.name == "X") {
                trace.events.push_back(e);
                trace.ends.push_back(trace.events.size());
                ending = false;
                continue;
            }
        } else {
            continue;
        }
        trace.events.push_back(e);
    }
    return trace;
}

