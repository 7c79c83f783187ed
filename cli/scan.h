// Identifies a stream of inputs on N threads and hands the results back in
// input order, holding at most a fixed window of them at any time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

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
    FileFacts facts;  // filled by ScanOptions::gather
    // Filled by ScanOptions::extend: the member walk's lines (-z).
    std::shared_ptr<MemberLines> members;
};

struct ScanOptions {
    unsigned jobs = 1;
    bool explain = false;
    IdentifyOptions identify;
    // With more than one job: called on the consuming thread each time it
    // has handed on every result ready and must wait for more (the command
    // flushes its output there, so slow lists are answered as they come).
    std::function<void()> idle;
    // Called on the identifying thread after each input, with standard
    // input's bytes when that was the input (null otherwise): where file
    // sizes, times and digests are taken, side by side on the workers.
    std::function<void(Result&, const std::string* data)> gather;
    // Runs on the identifying thread after each input is identified (the
    // member walk), so its work is parallel and its output stays in order.
    std::function<void(Result&)> extend;
};

// produce() calls its argument once per input (answering false stops it
// early); consume() receives every result in the order produced.
void scan(const ScanOptions& options, const std::function<void(const std::function<bool(Input)>&)>& produce,
          const std::function<void(Result&)>& consume);

// Identifies one input on the calling thread.
Result identify_input(Input input, const ScanOptions& options);

}  // namespace magpie::cli
