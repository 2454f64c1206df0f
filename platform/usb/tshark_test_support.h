// For tests: reading a capture back with tshark, so a real dissector checks what our
// host controller wrote. Tests skip their tshark part when it is not installed.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace platform::testing {

struct CommandResult {
    int exitStatus = -1;
    std::string out;  // standard output only: tshark warns on standard error when run as root
};

inline CommandResult RunCommand(const std::string& command) {
    CommandResult result;
    if (FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r")) {
        char chunk[4096];
        while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe))
            result.out.append(chunk, n);
        const int status = pclose(pipe);
        result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return result;
}

// A capture file of this test process's own: several builds of the tests may run at
// once on one machine, and a shared name lets one run read another's capture.
inline std::string CapturePath(const std::string& directory, const std::string& name) {
    return directory + "kaldrit_" + name + "_" + std::to_string(getpid()) + ".pcap";
}

inline bool TsharkInstalled() {
    return !RunCommand("command -v tshark").out.empty();
}

inline std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    if (!text.empty() && text.back() == separator) parts.emplace_back();
    return parts;
}

// One frame as tshark decodes it: field name to value, the occurrences of a repeated
// field joined by ','.
using DecodedFrame = std::map<std::string, std::string>;

// `fields` of every frame of the capture at `path` that passes the display filter
// `filter` (all frames when empty); empty with exitStatus set when tshark fails.
struct Decoded {
    int exitStatus = -1;
    std::vector<DecodedFrame> frames;
};
inline Decoded TsharkDecode(const std::string& path, const std::vector<std::string>& fields,
                            const std::string& filter = "") {
    std::string command =
        "tshark -r " + path + " -T fields -E separator='|' -E occurrence=a -E aggregator=,";
    if (!filter.empty()) command += " -Y '" + filter + "'";
    for (const std::string& f : fields) command += " -e " + f;
    const CommandResult result = RunCommand(command);
    Decoded decoded{result.exitStatus, {}};
    for (const std::string& line : Split(result.out, '\n')) {
        if (line.empty()) continue;
        const std::vector<std::string> values = Split(line, '|');
        DecodedFrame frame;
        for (std::size_t i = 0; i < fields.size() && i < values.size(); ++i) {
            frame[fields[i]] = values[i];
        }
        decoded.frames.push_back(std::move(frame));
    }
    return decoded;
}

// The frames tshark flags in the capture at `path`: malformed, or with an expert note of
// warning severity or worse (0x00600000). Empty output for a clean capture.
inline CommandResult TsharkProblems(const std::string& path) {
    return RunCommand("tshark -r " + path +
                      " -Y '_ws.malformed || _ws.expert.severity >= 0x00600000'");
}

// `fields` of each frame, joined by '|'.
inline std::vector<std::string> Rows(const std::vector<DecodedFrame>& frames,
                                     std::initializer_list<const char*> fields) {
    std::vector<std::string> rows;
    for (const DecodedFrame& frame : frames) {
        std::string row;
        for (const char* f : fields) {
            const auto found = frame.find(f);
            row += (row.empty() ? "" : "|") + (found == frame.end() ? "" : found->second);
        }
        rows.push_back(row);
    }
    return rows;
}

}  // namespace platform::testing
