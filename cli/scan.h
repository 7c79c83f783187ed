// Identifies a stream of inputs on up to N threads and hands the results back
// in input order, holding at most a fixed window of them at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "file_facts.h"
#include "inputs.h"
#include "magpie/magpie.hpp"

namespace magpie::cli {

struct MemberLines;  // members_output.h

struct Result {
    Input input;
    Identification id;
    Explanation why;
    bool explained = false;
    FileFacts facts;   // filled by ScanOptions::gather
    // Filled by ScanOptions::extend: the member walk's lines (-z).
    std::shared_ptr<MemberLines> members;
    std::string text;  // what ScanOptions::prepare made of it
};

// How special files are read when asked to (FIFOs, devices, sockets, process
// substitutions, pseudo-files that report no size): at most this much, and
// a read that waits this long for data ends the data.
inline constexpr std::uint64_t kSpecialFileBytes = 64u << 20;
inline constexpr int kSpecialFileWaitMs = 2000;

struct ScanOptions {
    unsigned jobs = 1;
    bool explain = false;
    bool special_files = false;
    bool walking = false;  // folders are walked, not reported (-r)
    IdentifyOptions identify;
    // Called on the identifying thread with each result, before it is handed
    // on (the command renders its line there, off the consuming thread).
    std::function<void(Result&)> prepare;
    // Called on the consuming thread when it has handed on every result
    // ready while the producer waits for more input (the command flushes
    // its output there, so slow lists are answered as they come).
    std::function<void()> idle;
    // When set, each input's size and time, and the digests named (none for
    // sizes and times alone), are taken on its identifying thread, side by
    // side on the workers, from the descriptor it was identified from, so
    // they describe the very bytes identified.
    std::optional<std::vector<std::string>> gather;
    // Runs on the identifying thread after each input is identified (the
    // member walk), so its work is parallel and its output stays in order.
    std::function<void(Result&)> extend;
};

struct ScanReport {
    unsigned threads = 0;        // identifying threads that ran
    bool fewer_threads = false;  // the system refused some of the threads asked for
    bool inputs_lost = false;    // producing inputs or reporting results failed partway (out of memory)
};

// produce() calls sink.emit once per input (answering false stops it
// early) and sink.waiting before it blocks for more; consume() receives every
// result in the order produced and answers false to stop the scan.
ScanReport scan(const ScanOptions& options, const std::function<void(const InputSink&)>& produce,
                const std::function<bool(Result&)>& consume);

// Identifies one input on the calling thread; never throws.
Result identify_input(Input input, const ScanOptions& options);

}  // namespace magpie::cli
