// The files one run reads and writes (the source it plays, --out, --pcap) must be
// different files: a run that writes over the file it reads, or writes two outputs into
// one file, destroys the user's data. Told apart by what they are, not how they are
// spelt: "x.wav", "./x.wav", a symbolic link to it and a hard link of it are one file.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kaldrit {

// One file a run uses: the option that names it and the name as given ("" when the
// option was not given).
struct NamedFile {
    std::string_view role;  // "--out", "--pcap", "--source"
    std::string_view path;
};

// True when `a` and `b` name one file: the same file on disk (through links too), or,
// when either is still to be made, the same place once links are followed.
bool SameFile(std::string_view a, std::string_view b);

// The usage complaint for the first two of `files` that name one file; "" when all
// differ. Files not given are left out.
std::string FileClash(std::span<const NamedFile> files);

}  // namespace kaldrit
